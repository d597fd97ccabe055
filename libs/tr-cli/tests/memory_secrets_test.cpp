// `tr memory record --space team` through the real executable with each text of
// the credential table: refused, and no credential in any file it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "secret_cases.hpp"
#include "test_model.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Each test works in a fresh folder that holds the ledger, the log and the home directory, so one
// recursive byte scan covers what the child processes leave there. A harmless learning goes in
// first, which proves that the scan can find stored text at all. The refused texts follow, then
// the ledger and log are checked against the number of refusals, and the scan comes last, when
// every text has been tried.
class MemorySecrets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  MemorySecrets() {
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "demo-app");
  }

  tr_test::RunResult record_team(const std::string& text) const {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = (tmp_ / "tr-home").string();
    opts.env["TR_MEMORY_HOME"] = (tmp_ / "memory").string();
    opts.env["HOME"] = (tmp_ / "home").string();
    opts.env["TR_USER_ID"] = "dana";
    for (const char* v : {"EG_MEMORY_HOME", "TR_MEMORY_ENV", "EG_MEMORY_ENV", "TR_AGENT_AUTO_SHARE",
                          "EG_AGENT_AUTO_SHARE", "TR_AGENT_MEMORY_GRAPH"})
      opts.env[v] = std::nullopt;
    opts.cwd = tmp_ / "demo-app";
    // The `--` ends the options, so a text that begins with a dash is still taken as the learning.
    return tr_test::run_tr({"memory", "record", "--space", "team", "--", text}, opts);
  }

  // The files of the test's folder whose bytes contain `value`.
  std::vector<std::string> files_holding(const std::string& value) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
      if (entry.is_regular_file() && tr_test::read_file(entry.path()).find(value) != std::string::npos)
        out.push_back(fs::relative(entry.path(), tmp_.path()).string());
    return out;
  }

  tr_test::TempDir tmp_;
};

TEST_F(MemorySecrets, NoCredentialOfATeamLearningIsWritten) {
  // A plain team learning is kept, and the file check finds its text.
  const std::string kept = "The staging database lives on db-stage-7f3a2c";
  ASSERT_EQ(record_team(kept).status, 0);
  // Matching by substring also accepts `ledger.db-wal`, where SQLite may still hold the new row.
  EXPECT_THAT(files_holding(kept), testing::Contains(HasSubstr("ledger.db")));

  const auto cases = secret_cases::load(TR_SECRETS_FIXTURE);
  int refused = 0;
  for (const auto& c : cases) {
    // Rows without a kind expect no refusal; they are neither run nor counted.
    if (!c.kind) continue;
    ++refused;
    const auto run = record_team(c.text);
    EXPECT_NE(run.status, 0) << c.text;
    EXPECT_THAT(run.err, HasSubstr("not shared: this learning looks like it holds a " + *c.kind + ".")) << c.text;
    for (const auto& v : c.values) {
      EXPECT_EQ(run.out.find(v), std::string::npos) << c.text;
      EXPECT_EQ(run.err.find(v), std::string::npos) << c.text;
    }
  }
  auto ledger = tr_memory::ledger::Ledger::open(tmp_ / "memory" / "ledger.db");
  // Only the plain learning is a row. With three refusals the counter would read "3", the log
  // would have three messages and the count would still be 1.
  EXPECT_EQ(ledger.count(), 1);
  EXPECT_EQ(ledger.get_meta("shares_refused"), std::to_string(refused));
  EXPECT_EQ(tr_test::memory_log_messages(tmp_ / "memory").size(), static_cast<std::size_t>(refused));

  for (const auto& c : cases) {
    if (!c.kind) continue;
    EXPECT_EQ(files_holding(c.text), std::vector<std::string>{}) << c.text;
    for (const auto& v : c.values) {
      // A value under 8 bytes could occur by chance in binary files, so it is covered only by the
      // search for its whole text.
      if (v.size() >= 8) {
        EXPECT_EQ(files_holding(v), std::vector<std::string>{}) << c.text;
      }
    }
  }
}

}  // namespace
