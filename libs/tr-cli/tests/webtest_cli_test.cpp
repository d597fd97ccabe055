// `tr test --side` in headless Chromium on a local site, with a listener on the
// live socket, then `tr runs` and `tr runs ID` on what it stored.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fake_model.hpp"
#include "mcp_fake_llm.hpp"
#include "mcp_fixture.hpp"
#include "serving.hpp"
#include "tr_browser/side.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHome = R"HTML(<!doctype html><title>Shop</title><h1>Welcome</h1>)HTML";
constexpr const char* kCart = R"HTML(<!doctype html><title>Cart</title>
<button id="add" onclick="document.getElementById('total').textContent = '$9.99'">Add</button>
<p id="total">$0.00</p>
<script>console.error("cart \x1b[2Jbroken");</script>)HTML";
constexpr const char* kLogin = R"HTML(<!doctype html><title>Login</title>
<input id="user"><button id="go" onclick="document.getElementById('msg').textContent = 'Hello ' +
document.getElementById('user').value">Go</button><p id="msg"></p>)HTML";

constexpr const char* kUpload = R"HTML(<!doctype html><title>Upload</title>
<input id="f" type="file" onchange="document.getElementById('log').textContent = this.files[0].name + ':' +
this.files[0].size"><p id="log">nothing</p>)HTML";

// The site under test on a loopback port.
class Site {
 public:
  Site() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kHome, "text/html"); });
    server_.Get("/cart", [](const httplib::Request&, httplib::Response& res) { res.set_content(kCart, "text/html"); });
    server_.Get("/login",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kLogin, "text/html"); });
    server_.Get("/upload",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kUpload, "text/html"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_.emplace(server_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::optional<tr_test::Serving> serving_;
};

// A listener on live.sock that keeps every line it reads, as the desktop's does.
class LiveListener {
 public:
  explicit LiveListener(const fs::path& path) {
    fd_ = tr_test::listen_unix(path);
    thread_ = std::thread([this] { serve(); });
  }
  LiveListener(const LiveListener&) = delete;
  LiveListener& operator=(const LiveListener&) = delete;
  ~LiveListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::vector<tr_core::json::Value> lines() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<tr_core::json::Value> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(tr_core::json::parse(text_.substr(start, nl - start)));
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> g(lock_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string text_;
};

tr_core::json::Value command(const std::string& name, const std::string& target, const std::string& value = "") {
  static int n = 0;
  return {{"id", "c" + std::to_string(++n)},          {"comment", ""}, {"command", name}, {"target", target},
          {"targets", tr_core::json::Value::array()}, {"value", value}};
}

tr_core::json::Value side_test(const std::string& id, const std::string& name, std::vector<tr_core::json::Value> cmds) {
  return {{"id", id}, {"name", name}, {"commands", std::move(cmds)}};
}

// A project that types `typed` into the upload page's file input and then expects nothing to have been read.
tr_core::json::Value upload_project(const std::string& url, const std::string& typed) {
  return {{"name", "Upload"},
          {"url", url},
          {"tests",
           {side_test("u1", "Upload",
                      {command("open", "/upload"), command("type", "id=f", typed),
                       command("assertText", "id=log", "nothing")})}}};
}

// A test name holding a terminal control sequence.
const std::string kLoginName = "Login \x1b[31mnow";

class TrTestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tr_test::run({"/bin/sh", "-c", "command -v chromedriver && (command -v chromium || command -v google-chrome)"})
             .status == 0)
      GTEST_SKIP() << "no chromedriver and Chromium (scripts/bootstrap --test installs them)";
    side_ = home_.path() / "work" / "shop.side";
    tr_core::json::Value project = {
        {"id", "p1"},
        {"version", "2.0"},
        {"name", "Shop"},
        {"url", site_.url()},
        {"tests",
         {side_test("t1", "Home loads",
                    {command("open", "/"), command("assertTitle", "Shop"), command("assertText", "css=h1", "Welcome")}),
          side_test("t2", "Cart total",
                    {command("open", "/cart"), command("click", "id=add"), command("assertText", "id=total", "$19.99"),
                     command("click", "id=add")}),
          side_test("t3", kLoginName,
                    {command("open", "/login"), command("type", "id=user", "alice"), command("click", "id=go"),
                     command("assertText", "id=msg", "Hello alice")})}},
        {"suites", tr_core::json::Value::array()},
        {"urls", {site_.url()}},
        {"plugins", tr_core::json::Value::array()}};
    tr_test::write_file(side_, tr_core::json::write(project));
  }

  tr_test::RunResult tr(const std::vector<std::string>& args, const std::optional<fs::path>& user_home = {},
                        const std::optional<fs::path>& cwd = {}) {
    tr_test::RunOptions o;
    o.env["TALLOWREACH_HOME"] = home_.path().string();
    o.env["TR_MEMORY_HOME"] = (home_.path() / "memory").string();
    o.env["ANTHROPIC_API_KEY"] = std::nullopt;
    if (user_home) o.env["HOME"] = user_home->string();
    o.cwd = cwd.value_or(home_.path() / "work");
    o.timeout_secs = 240;
    return tr_test::run_tr(args, o);
  }

  // run_web_test with these arguments through `tr mcp` and the official SDK client;
  // nothing when Node.js or the SDK is missing.
  std::optional<tr_test::RunResult> run_web_test(const tr_core::json::Value& arguments) {
    const fs::path node = "/usr/bin/node";
    const fs::path sdk = tr_test::source_dir() / "third_party/mcp-client";
    if (!fs::exists(node) || !fs::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json"))
      return std::nullopt;
    tr_test::RunOptions o;
    o.env["TALLOWREACH_HOME"] = home_.path().string();
    o.env["TR_MEMORY_HOME"] = (home_.path() / "memory").string();
    o.env["ANTHROPIC_API_KEY"] = std::nullopt;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
    for (const auto& v : mcp_test::kFeatureVars) o.env[v] = std::nullopt;
    o.cwd = home_.path() / "work";
    o.timeout_secs = 300;
    return tr_test::run({node.string(), (tr_test::source_dir() / "tests/mcp/web_test_client.mjs").string(),
                         sdk.string(), tr_core::json::write(arguments), (tr_test::bin_dir() / "tr").string(), "mcp"},
                        o);
  }

  tr_test::TempDir home_;
  Site site_;
  fs::path side_;
};

