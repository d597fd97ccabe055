// The real `tr` executable: what the parser prints, on which stream, and the
// exit status.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tr_core/version.hpp"
#include "tr_test.hpp"

namespace {

class TrRunTest : public ::testing::Test {
 protected:
  tr_test::RunResult tr(const std::vector<std::string>& args) {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = home_.path().string();
    return tr_test::run_tr(args, opts);
  }

  tr_test::TempDir home_;
};

TEST_F(TrRunTest, AloneItPrintsHelpOnStandardErrorWithStatus2) {
  auto r = tr({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  auto help = tr({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(r.err, help.out);
  EXPECT_NE(help.out.find("Usage: tr <COMMAND>\n"), std::string::npos) << help.out;
}

TEST_F(TrRunTest, VersionOnlyAtTheRoot) {
  auto r = tr({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("tr {}\n", tr_core::kVersion));
  auto sub = tr({"add", "--version"});
  EXPECT_EQ(sub.status, 2);
  EXPECT_EQ(sub.out, "");
  EXPECT_EQ(sub.err.rfind("error: unexpected argument '--version' found\n", 0), 0u) << sub.err;
}

TEST_F(TrRunTest, MistypedCommandIsRefusedWithASuggestion) {
  auto r = tr({"ad", "Ship it"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tip: a similar subcommand exists: 'add'"), std::string::npos) << r.err;
}

TEST_F(TrRunTest, ParseErrorsEndWithStatus2) {
  for (std::vector<std::string> args : {std::vector<std::string>{"add"},
                                        {"feedback", "t1", "Up"},
                                        {"team", "backup", "--team", "T"},
                                        {"serve", "--port", "65536"}}) {
    auto r = tr(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("For more information, try '--help'.\n")) << r.err;
  }
  auto alone = tr({"memory"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err, tr({"memory", "--help"}).out);
}

}  // namespace
