// The set-up checks with the real programs of this machine and with fakes on PATH that fail,
// hang past their limits or are missing; the Claude Code installer through a fake npm; the
// "tallowreach" link, and a "tr" link refused where a login shell would find it before the
// system's `tr`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "fake_model.hpp"
#include "setup/setup.hpp"
#include "tr_core/base/error.hpp"
#include "tr_session/platform/proc.hpp"
#include "tr_test.hpp"

namespace {
namespace setup_test {

namespace fs = std::filesystem;
namespace setup = tr_desktop_lib::setup;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a fresh temporary folder: bin for fake programs, app for the bundled launcher and
// its tr link, home for the user, and data for the tool's own files. Tests choose what a check can
// find through the PATH they give to facts().
class Setup : public ::testing::Test {
 protected:
  Setup() {
    fs::create_directories(bin());
    fs::create_directories(user_home());
    fs::create_directories(app());
    tr_test::write_file(app() / "tallowreach", "#!/bin/sh\n");
    ::chmod((app() / "tallowreach").c_str(), 0755);
    // The target is relative, so it resolves beside the link, inside the app folder.
    fs::create_symlink("tallowreach", app() / "tr");
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path app() const { return dir_.path() / "app"; }
  fs::path user_home() const { return dir_.path() / "home"; }
  // The constructor does not create this folder. Tests that need it beforehand make it themselves,
  // and the others show that a set-up step creates it.
  fs::path local_bin() const { return user_home() / ".local/bin"; }
  // A second is 100 ms here, so a check's limit of 10 s is cut at one real second.
  setup::Facts facts(std::string path = {}) const {
    // Without an argument, bin comes before the system folders, so a fake wins over a real program
    // of the same name. Tests that must not see the machine's programs pass bin alone.
    setup::Facts f{tr_test::in_process_environment(tr_core::Home::at(dir_.path() / "data")), user_home(),
                   path.empty() ? bin().string() + ":/usr/bin:/bin" : path, setup::tr_command(app())};
    f.scale = 100ms;
    return f;
  }
  void fake(const std::string& name, const std::string& body) {
    // The body runs under sh. Writing the same name again replaces the earlier fake, which the
    // loops below rely on.
    tr_test::write_file(bin() / name, "#!/bin/sh\n" + body);
    ::chmod((bin() / name).c_str(), 0755);
  }

  tr_test::TempDir dir_;
};

TEST_F(Setup, TheRealProgramsOfThisMachineAreFoundAndDockerIsNot) {
  const auto claude = tr_test::claude_code_program();
  if (!claude) GTEST_SKIP() << "Claude Code is not installed in the agents' cache";
  fs::create_symlink(*claude, bin() / "claude");
  setup::Facts f = facts();
  // Real programs get real seconds, since the fixture's scale would cut them off after a tenth of
  // their limit.
  f.scale = 1000ms;
  const Json status = setup::status(f, std::nullopt);
  EXPECT_EQ(status["claude"]["found"], true) << status.dump();
  EXPECT_EQ(status["claude"]["path"], (bin() / "claude").string());
  // Tests the start of the text, because the version is followed by the program's name in
  // brackets.
  EXPECT_EQ(status["claude"]["version"].get<std::string>().rfind("2.1.328", 0), 0u) << status.dump();
  EXPECT_EQ(status["claude"]["installer"], "npm install --global --prefix " + (user_home() / ".local").string() +
                                               " @anthropic-ai/claude-code@2.1.328");
  EXPECT_EQ(status["chrome"]["found"], true) << status.dump();
  EXPECT_EQ(status["chrome"]["path"], "/usr/bin/chromium");
  EXPECT_EQ(status["chrome"]["name"], "Chromium");
  EXPECT_EQ(status["docker"], (Json{{"found", false}, {"running", false}}));
  EXPECT_EQ(status["kiro"], (Json{{"found", false}}));
  // With the memory graph off, the reply says so and has no url. The last Setup test below
  // switches it on and gets one.
  EXPECT_EQ(status["memory_graph"], (Json{{"off", true}, {"up", false}}));
  EXPECT_EQ(status["macos"]["supported"], true);
  EXPECT_FALSE(status["macos"]["name"].get<std::string>().empty());
  // The launcher exists, but its folder is not on the PATH given here, so no names are listed and
  // on_path is false.
  EXPECT_EQ(status["tr"], (Json{{"bundled", true},
                                {"launcher", (app() / "tallowreach").string()},
                                {"names", Json::array()},
                                {"on_path", false}}));
}

// The Claude Code that scripts/bootstrap caches runs through the command npm links for it,
// as it does for a user who installed it: the set-up check finds it with its version.
TEST_F(Setup, TheCachedClaudeCodeRunsThroughItsOwnCommand) {
  const auto claude = tr_test::claude_code_program();
  if (!claude) GTEST_SKIP() << "Claude Code is not installed in the agents' cache";
  // node_modules/@anthropic-ai/claude-code-linux-x64/claude beside node_modules/.bin/claude
  const fs::path command = claude->parent_path().parent_path().parent_path() / ".bin" / "claude";
  setup::Facts f = facts();
  f.scale = 1000ms;
  // The path is passed directly, as a saved setting would be, so the PATH in the facts does not
  // decide which program is asked.
  const Json found = setup::claude(f, command.string());
  EXPECT_EQ(found["found"], true) << found.dump();
  EXPECT_EQ(found["version"], "2.1.328 (Claude Code)") << found.dump();
}

TEST_F(Setup, ChecksOfProgramsThatFailOrHangGiveFalseWithinTheirLimits) {
  struct Case {
    std::string name;
    std::string claude, kiro, docker;  // fake bodies; empty: absent
    Json want_claude, want_kiro;
    bool docker_running;
  };
  const std::string found = (bin() / "claude").string();
  const std::string kiro = (bin() / "kiro-cli").string();
  const std::string line =
      "npm install --global --prefix " + (user_home() / ".local").string() + " @anthropic-ai/claude-code@2.1.328";
  // In "all well" the version is the first line, with the space and carriage return trimmed and
  // "more" ignored. In "failing" a version is printed, but exit status 1 makes it null and found
  // false. The second program answers whoami separately, so it can have a version and still not be
  // signed in. A hanging program keeps its path, while an absent one has none.
  const std::vector<Case> cases = {
      {"all well", "echo ' 2.1.328 (Claude Code)\r'\necho more", "[ \"$1\" = whoami ] && exit 0\necho 1.9.0", "exit 0",
       Json{{"found", true}, {"installer", line}, {"path", found}, {"version", "2.1.328 (Claude Code)"}},
       Json{{"found", true}, {"path", kiro}, {"signed_in", true}, {"version", "1.9.0"}}, true},
      {"failing", "echo 2.1.328; exit 1", "[ \"$1\" = whoami ] && exit 1\necho 1.9.0", "exit 1",
       Json{{"found", false}, {"installer", line}, {"path", found}, {"version", nullptr}},
       Json{{"found", true}, {"path", kiro}, {"signed_in", false}, {"version", "1.9.0"}}, false},
      {"hanging", "exec sleep 30", "exec sleep 30", "exec sleep 30",
       Json{{"found", false}, {"installer", line}, {"path", found}, {"version", nullptr}},
       Json{{"found", false}, {"path", kiro}, {"signed_in", false}, {"version", nullptr}}, false},
      {"absent", "", "", "", Json{{"found", false}, {"installer", line}}, Json{{"found", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, body] : {std::pair{"claude", c.claude}, {"kiro-cli", c.kiro}, {"docker", c.docker}}) {
      // The fake of the previous case goes first, so an empty body really means absent. Removing a
      // file that does not exist is not an error.
      fs::remove(bin() / name);
      if (!body.empty()) fake(name, body);
    }
    const auto started = std::chrono::steady_clock::now();
    // Just bin is on this PATH, so a real program of the same name on the machine cannot stand in
    // for an absent fake.
    const setup::Facts f = facts(bin().string());
    EXPECT_EQ(setup::claude(f, std::nullopt), c.want_claude);
    EXPECT_EQ(setup::kiro(f), c.want_kiro);
    const Json d = setup::docker(f);
    EXPECT_EQ(d["running"], c.docker_running);
    // Docker counts as found when the program exists, even if it fails or hangs. Running is what
    // depends on its answer.
    EXPECT_EQ(d["found"], !c.docker.empty());
    // Claude 1 s, Kiro twice 1 s, Docker 0.8 s at most, each cut at its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  }
  // The path saved in the settings is asked in place of PATH.
  fake("other-claude", "echo 2.0.0");
  // The other program prints 2.0.0, a version no other fake here gives, so the reply shows which
  // file was asked.
  EXPECT_EQ(setup::claude(facts(), (bin() / "other-claude").string())["version"], "2.0.0");
  EXPECT_EQ(setup::claude(facts(), (bin() / "missing").string())["found"], false);
}

TEST_F(Setup, ChromiumCountsAsChromeAndTheToolIsOnPathOnlyAsTheSameFile) {
  // With no browser the path is present and null, and there is no name key.
  EXPECT_EQ(setup::chrome(facts(bin().string())), (Json{{"found", false}, {"path", nullptr}}));
  fake("chromium", "echo Chromium 120.0");
  const Json c = setup::chrome(facts(bin().string()));
  EXPECT_EQ(c["found"], true);
  EXPECT_EQ(c["path"], (bin() / "chromium").string());

  EXPECT_EQ(setup::tr(facts(bin().string()))["on_path"], false);
  fake("tr", "exit 0");  // another tr
  // A file called tr is not enough: it has to lead to the bundled launcher.
  EXPECT_EQ(setup::tr(facts(bin().string()))["on_path"], false);
  fs::remove(bin() / "tr");
  fs::create_symlink(app() / "tr", bin() / "tr");
  // This link goes through app/tr to app/tallowreach. Following both steps ends at the launcher,
  // so it counts as the same file.
  EXPECT_EQ(setup::tr(facts(bin().string()))["on_path"], true);
  fs::remove(bin() / "tr");
  fs::create_symlink(app() / "tallowreach", bin() / "tallowreach");  // as "Add to PATH" links it
  EXPECT_EQ(setup::tr(facts(bin().string()))["on_path"], true);
  setup::Facts plain = facts();
  // A bare name in place of a path inside the app means that no launcher is bundled.
  plain.launcher = "tr";
  EXPECT_EQ(setup::tr(plain)["bundled"], false);
}

// The rows name what is there: the browser found, and the names the tool is linked under.
TEST_F(Setup, TheBrowserAndTheToolAreNamedAsFound) {
  struct Browser {
    std::vector<std::string> programs;
    Json name;
  };
  // The third case has two browsers, and Google Chrome is named before Chromium. In the last there
  // is no name key, which the check below reads as null.
  const std::vector<Browser> browsers = {
      {{"chromium"}, "Chromium"},
      {{"chromium-browser"}, "Chromium"},
      {{"google-chrome-stable", "chromium"}, "Google Chrome"},
      {{"google-chrome"}, "Google Chrome"},
      {{}, nullptr},
  };
  for (const auto& b : browsers) {
    // Clears the four names the cases use, so a browser from the case before is not found again.
    for (const char* p : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"})
      fs::remove(bin() / p);
    for (const auto& p : b.programs) fake(p, "echo 120.0");
    const Json c = setup::chrome(facts(bin().string()));
    EXPECT_EQ(c.value("name", Json()), b.name) << c.dump();
  }

  struct Links {
    std::vector<std::string> linked;
    Json names;
  };
  // A braced list of strings becomes a JSON array, even with one element. The expected order is tr
  // before tallowreach.
  const std::vector<Links> links = {
      {{"tallowreach"}, Json{"tallowreach"}},
      {{"tr"}, Json{"tr"}},
      {{"tr", "tallowreach"}, Json{"tr", "tallowreach"}},
      {{}, Json::array()},
  };
  for (const auto& l : links) {
    for (const char* n : {"tr", "tallowreach"}) fs::remove(bin() / n);
    // Both app/tr and app/tallowreach exist from the fixture, so either name can be linked and
    // leads to the same launcher.
    for (const auto& n : l.linked) fs::create_symlink(app() / n, bin() / n);
    const Json t = setup::tr(facts(bin().string()));
    EXPECT_EQ(t["names"], l.names) << t.dump();
    EXPECT_EQ(t["on_path"], !l.linked.empty()) << t.dump();
  }
}

TEST_F(Setup, ClaudeCodeIsInstalledWithNpmIntoTheUsersOwnPrefix) {
  const fs::path log = dir_.path() / "npm-args";
  // The fake writes its arguments one to a line, then prints to both streams, with blank lines, a
  // line of spaces and a carriage return among the text.
  fake("npm", "printf '%s\\n' \"$@\" > '" + log.string() +
                  "'\n"
                  "printf 'one\\ntwo\\n\\n   \\nthree\\r\\nfour\\n'\n"
                  "printf 'five\\n\\nsix\\nseven\\n' >&2\n"
                  "exit ${NPM_EXIT:-0}\n");
  // Standard output comes before standard error, blank lines are dropped and "three" loses its
  // carriage return.
  EXPECT_EQ(setup::install_claude(facts()), "one\ntwo\nthree\nfour\nfive\nsix\nseven");
  // The exact list pins the order too: the prefix is the fourth argument, which another fake npm
  // below reads as $4.
  EXPECT_EQ(tr_test::read_file(log), "install\n--global\n--prefix\n" + (user_home() / ".local").string() +
                                         "\n@anthropic-ai/claude-code@2.1.328\n");

  // A failure says why in its first line, the output follows: npm's message past its details.
  const std::string e404 =
      "npm WARN config global `--global`, `--local` are deprecated. Use `--location=global` instead.\n"
      "npm ERR! code E404\n"
      "npm ERR! 404 Not Found - GET https://registry.npmjs.org/@anthropic-ai%2fclaude-code - Not found\n"
      "npm ERR! 404 \n"
      "npm ERR! A complete log of this run can be found in:\n";
  // The same with the "npm error" prefix: the code, syscall and errno lines are details, and the
  // network request line is the message.
  const std::string offline =
      "npm error code ENOTFOUND\n"
      "npm error syscall getaddrinfo\n"
      "npm error errno ENOTFOUND\n"
      "npm error network request to https://registry.npmjs.org/@anthropic-ai%2fclaude-code failed, reason: "
      "getaddrinfo ENOTFOUND registry.npmjs.org\n";
  struct Failure {
    std::string err;  // npm's standard error
    int status;
    std::string want;
  };
  // If a code line is all there is, it is used whole, prefix included. Text not from npm gives its
  // first line that is not blank. With no output the message ends after the status, without a
  // colon. The expected texts drop the final newline, hence the size() - 1.
  for (const Failure& c : {
           Failure{
               e404, 1,
               "the installer failed (1): 404 Not Found - GET https://registry.npmjs.org/@anthropic-ai%2fclaude-code "
               "- Not found\n" +
                   e404.substr(0, e404.size() - 1)},
           Failure{
               offline, 1,
               "the installer failed (1): network request to https://registry.npmjs.org/@anthropic-ai%2fclaude-code "
               "failed, reason: getaddrinfo ENOTFOUND registry.npmjs.org\n" +
                   offline.substr(0, offline.size() - 1)},
           Failure{"npm ERR! code E404\n", 3, "the installer failed (3): npm ERR! code E404\nnpm ERR! code E404"},
           Failure{"\nKilled\n\n", 137, "the installer failed (137): Killed\nKilled"},
           Failure{"", 3, "the installer failed (3)"},
       }) {
    SCOPED_TRACE(c.want);
    // The text goes through a file, because its backticks would be run as commands if it stood in
    // the script.
    tr_test::write_file(dir_.path() / "npm-err", c.err);
    fake("npm", fmt::format("cat '{}' >&2; exit {}\n", (dir_.path() / "npm-err").string(), c.status));
    EXPECT_EQ(tr_test::error_of([&] { setup::install_claude(facts()); }), c.want);
  }
  fake("npm", "exec sleep 120\n");
  setup::Facts f = facts();
  f.scale = 2ms;  // 600 "seconds" are 1.2 s
  // The message names the unscaled limit, although the wait here was cut at 1.2 s.
  EXPECT_EQ(tr_test::error_of([&] { setup::install_claude(f); }), "the installer did not finish within 10 minutes");
}

// A login shell of the user, with HOME the test's: its output and status.
setup::Run login_shell(const fs::path& home, const std::string& command) {
  // The -l flag makes bash read the profile under HOME, so the PATH is the one a real login would
  // build there.
  tr_session::proc::Command c{"/bin/bash", {"-l", "-c", command}, {}, {{"HOME", home.string()}}};
  // A shell that does not finish within 20 s gives an empty Run, so the comparisons of its output
  // fail and nothing is thrown.
  return setup::run_for(c, 20s).value_or(setup::Run{});
}

TEST_F(Setup, OnADefaultDebianAccountTheSetUpStepsLeaveTheSystemsTrFirstInLoginShells) {
  // The profile is the system's own template for new accounts, so the test follows the machine's
  // real start-up rules.
  fs::copy_file("/etc/skel/.profile", user_home() / ".profile");
  setup::Facts f = facts("/usr/bin:/bin");
  // This test runs the linked tool, so it uses the built launcher and not the empty script of the
  // fixture.
  f.launcher = setup::tr_command(tr_test::bin_dir());
  f.shell = "/bin/bash";
  // Installing Claude Code makes ~/.local/bin; Debian's profile puts it first from then on.
  fake("npm", "mkdir -p \"$4/bin\"\n");
  setup::install_claude(f);
  ASSERT_TRUE(fs::is_directory(local_bin()));

  const Json out = setup::link_command(f);
  // The PATH in the facts lacks ~/.local/bin, yet dir_on_path is true: the answer comes from the
  // login shell set above.
  EXPECT_EQ(out, (Json{{"dir_on_path", true}, {"link", (local_bin() / "tallowreach").string()}}));
  // symlink_status does not follow the link, so a tr link whose target is gone would be noticed
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_bin() / "tr")));
  // The upper-case output shows that a plain tr in a login shell is still the system's program.
  const setup::Run upper = login_shell(user_home(), "echo hello | tr a-z A-Z");
  EXPECT_EQ(upper.out, "HELLO\n") << upper.err;
  const setup::Run tool = login_shell(user_home(), "command -v tallowreach && tallowreach tr --version");
  EXPECT_EQ(tool.status, 0) << tool.err;
  // command -v prints the path the shell would run, so the first line must be the new link.
  EXPECT_EQ(tool.out.rfind((local_bin() / "tallowreach").string() + "\n", 0), 0u) << tool.out;

  // The start-up step beside a former link asks the login shell too and adds no tr.
  const fs::path former = dir_.path() / "old" / "bin";
  fs::create_directories(former);
  tr_test::write_file(former / "eg", "");
  tr_test::write_file(former / "tr", "");
  fs::create_symlink(former / "eg", local_bin() / "eg");
  testing::internal::CaptureStderr();
  setup::replace_former_link(f);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("so a tr linked there would take the place of the system's tr in every shell. Call the tool "
                     "as `tallowreach tr …`"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_bin() / "tr")));
  EXPECT_EQ(login_shell(user_home(), "echo hello | tr a-z A-Z").out, "HELLO\n");
}

TEST_F(Setup, TheLinkIsNamedTallowreachAndReplacesOnlyALink) {
  struct Case {
    std::string path;
    bool on_path;
  };
  const fs::path link = local_bin() / "tallowreach";
  // The folder stands last on the PATH, is missing, and stands first. The link is made each time,
  // and just dir_on_path differs. The second and third rounds also replace the link of the round
  // before.
  for (const Case& c : {Case{"/usr/bin:/bin:" + local_bin().string(), true}, Case{"/usr/bin:/bin", false},
                        Case{local_bin().string() + ":/usr/bin:/bin", true}}) {
    const Json out = setup::link_command(facts(c.path));
    EXPECT_EQ(out, (Json{{"dir_on_path", c.on_path}, {"link", link.string()}})) << c.path;
    // read_symlink gives the stored target, so this checks that the link names the launcher
    // directly and not the app's tr link.
    EXPECT_EQ(fs::read_symlink(link), app() / "tallowreach");
    EXPECT_FALSE(fs::exists(fs::symlink_status(local_bin() / "tr")));
  }
  // A link of that name is replaced; a file is not.
  fs::remove(link);
  // The old link's target does not exist, so replacing it must not depend on being able to follow
  // it.
  fs::create_symlink("/elsewhere", link);
  setup::link_command(facts("/usr/bin:/bin"));
  EXPECT_EQ(fs::read_symlink(link), app() / "tallowreach");
  fs::remove(link);
  tr_test::write_file(link, "mine");
  EXPECT_EQ(tr_test::error_of([&] { setup::link_command(facts("/usr/bin:/bin")); }),
            link.string() + " already exists and is not a link; remove it first");
  // After the refusal the user's file must be unchanged, not just reported.
  EXPECT_EQ(tr_test::read_file(link), "mine");

  setup::Facts plain = facts("/usr/bin:/bin");
  plain.launcher = "tr";
  EXPECT_EQ(tr_test::error_of([&] { setup::link_command(plain); }), "this build has no tr launcher inside the app");
}

TEST_F(Setup, AtStartATrLinkIsAddedBesideTheFormerNameOnlyWhereItIsSafe) {
  const fs::path former = dir_.path() / "old" / "bin";
  fs::create_directories(former);
  tr_test::write_file(former / "eg", "");
  tr_test::write_file(former / "tr", "");
  fs::create_directories(local_bin());
  fs::create_symlink(former / "eg", local_bin() / "eg");

  testing::internal::CaptureStderr();
  // Here ~/.local/bin comes before /usr/bin, so a tr in it would be found before the system's. The
  // step warns on standard error and adds no link.
  setup::replace_former_link(facts(local_bin().string() + ":/usr/bin:/bin"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("couldn't link tr next to " + local_bin().string() + ": " + local_bin().string() +
                          " comes before /usr/bin on your PATH",
                      0),
            0u)
      << err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_bin() / "tr")));

  // With the folder last, the system's tr is still found first, so the link is added. It points at
  // the launcher of this app, and the former eg link is left as it was.
  setup::replace_former_link(facts("/usr/bin:/bin:" + local_bin().string()));
  EXPECT_EQ(fs::read_symlink(local_bin() / "tr"), app() / "tallowreach");
  EXPECT_EQ(fs::read_symlink(local_bin() / "eg"), former / "eg");
  // With a tr already there nothing changes.
  fs::remove(local_bin() / "tr");
  // The target /mine need not exist: a tr link of the user's own is kept even when it leads
  // nowhere.
  fs::create_symlink("/mine", local_bin() / "tr");
  setup::replace_former_link(facts("/usr/bin:/bin"));
  EXPECT_EQ(fs::read_symlink(local_bin() / "tr"), fs::path("/mine"));
}

