// `tr mcp`'s remote_browser tool driven by the official MCP SDK client against a stand-in for the Browser Link
// extension that is reached through a relay on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_extension.hpp"
#include "mcp_fixture.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using fake_extension::Answer;

TEST(McpRemoteBrowser, ARunThroughTheExtensionAndEveryRefusalOfItsHandshake) {
  // Node and the SDK are tools of the machine and not part of the code under test, so the test is
  // skipped when either is missing.
  const fs::path node = "/usr/bin/node";
  const fs::path sdk = tr_test::source_dir() / "third_party/mcp-client";
  if (!fs::exists(node)) GTEST_SKIP() << "no Node.js at /usr/bin/node (scripts/bootstrap installs it)";
  if (!fs::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json"))
    GTEST_SKIP() << "no MCP SDK in " << sdk.string() << " (scripts/bootstrap installs it)";

  // A picture with every byte value, so that a lossy save shows.
  std::string png = "\x89PNG\r\n\x1a\n";
  // After the PNG signature come the bytes 0 to 255. It is no picture that could be decoded, which
  // doesn't matter here because it is just compared byte for byte; a zero byte or a line break
  // changed on the way would show.
  for (int i = 0; i < 256; ++i) png.push_back(static_cast<char>(i));
  // One answer for each run, in order: two runs are allowed and five fail in the handshake. The
  // list of refusals and the count of nonces below depend on this order and length.
  fake_extension::Extension ext({Answer::allow, Answer::allow, Answer::deny, Answer::page_closed, Answer::wrong_nonce,
                                 Answer::version_float, Answer::silent},
                                png);
  // The second allowed run loses its tab, which gives the "detached" message checked below.
  ext.close_tab_of_run(2);
  tr_test::TempDir pictures;
  // Recording needs a frame that can really be decoded, unlike the bytes above, so ffmpeg makes a
  // JPEG of 64 by 48. The same size is expected of the finished movies.
  const auto made = tr_test::run({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48",
                                  "-frames:v", "1", (pictures / "frame.jpg").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  ext.show_jpeg(tr_test::read_file(pictures / "frame.jpg"));

  tr_test::TempDir home;
  // Home, memory and working directory all lie in the temporary directory, and variables that the
  // caller may have set are cleared, so the machine's own settings can't change the result.
  tr_test::RunOptions o;
  o.env["TALLOWREACH_HOME"] = home.path().string();
  o.env["TR_MEMORY_HOME"] = (home.path() / "memory").string();
  o.env["TR_MEMORY_ENV"] = std::nullopt;
  o.env["TALLOWREACH_BROWSER_CODE"] = std::nullopt;
  o.env["TALLOWREACH_REMOTE_DEBUG"] = "";
  o.env["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
  // Clears the feature switches, since one inherited from the caller could turn remote_browser
  // off.
  for (const auto& v : mcp_test::kFeatureVars) o.env[v] = std::nullopt;
  o.cwd = home.path();
  o.timeout_secs = 180;
  const std::string code = ext.code();
  // The client script is given the SDK's directory, the connection code and the command line of
  // the server, which it starts itself as `tr mcp`.
  auto r = tr_test::run({node.string(), (tr_test::source_dir() / "tests/mcp/remote_browser_client.mjs").string(),
                         sdk.string(), code, (tr_test::bin_dir() / "tr").string(), "mcp"},
                        o);
  // Everything below reads what the script reported, so the test stops here if the script failed,
  // with both streams in the message.
  ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  // The script's findings are one JSON object on the first line of its output.
  const auto seen = tr_core::json::parse(r.out.substr(0, r.out.find('\n')));

  EXPECT_EQ(seen["again"], "a run is already open in Test Chrome; use stop first");
  EXPECT_EQ(seen["info"], (tr_core::json::Value{{"title", "Example"}, {"url", "https://example.test/"}}));
  EXPECT_EQ(seen["bad_navigate"], "navigate needs args.url");
  EXPECT_EQ(seen["navigate"], (tr_core::json::Value{{"navigated", "https://example.test/next"}}));
  // The picture in the tool's reply is base64 text and must decode to the very bytes that the
  // extension gave.
  EXPECT_EQ(tr_core::base64::decode(seen["screenshot_data"].get<std::string>()), png);
  // Two screenshots in the same second keep apart, each the picture byte for byte, owner-only.
  const fs::path first = seen["screenshots"][0].get<std::string>();
  const fs::path second = seen["screenshots"][1].get<std::string>();
  EXPECT_NE(first, second);
  for (const auto& shot : {first, second}) {
    EXPECT_EQ(shot.parent_path(), home.path() / "captures");
    EXPECT_TRUE(shot.filename().string().starts_with("Screenshot ")) << shot;
    EXPECT_EQ(tr_test::read_file(shot), png);
    struct stat st {};
    ASSERT_EQ(::stat(shot.c_str(), &st), 0);
    // The mask leaves the nine permission bits. 0600 lets the owner read and write and gives
    // nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
  }
  EXPECT_EQ(seen["record_idle"], "not recording; use record_start first");
  EXPECT_EQ(seen["record_twice"], "already recording; stop it first");
  // Two movies, one stopped by record_stop and one by stop, each an MP4 that ffprobe reads as 64 by 48.
  const auto& recorded = seen["recorded"];
  const auto& stopped = seen["stopped"];
  // Lower bounds and not exact values, because the number of frames caught depends on the speed of
  // the machine.
  EXPECT_GE(recorded["frames"].get<int>(), 5) << recorded;
  EXPECT_GE(recorded["seconds"].get<double>(), 1.5) << recorded;
  EXPECT_GE(stopped["frames"].get<int>(), 1) << stopped;
  EXPECT_NE(recorded["video"], stopped["video"]);
  for (const auto& movie : {recorded["video"].get<std::string>(), stopped["video"].get<std::string>()}) {
    EXPECT_EQ(fs::path(movie).parent_path(), home.path() / "captures");
    EXPECT_TRUE(fs::path(movie).filename().string().starts_with("Recording ")) << movie;
    EXPECT_EQ(fs::path(movie).extension(), ".mp4");
    // Asks for the first video stream alone and prints its fields without a section name, so a
    // good movie gives exactly the line "h264,64,48".
    const auto probe = tr_test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,width,height", "-of", "csv=p=0", movie});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "h264,64,48\n") << movie;
  }
  EXPECT_EQ(seen["unknown"], "unknown remote_browser action zoom");
  EXPECT_EQ(stopped["stopped"], true);
  // Stop has a wording of its own when there is nothing to stop; the other actions give the longer
  // one in the next line.
  EXPECT_EQ(seen["stop_again"], "no run is open; use start first");
  EXPECT_EQ(seen["no_run"], "no run is open in a remote browser; use start first");
  EXPECT_EQ(seen["detached"],
            "Chrome ended the test run: tab closed (the test tab was closed) [closed by test]. Tallowreach doesn't "
            "reconnect on its own; run the test again to start a new run");
  // Once Chrome has ended the run, the server has let go of it, so the next call is answered as if
  // no run had been started.
  EXPECT_EQ(seen["after_detached"], "no run is open in a remote browser; use start first");
  const std::string wrong_run =
      "the browser answered with the wrong run (nonce or version); is its extension up to date?";
  // In the order of the extension's last five answers. A wrong nonce and a version of the wrong
  // type share one message, hence the repeated entry.
  const std::vector<std::string> refusals = {
      "the person at Test Chrome denied the test run",
      "the person at Test Chrome closed the Allow page without answering, so the test didn't run",
      wrong_run,
      wrong_run,
      "nobody clicked Allow in Test Chrome within 5 s, so the test didn't run",
  };
  EXPECT_EQ(seen["refusals"], tr_core::json::Value(refusals));

  // What the extension was sent: the code's token, one nonce a run, every call with its run's nonce.
  std::vector<std::string> nonces;
  // The calls are looked at in the order they were received, so this holds the nonce of the latest
  // test_start. A call that carried the nonce of an earlier run would fail the comparison below.
  std::string nonce;
  // Collects what really reached the extension. The navigate without a URL isn't in the expected
  // list, since it was refused before anything was sent.
  std::vector<std::string> actions;
  for (const auto& s : ext.seen()) {
    if (s.name == "hello") {
      EXPECT_EQ(s.args,
                (tr_core::json::Value{{"client", "Tallowreach"}, {"token", fake_extension::Extension::kToken}}));
    } else if (s.name == "test_start") {
      nonce = s.args["nonce"];
      nonces.push_back(nonce);
      EXPECT_EQ(nonce.size(), 43U);
      EXPECT_EQ(s.args["from"], "Tallowreach");
      // The first run was given a name; the others show the default.
      EXPECT_EQ(s.args["run"], nonces.size() == 1 ? "Checkout bug" : "Tallowreach session");
    } else {
      EXPECT_EQ(s.name, "test_call");
      EXPECT_EQ(s.args["nonce"], nonce);
      // The "cdp" calls have their nonce checked like the rest but stay out of the list, which is
      // compared exactly.
      if (s.args["action"] != "cdp") actions.push_back(s.args["action"]);
    }
  }
  EXPECT_EQ(nonces.size(), 7U);
  // unique moves neighbouring duplicates out and returns the new end, so after sorting it returns
  // end() just when all seven nonces differ. The refused runs count too: each had a nonce of its
  // own.
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(std::unique(nonces.begin(), nonces.end()), nonces.end());
  // The closed tab's run sends no "detach".
  EXPECT_EQ(actions,
            (std::vector<std::string>{"info", "navigate", "screenshot", "screenshot", "detach", "screenshot"}));

  // The waiting line names the browser and the run; the debug lines number the calls and never show the token.
  EXPECT_NE(r.err.find("Waiting for Test Chrome: the person there clicks Allow on the Tallowreach page that opened "
                       "(\"Checkout bug\")\u2026\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[remote] 1 info "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[remote] 3 screenshot "), std::string::npos) << r.err;
  // The connection code and the token are both looked for, because the debug output goes to the
  // same stream as the waiting line and either of them would let a reader of the log connect.
  EXPECT_EQ(r.err.find(fake_extension::Extension::kToken), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(code), std::string::npos) << r.err;
}

}  // namespace

namespace {

TEST(TrTestRemote, RunsASideFileInTheRemoteTabAndEndsTheRun) {
  // The two answers serve the two runs of `tr test` below: the first is allowed, the second
  // denied.
  fake_extension::Extension ext({Answer::allow, Answer::deny}, "");
  tr_test::TempDir home;
  // The smallest test that navigates: one "open" command whose target "/next" is relative, so it
  // has to be joined to the project's URL.
  tr_test::write_file(home / "open.side",
                      R"({"id":"p","version":"2.0","name":"open","url":"https://example.test","tests":[{"id":"t",)"
                      R"("name":"opens","commands":[{"id":"1","comment":"","command":"open","target":"/next",)"
                      R"("targets":[],"value":""}]}],"suites":[],"urls":["https://example.test"],"plugins":[]})");
  tr_test::RunOptions o;
  o.env["TALLOWREACH_HOME"] = home.path().string();
  o.env["TR_MEMORY_HOME"] = (home.path() / "memory").string();
  // Cleared so that the code can come from the --browser option alone.
  o.env["TALLOWREACH_BROWSER_CODE"] = std::nullopt;
  o.env["TALLOWREACH_REMOTE_DEBUG"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
  o.cwd = home.path();
  o.timeout_secs = 120;
  const std::vector<std::string> args = {
      "test",        "--target",    "remote", "--browser", ext.code(), "--side", (home / "open.side").string(),
      "--no-visual", "--no-reflect"};
  const auto run = tr_test::run_tr(args, o);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> calls;
  std::vector<std::string> progress;
  std::string navigated;
  for (const auto& s : ext.seen()) {
    // The handshake messages are noted by name, while a test_call is noted by its action, which
    // brings both into one sequence.
    if (s.name != "test_call") {
      calls.push_back(s.name);
      continue;
    }
    const std::string action = s.args["action"];
    if (action == "progress") progress.push_back(s.args["args"]["type"]);
    if (action == "navigate") navigated = s.args["args"]["url"];
    // Collapses repeats, so progress, progress, navigate is kept as progress, navigate; how often
    // a call is repeated is then of no account. back() needs an entry, which the hello at the
    // start of the connection supplies.
    if (calls.back() != action) calls.push_back(action);
  }
  // Each kind of call once in a row: the handshake, the page's calls, and the run's end after its last progress line.
  ASSERT_GE(calls.size(), 4U) << run.err;
  EXPECT_EQ(calls[0], "hello");
  EXPECT_EQ(calls[1], "test_start");
  EXPECT_EQ(calls.back(), "detach");
  EXPECT_EQ(navigated, "https://example.test/next");
  // front() and back() of an empty vector are undefined, so the test stops here when no progress
  // was sent.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "run_start");
  EXPECT_EQ(progress.back(), "run_end");
  EXPECT_NE(run.out.find("PASS"), std::string::npos) << run.out;

  // The second run is refused at the browser: the test does not run and `tr test` fails.
  const auto refused = tr_test::run_tr(args, o);
  EXPECT_EQ(refused.status, 1);
  // Searches for the line instead of comparing the whole stream, because other lines may be
  // written to it as well.
  EXPECT_NE(refused.err.find("Error: the person at Test Chrome denied the test run\n"), std::string::npos)
      << refused.err;
}

}  // namespace
