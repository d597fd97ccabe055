#include "app/entry.hpp"
#include "tr_browser/tunnel_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tr_core/version.hpp"
#include "tr_test.hpp"

namespace {
namespace entry_test {

using tr_entry::Choice;

TEST(EntryTest, StartupChoiceTable) {
  struct Case {
    std::vector<std::string> args;
    std::string exe;
    Choice expected;
  };
  const Case cases[] = {
      {{"/Applications/x/tallowreach", "tr"}, "/opt/tallowreach", Choice::cli_switch},
      {{"/opt/tallowreach", "tr", "tr", "add"}, "/opt/tallowreach", Choice::cli_switch},
      {{"/opt/tallowreach", "TR"}, "/opt/tallowreach", Choice::desktop},
      {{"/opt/tallowreach"}, "/opt/tallowreach", Choice::desktop},
      {{"tr", "list"}, "/usr/local/bin/tr", Choice::cli_stem},
      {{"TR"}, "/usr/local/bin/TR", Choice::cli_stem},
      {{"Tr"}, "/usr/local/bin/Tr", Choice::cli_stem},
      {{"tr.exe"}, "/usr/local/bin/tr.exe", Choice::cli_stem},
      {{"tr.sh"}, "/usr/local/bin/tr.sh", Choice::cli_stem},
      {{"tr."}, "/usr/local/bin/tr.", Choice::cli_stem},
      {{".tr"}, "/usr/local/bin/.tr", Choice::desktop},
      {{"trx"}, "/usr/local/bin/trx", Choice::desktop},
      {{"tr.tar.gz"}, "/usr/local/bin/tr.tar.gz", Choice::desktop},
      {{"x"}, "", Choice::desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_entry::choose(c.args, c.exe), c.expected) << c.exe;
}

tr_test::RunResult run_exe(const std::string& exe, const std::vector<std::string>& args,
                           const tr_test::RunOptions& opts = {}) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return tr_test::run(argv, opts);
}

TEST(EntryTest, VersionThroughLinkAndSwitch) {
  auto bin = tr_test::bin_dir();
  auto via_link = run_exe((bin / "tr").string(), {"--version"});
  EXPECT_EQ(via_link.status, 0);
  EXPECT_EQ(via_link.out, fmt::format("tr {}\n", tr_core::kVersion));
  auto via_switch = run_exe((bin / "tallowreach").string(), {"tr", "--version"});
  EXPECT_EQ(via_switch.status, 0);
  EXPECT_EQ(via_switch.out, fmt::format("tr {}\n", tr_core::kVersion));
}

TEST(EntryTest, LinksUnderOtherNamesDecideByTheirOwnName) {
  tr_test::TempDir dir;
  auto target = tr_test::bin_dir() / "tallowreach";
  for (const std::string name : {"TR", "tr.exe"}) {
    std::filesystem::create_symlink(target, dir / name);
    auto r = run_exe((dir / name).string(), {"--version"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, fmt::format("tr {}\n", tr_core::kVersion)) << name;
  }
  // Other names start the desktop, which needs a display: without one it ends
  // with 101 before it touches the home folder.
  tr_test::RunOptions no_display;
  no_display.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  for (const std::string name : {".tr", "trx"}) {
    std::filesystem::create_symlink(target, dir / name);
    auto r = run_exe((dir / name).string(), {"--version"}, no_display);
    EXPECT_EQ(r.status, 101) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find("error while building Tallowreach"), std::string::npos) << r.err;
  }
}

// Without a display the desktop says so and how to reach the command-line tool
// with the same arguments.
TEST(EntryTest, WithoutADisplayTheDesktopNamesTheCommandLineTool) {
  const std::string exe = (tr_test::bin_dir() / "tallowreach").string();
  const std::string unset = "no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> display;
    std::string why;
    std::string hint;
  };
  const Case cases[] = {
      {{"--version"}, std::nullopt, unset, exe + " tr --version"},
      {{"--help"}, std::nullopt, unset, exe + " tr --help"},
      {{}, std::nullopt, unset, exe + " tr --help"},
      {{"add", "fix the build's tests"}, std::nullopt, unset, exe + " tr add 'fix the build'\\''s tests'"},
      {{"--version"}, ":987", "no display was found (the display :987 cannot be opened)", exe + " tr --version"},
  };
  for (const auto& c : cases) {
    tr_test::TempDir home;
    tr_test::RunOptions opts;
    opts.env = {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", std::nullopt}, {"TALLOWREACH_HOME", home.path().string()}};
    auto r = run_exe(exe, c.args, opts);
    EXPECT_EQ(r.status, 101) << c.hint;
    EXPECT_EQ(r.out, "") << c.hint;
    EXPECT_EQ(r.err, "error while building Tallowreach: " + c.why +
                         "\nThe desktop needs a display; the command-line tool runs without one: " + c.hint + "\n")
        << c.hint;
  }
}

TEST(EntryTest, ParseErrorsExitTwo) {
  auto r = run_exe((tr_test::bin_dir() / "tr").string(), {"--no-such-flag"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(r.err.empty());
}

TEST(EntryTest, ChromeOriginSelectsNativeMessagingHost) {
  auto bin = tr_test::bin_dir();
  // Exactly 19 bytes, and after the "tr" switch: the host path, which fails with status 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"chrome-extension://"}, {"chrome-extension://abc/"}}) {
    auto r = run_exe((bin / "tr").string(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
  auto r = run_exe((bin / "tallowreach").string(), {"tr", "chrome-extension://abc/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // Not valid UTF-8, or too short, or in third place: goes to the parser (status 2).
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"chrome-extension://\xff"}, {"chrome-extension:/"}, {"--x", "chrome-extension://abc/"}, {"\xff\xfe"}}) {
    auto p = run_exe((bin / "tr").string(), args);
    EXPECT_EQ(p.status, 2) << args[0];
  }
}

TEST(EntryTest, LaunchedByChromeTable) {
  using tr_browser::tunnel_host::launched_by_chrome;
  EXPECT_EQ(launched_by_chrome({"tr", "chrome-extension://"}), "chrome-extension://");
  EXPECT_EQ(launched_by_chrome({"tr", "chrome-extension://id/", "x"}), "chrome-extension://id/");
  EXPECT_EQ(launched_by_chrome({"tr"}), std::nullopt);
  EXPECT_EQ(launched_by_chrome({"tr", "chrome-extension:/"}), std::nullopt);
  EXPECT_EQ(launched_by_chrome({"tr", "x", "chrome-extension://id/"}), std::nullopt);
  EXPECT_EQ(launched_by_chrome({"tr", "chrome-extension://\xc3("}), std::nullopt);
}

// The command line never maps the window toolkit or the notification library:
// the desktop module and libnotify are loaded only by the desktop.
TEST(EntryTest, CommandLineLoadsNoToolkit) {
  tr_test::RunOptions opts;
  opts.env = {{"LD_DEBUG", "files"}};
  auto r = run_exe((tr_test::bin_dir() / "tr").string(), {"--version"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("file=libc.so"), std::string::npos);  // the loader's trace is there
  for (const char* lib : {"tallowreach-desktop", "libgtk", "libwebkit", "libgdk", "libcpp-httplib", "libnotify"})
    EXPECT_EQ(r.err.find(lib), std::string::npos) << lib;
}

// libcurl and libsecret (with their many dependencies) load when a command first
// needs them, not when the program starts. The dynamic loader's log of the run
// lists every object it maps, linked or opened later.
TEST(EntryTest, NetworkAndKeychainLibrariesLoadOnFirstUse) {
  struct Case {
    std::vector<std::string> args;
    bool keychain;  // looks up a key, so libsecret loads
  };
  const Case cases[] = {
      {{"--version"}, false},
      {{"auth", "status"}, true},
  };
  for (const auto& c : cases) {
    tr_test::RunOptions opts;
    opts.env["LD_DEBUG"] = "files";
    opts.env["ANTHROPIC_API_KEY"] = std::nullopt;
    auto r = tr_test::run_tr(c.args, opts);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    auto mapped = [&](std::string_view soname) {
      return r.err.find(fmt::format("file={} ", soname)) != std::string::npos;
    };
    ASSERT_TRUE(mapped("libc.so.6")) << "no loader log for " << c.args[0];
    EXPECT_FALSE(mapped("libcurl.so.4")) << c.args[0];
    EXPECT_EQ(mapped("libsecret-1.so.0"), c.keychain) << c.args[0];
    EXPECT_EQ(mapped("libglib-2.0.so.0"), c.keychain) << c.args[0];
  }
}

// A library that cannot be loaded is the error of the command that needs it,
// named with the loader's reason.
TEST(EntryTest, ALibraryThatCannotLoadIsTheCommandsError) {
  struct Case {
    std::vector<std::string> args;
    std::string soname;
    std::vector<std::string> expected;  // in the error, in this order
  };
  const Case cases[] = {
      {{"llm"}, "libcurl.so.4", {"Error: cannot load libcurl (libcurl.so.4)", "libcurl.so.4: "}},
      {{"auth", "set-key"},
       "libsecret-1.so.0",
       {"Error: saving key to OS keychain", "cannot load libsecret (libsecret-1.so.0)", "libsecret-1.so.0: "}},
  };
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    tr_test::write_file(dir / "lib" / c.soname, "not a shared library\n");
    tr_test::RunOptions opts;
    opts.env["LD_LIBRARY_PATH"] = (dir / "lib").string();
    opts.env["TALLOWREACH_HOME"] = (dir / "home").string();
    opts.env["ANTHROPIC_API_KEY"] = std::nullopt;
    opts.stdin_data = "sk-ant-test\n";
    auto r = tr_test::run_tr(c.args, opts);
    EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
    std::size_t at = 0;
    for (const auto& part : c.expected) {
      at = r.err.find(part, at);
      ASSERT_NE(at, std::string::npos) << c.args[0] << ": no \"" << part << "\" in " << r.err;
    }
  }
}

}  // namespace entry_test
}  // namespace