TEST_F(Setup, AMemoryGraphThatDoesNotAnswerIsDownAndTheStatusStillComes) {
  // A listening socket that never accepts: the connection waits for an answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one. It is read back with
  // getsockname for the url.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket before accept is called, so the client
  // connects and then waits for a reply that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/mcp";
  tr_test::EnvGuard on("TR_AGENT_MEMORY_GRAPH", "on");
  tr_test::EnvGuard where("GRAPHITI_MCP_URL", url);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(setup::memory_graph(facts()), (Json{{"up", false}, {"url", url}}));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the check really waited. A refused connection would also give up as
  // false, but at once.
  EXPECT_GE(took, 400ms);  // the 4 seconds of the wait, scaled
  EXPECT_LT(took, 3s);
  ::close(fd);
}

TEST(SetupFirstLine, IsTheFirstLineTrimmedWithInvalidBytesReplaced) {
  // The carriage return goes with the spaces, so output with Windows line ends gives the same
  // version.
  EXPECT_EQ(setup::first_line(" 13.0 \r\nsecond"), "13.0");
  EXPECT_EQ(setup::first_line(""), "");
  // The byte 0xFF cannot occur in UTF-8 and becomes the replacement character, whose three bytes
  // are EF BF BD. The space after the escape also ends it, since a following "b" would be read as
  // another hex digit.
  EXPECT_EQ(setup::first_line("a\xff b\n"), "a\xEF\xBF\xBD b");
}

}  // namespace setup_test
}  // namespace