// The lines of `text` that end in a newline.
std::vector<std::string> complete_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST_F(TrTestCommand, ThreeTestsRunReportAndAreKeptForTrRuns) {
  LiveListener live(home_.path() / "live.sock");
  const auto r = tr({"test", "--side", side_.string(), "--no-reflect"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err.find("Reading the page"), std::string::npos);
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;

  // Three reports, in file order; the failed step is named and the page's console error is escaped.
  const std::regex header(R"((✓ PASS|✗ FAIL)  (.+)  (http://\S+)  \[run ([2-9a-z]{6}), \d{4}-\d\d-\d\d \d\d:\d\d\])");
  std::vector<std::string> ids;
  std::vector<std::string> headers;
  for (const auto& line : complete_lines_of(r.out)) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      headers.push_back(m[1].str() + " " + m[2].str());
      ids.push_back(m[4]);
      EXPECT_EQ(m[3], site_.url());
    }
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"✓ PASS Home loads", "✗ FAIL Cart total", "✓ PASS Login \\x1b[31mnow"}))
      << r.out;
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(r.out.find("  verify: test \"Cart total\" from " + side_.string() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   1. open /  ok ("), std::string::npos) << r.out;
  const std::string failed_step =
      "   3. assertText id=total \"$19.99\"  FAILED: text of id=total is \"$9.99\", expected \"$19.99\"\n";
  EXPECT_NE(r.out.find(failed_step), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  console error: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a control character reached the terminal";
  EXPECT_NE(r.out.find("  visual check skipped: no Claude API key\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  test file: " + side_.string() + "\n"), std::string::npos);

  // The failed run's screenshots, in an owner-only folder.
  const fs::path shots = home_.path() / "screenshots" / ids[1];
  EXPECT_NE(r.out.find("  screenshots: " + shots.string() + "\n"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "screenshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(shots.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(shots)) {
    if (e.path().extension() == ".png") {
      ++pngs;
      EXPECT_EQ(tr_test::read_file(e.path()).substr(1, 3), "PNG");
    }
  }
  EXPECT_GE(pngs, 1u);

  // The live socket saw each run start and end under its id, and the final "saved" line.
  const auto events = live.lines();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(tr_core::json::write(events.back()), R"({"ok":true,"type":"saved"})");
  std::vector<std::string> starts;
  for (const auto& e : events)
    if (e.value("type", "") == "run_start") starts.push_back(e.value("run_id", ""));
  EXPECT_EQ(starts, ids);

  // `tr runs`: newest first, one line each; `tr runs ID` in detail, -n ignored.
  const auto runs = tr({"runs"});
  ASSERT_EQ(runs.status, 0) << runs.err;
  const auto listed = complete_lines_of(runs.out);
  ASSERT_EQ(listed.size(), 3u) << runs.out;
  EXPECT_NE(listed[0].find("[run " + ids[2]), std::string::npos) << runs.out;
  EXPECT_NE(listed[2].find("[run " + ids[0]), std::string::npos) << runs.out;
  EXPECT_EQ(complete_lines_of(tr({"runs", "-n", "1"}).out).size(), 1u);
  const auto one = tr({"runs", ids[1], "-n", "1"});
  ASSERT_EQ(one.status, 0);
  EXPECT_NE(one.out.find(failed_step), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("  screenshots: " + shots.string() + "\n"), std::string::npos);
  const auto missing = tr({"runs", "zzzzzz"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: no test run with id zzzzzz\n");
}

TEST_F(TrTestCommand, OnlyTheNamedTestRunsAndAPassExitsZero) {
  const auto r = tr({"test", "--side", side_.string(), "--test", kLoginName, "--no-visual", "--no-reflect"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(complete_lines_of(r.out).front().rfind("✓ PASS  Login \\x1b[31mnow  ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Home loads"), std::string::npos);
  EXPECT_NE(r.out.find("  visual check skipped: disabled\n"), std::string::npos) << r.out;
  const auto none = tr({"test", "--side", side_.string(), "--test", "Checkout"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no test named Checkout in " + side_.string() + "\n");
}

TEST_F(TrTestCommand, AFailedVisualCheckGivesEachBackendsReason) {
  tr_test::FakeModelService claude;
  claude.reply_json("/v1/messages", R"({"type":"error","error":{"type":"invalid_request_error","message":"no eyes"}})",
                    400);
  tr_test::RunOptions o;
  o.env["TALLOWREACH_HOME"] = home_.path().string();
  o.env["TR_MEMORY_HOME"] = (home_.path() / "memory").string();
  o.env["ANTHROPIC_API_KEY"] = "sk-ant-test";
  o.env["TR_ANTHROPIC_BASE_URL"] = claude.url();
  o.cwd = home_.path() / "work";
  o.timeout_secs = 240;
  const auto r = tr_test::run_tr({"test", "--side", side_.string(), "--test", "Home loads", "--no-reflect"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string head = "  visual check skipped: failed: all LLM backends failed for visual_check: claude: ";
  const auto at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string reason = r.out.substr(at + head.size(), r.out.find('\n', at) - at - head.size());
  EXPECT_NE(reason.find("no eyes"), std::string::npos) << r.out;
  EXPECT_GE(claude.count("/v1/messages"), 1u);
}

TEST_F(TrTestCommand, RunsWithoutAnyRunGiveTheHint) {
  const auto r = tr({"runs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No test runs yet. Try `tr test <url> \"<what to verify>\"`.\n");
  const auto no_url = tr({"test"});
  EXPECT_EQ(no_url.status, 1);
  EXPECT_EQ(no_url.err, "Reading the page and writing a test…\nError: a URL is required unless --side is given\n");
}

TEST_F(TrTestCommand, RunWebTestThroughTheSdkClientAnswersTheReportsWithSortedKeys) {
  const auto run =
      run_web_test(tr_core::json::Value{{"side_path", side_.string()}, {"target", "HEADLESS"}, {"visual", false}});
  if (!run) GTEST_SKIP() << "no Node.js or MCP SDK (scripts/bootstrap installs them)";
  const auto& r = *run;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto answer = nlohmann::ordered_json::parse(r.out);
  EXPECT_TRUE(mcp_test::keys_ascending(answer)) << r.out;
  EXPECT_EQ(answer["passed"], false);
  ASSERT_EQ(answer["runs"].size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, member] : answer["runs"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"learning", "patterns_used", "run", "test_written_by", "visual_skipped"}));
  std::vector<std::string> statuses;
  for (const auto& run : answer["runs"]) {
    statuses.push_back(run["run"]["status"]);
    EXPECT_EQ(run["visual_skipped"], "disabled");
    EXPECT_EQ(run["test_written_by"], nullptr);
    EXPECT_EQ(run["run"]["side_path"], side_.string());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pass", "fail", "pass"}));
  // What it answered is what the store keeps.
  const auto listed = tr({"runs", answer["runs"][1]["run"]["id"].get<std::string>()});
  EXPECT_EQ(complete_lines_of(listed.out).front().rfind("✗ FAIL  Cart total  ", 0), 0u) << listed.out;
}

// Every front door refuses a test of an address that is not a web page before any browser starts.
TEST_F(TrTestCommand, ATestOfALocalFileIsRefusedAtEveryFrontDoor) {
  const std::string refusal = "the browser opens only http and https addresses, not ";
  const std::vector<std::string> urls = {"file:///etc/passwd", "data:text/html,<p>x</p>", "view-source:" + site_.url()};
  for (const std::string& url : urls) {
    const auto r = tr({"test", url, "the page shows x", "--no-visual", "--no-reflect"});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_EQ(r.err, "Reading the page and writing a test…\nError: " + refusal + url + "\n") << url;
    const auto with_side = tr({"test", url, "--side", side_.string(), "--no-visual", "--no-reflect"});
    EXPECT_EQ(with_side.status, 1) << url;
    EXPECT_EQ(with_side.err, "Error: " + refusal + url + "\n") << url;
    const auto mcp =
        run_web_test(tr_core::json::Value{{"url", url}, {"verify", "the page shows x"}, {"visual", false}});
    if (!mcp) continue;
    EXPECT_EQ(mcp->status, 1) << mcp->out;
    EXPECT_NE(mcp->err.find(refusal + url), std::string::npos) << mcp->err;
  }
  EXPECT_EQ(tr({"runs"}).out, "No test runs yet. Try `tr test <url> \"<what to verify>\"`.\n");
}

// A .side file outside any repository uploads files of its own folder only, and nothing from a folder that holds
// the user's home folder.
TEST_F(TrTestCommand, UploadsOutsideARepositoryComeOnlyFromTheSideFilesFolder) {
  const fs::path work = home_.path() / "work";
  tr_test::write_file(work / ".ssh" / "id_rsa", "PRIVATE KEY");
  tr_test::write_file(work / "secret.txt", "secret");
  tr_test::write_file(work / "tests" / "fixture.txt", "twelve bytes");
  struct Case {
    fs::path side;
    std::string arg;  // --side as given, from the working folder
    std::string typed;
    std::string line;  // what the run prints of the type step, or of the check after it
  } cases[] = {
      {work / "up.side", "up.side", ".ssh/id_rsa",
       "FAILED: \".ssh/id_rsa\" can't be uploaded: " + work.string() +
           " holds the home folder; a test uploads files only from a folder inside it\n"},
      {work / "tests" / "up.side", "tests/up.side", (work / "secret.txt").string(),
       "FAILED: \"" + (work / "secret.txt").string() + "\" is outside the folder of the .side file (" +
           (work / "tests").string() + "); a test may only upload files from it\n"},
      {work / "tests" / "up.side", (work / "tests" / "up.side").string(), "fixture.txt",
       "FAILED: text of id=log is \"fixture.txt:12\", expected \"nothing\"\n"},
  };
  for (const auto& c : cases) {
    tr_test::write_file(c.side, tr_core::json::write(upload_project(site_.url(), c.typed)));
    const auto r = tr({"test", "--side", c.arg, "--no-visual", "--no-reflect"}, work);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("id_rsa:11"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret.txt:6"), std::string::npos) << r.out;
  }
}

// In a repository, a path typed into a file input is read from the .side file's folder, a file that is not there
// gets chromedriver's message once, and a path or a link that leaves the repository is refused.
TEST_F(TrTestCommand, UploadsInARepositoryAreNamedFromTheSideFilesFolder) {
  const fs::path work = home_.path() / "work";
  const fs::path repo = work / "shop";
  fs::create_directories(repo / ".git");
  tr_test::write_file(repo / "tests" / "data.txt", "twelve bytes");
  tr_test::write_file(repo / "data.txt", "the root's data");
  tr_test::write_file(work / "outside.txt", "outside");
  fs::create_symlink(work / "outside.txt", repo / "tests" / "outside-link.txt");
  const std::string refusal =
      " is outside the repository (" + repo.string() + "); a test may only upload files from it";
  struct Case {
    std::string typed;
    std::string line;  // what the run prints of the type step, or of the check after it
  } cases[] = {
      {"data.txt", "FAILED: text of id=log is \"data.txt:12\", expected \"nothing\"\n"},
      {"missing.txt", "FAILED: invalid argument: File not found : " + (repo / "tests" / "missing.txt").string() + "\n"},
      {"../../outside.txt", "FAILED: \"../../outside.txt\"" + refusal + "\n"},
      {"outside-link.txt", "FAILED: \"outside-link.txt\"" + refusal + "\n"},
  };
  for (const auto& c : cases) {
    tr_test::write_file(repo / "tests" / "up.side", tr_core::json::write(upload_project(site_.url(), c.typed)));
    const auto r = tr({"test", "--side", "tests/up.side", "--no-visual", "--no-reflect"}, home_.path(), repo);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.typed << ": " << r.out;
    EXPECT_EQ(r.out.find("outside.txt:7"), std::string::npos) << r.out;
  }
}

// Every signal that stops `tr test` ends its chromedriver and Chrome first, also a SIGINT it was started ignoring
// (as a shell starts a background job), and the process still dies of the signal.
TEST_F(TrTestCommand, AStoppedRunLeavesNoDriverOrBrowserBehind) {
  const tr_core::json::Value project = {
      {"name", "Slow"},
      {"url", site_.url()},
      {"tests", {side_test("s1", "Slow", {command("open", "/"), command("pause", "120000")})}}};
  const fs::path slow = home_.path() / "work" / "slow.side";
  tr_test::write_file(slow, tr_core::json::write(project));
  struct Case {
    int signal;
    bool ignored;
  } cases[] = {{SIGINT, false}, {SIGINT, true}, {SIGTERM, false}, {SIGHUP, false}};
  for (const auto& c : cases) {
    fs::remove(home_.path() / "live.sock");
    LiveListener live(home_.path() / "live.sock");
    std::vector<std::string> args = {"/bin/sh",
                                     "-c",
                                     std::string(c.ignored ? "trap '' INT; " : "") + "exec \"$0\" \"$@\"",
                                     (tr_test::bin_dir() / "tr").string(),
                                     "test",
                                     "--side",
                                     slow.string(),
                                     "--no-visual",
                                     "--no-reflect"};
    const pid_t pid = tr_test::spawn_quiet(args, {{"TALLOWREACH_HOME", home_.path().string()},
                                                  {"TR_MEMORY_HOME", (home_.path() / "memory").string()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", tr_test::kNoSessionBus},
                                                  {"ANTHROPIC_API_KEY", std::nullopt}});

    // The run has started once its first step reports.
    bool stepping = false;
    for (int i = 0; i < 3000 && !stepping; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const auto& e : live.lines())
        stepping = stepping || (e.value("type", "") == "step" && e.value("index", 9) == 1);
    }
    EXPECT_TRUE(stepping) << "the run never reached its pause";
    const auto browsers = tr_test::browsers_under(pid);
    EXPECT_GE(browsers.size(), 2u) << "no chromedriver and Chrome under the run";
    ::kill(pid, c.signal);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "signal " << c.signal << " did not end the run";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "signal " << c.signal << ", status " << status;
    std::string left;
    for (const auto& [p, name] : tr_test::still_running(browsers)) left += " " + name + " " + std::to_string(p);
    EXPECT_EQ(left, "") << "signal " << c.signal << (c.ignored ? " (ignored at the start)" : "");
    for (const auto& [p, name] : tr_test::still_running(browsers)) ::kill(p, SIGKILL);
  }
}

// The plan the fake local model writes for the cart.
std::string cart_plan_reply() {
  tr_core::json::Value commands = tr_core::json::Value::array();
  for (const auto& [c, t, v] : {std::tuple{"open", "/cart", ""}, std::tuple{"click", " id=add ", ""},
                                std::tuple{"assertText", "id=total", "$9.99"}})
    commands.push_back(tr_core::json::Value{{"command", c}, {"target", t}, {"value", v}});
  const tr_core::json::Value plan{{"name", "Cart total"}, {"commands", commands}};
  tr_core::json::Value body = tr_core::json::Value::object();
  body["message"] = tr_core::json::Value{{"role", "assistant"}, {"content", tr_core::json::write(plan)}};
  return tr_core::json::write(body);
}

// A written test through `tr test`: saved in the repository with clashes numbered, or not, or where asked.
TEST_F(TrTestCommand, AWrittenTestIsSavedUnderTheRepositoryUnlessToldOtherwise) {
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  llm.reply_json("/api/chat", cart_plan_reply());
  tr_test::write_file(home_.path() / "config.toml", "[llm]\nmode = \"local\"\nollama_host = \"" + llm.url() + "\"\n");
  const fs::path work = home_.path() / "work";
  ASSERT_EQ(tr_test::run({"/usr/bin/git", "init", "-q", work.string()}).status, 0);
  const std::string url = site_.url() + "/cart";
  const std::vector<std::string> base{"test", url, "the total shows $9.99", "--no-visual", "--no-reflect"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return tr(args);
  };
  const fs::path saved = work / "tests/tallowreach/cart-total.side";
  const fs::path second = work / "tests/tallowreach/cart-total-2.side";
  const fs::path chosen = home_.path() / "elsewhere/cart.side";
  struct Case {
    std::vector<std::string> extra;
    std::optional<fs::path> file;
  };
  const Case cases[] = {
      {{}, saved}, {{}, second}, {{"--no-save"}, std::nullopt}, {{"--save-to", chosen.string()}, chosen}};
  for (const auto& c : cases) {
    const auto r = with(c.extra);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(complete_lines_of(r.out).front().rfind("✓ PASS  Cart total  " + url + "  ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  test written by local model\n"), std::string::npos) << r.out;
    if (c.file) {
      EXPECT_NE(r.out.find("\n  test file: " + c.file->string() + "\n"), std::string::npos) << r.out;
      const auto project = tr_browser::side::SideProject::load(*c.file);
      ASSERT_EQ(project.tests.size(), 1u);
      EXPECT_EQ(project.url, url);
      std::vector<std::string> steps;
      for (const auto& cmd : project.tests[0].commands)
        steps.push_back(cmd.command + "|" + cmd.target + "|" + cmd.value);
      EXPECT_EQ(steps, (std::vector<std::string>{"open|/cart|", "click|id=add|", "assertText|id=total|$9.99"}));
    } else {
      EXPECT_EQ(r.out.find("test file:"), std::string::npos) << r.out;
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work / "tests/tallowreach")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cart-total-2.side", "cart-total.side"}));
}

TEST_F(TrTestCommand, RunWebTestWritesATestFromAUrlAndWhatToVerify) {
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  llm.reply_json("/api/chat", cart_plan_reply());
  tr_test::write_file(home_.path() / "config.toml", "[llm]\nmode = \"local\"\nollama_host = \"" + llm.url() + "\"\n");
  const std::string url = site_.url() + "/cart";
  const auto run = run_web_test(tr_core::json::Value{
      {"url", url}, {"verify", "the total shows $9.99"}, {"target", "HEADLESS"}, {"visual", false}});
  if (!run) GTEST_SKIP() << "no Node.js or MCP SDK (scripts/bootstrap installs them)";
  const auto& r = *run;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto answer = nlohmann::json::parse(r.out);
  EXPECT_EQ(answer["passed"], true) << r.out;
  ASSERT_EQ(answer["runs"].size(), 1u);
  EXPECT_EQ(answer["runs"][0]["test_written_by"], "local");
  EXPECT_EQ(answer["runs"][0]["run"]["name"], "Cart total");
  EXPECT_EQ(answer["runs"][0]["run"]["verify"], "the total shows $9.99");
  const auto seen = llm.bodies();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["messages"][1]["content"].get<std::string>().rfind(
                "URL: " + url + "\nWhat to verify: the total shows $9.99\n\nPage outline:\n{", 0),
            0u);
}

}  // namespace
