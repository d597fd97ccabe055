/*
 * Lets browser tests observe traffic and processes. RecordingProxy runs on a LoopServer, notes
 * each request and passes it on to the WebDriver server; StandInLink sits on a WebDriver session
 * and turns link actions into DevTools commands, keeping a record of them. Server threads and test
 * threads share these records, so a mutex guards them and the getters return copies. The functions
 * at the end find processes by an environment entry, to tell whether what a test started is gone.
 */
#pragma once
// Shared pieces of the browser tests: a loopback HTTP server, a recording
// proxy in front of a WebDriver server, and a stand-in extension link that
// carries "cdp", "navigate" and "screenshot" to a real Chrome through
// chromedriver's DevTools pass-through.
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tr_browser/side.hpp"
#include "tr_browser/tab_link.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/error.hpp"

namespace webtest_fixture {

class LoopServer {
 public:
  // Routes are registered before the server listens, and the port is bound before the thread
  // starts, so port_ is settled by then. The constructor returns once the server runs, so a test
  // can connect at once and the destructor's stop meets a running server.
  explicit LoopServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;
  // stop makes listen_after_bind return, which join waits for; the thread uses server_ and must
  // end before that is destroyed.
  ~LoopServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Seen {
  std::string method;
  std::string path;
  std::string body;
};

// Forwards every request to a WebDriver server and keeps what it saw.
class RecordingProxy {
 public:
  explicit RecordingProxy(std::string target_host, int target_port)
      : host_(std::move(target_host)), port_(target_port), server_([this](httplib::Server& s) {
          auto each = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
          s.Get(".*", each);
          s.Post(".*", each);
          s.Delete(".*", each);
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    {
      // Held just for the note, not while forwarding, so a slow command does not block seen() or
      // other requests.
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body});
    }
    httplib::Client cli(host_, port_);
    cli.set_read_timeout(120, 0);
    httplib::Result r = req.method == "GET"    ? cli.Get(req.path)
                        : req.method == "POST" ? cli.Post(req.path, req.body, "application/json")
                                               : cli.Delete(req.path);
    // No answer from the target becomes a 502; the request stays in the record all the same.
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    res.set_content(r->body, "application/json");
  }

  std::string host_;
  int port_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last: its thread calls forward, so the mutex and the list must exist before it
  // starts, and it is joined before they are destroyed.
  LoopServer server_;
};

// The extension link's stand-in, on a real Chrome.
class StandInLink : public tr_browser::tab_link::ExtLink {
 public:
  explicit StandInLink(tr_browser::webdriver::Session chrome) : chrome_(std::move(chrome)) {}

  // Notes the action under the lock, then talks to Chrome without it, so end and detach can take
  // effect during a long command. An ended link throws before anything is noted, while an action
  // it does not carry is noted and then refused. The time limit is not used.
  tr_core::json::Value call(std::string_view action, const tr_core::json::Value& args,
                            std::optional<std::chrono::milliseconds>) override {
    {
      std::lock_guard lock(mu_);
      if (reason_) throw tr_browser::tab_link::Detached(*reason_);
      actions_.emplace_back(action);
      if (action == "cdp") methods_.push_back(args.at("method").get<std::string>());
    }
    try {
      if (action == "cdp") return chrome_.cdp(args.at("method").get<std::string>(), args.at("params"));
      if (action == "navigate") {
        tr_core::json::Value r = chrome_.cdp("Page.navigate", {{"url", args.at("url")}});
        // Page.navigate reports a failed load inside a normal reply, so it is turned into an
        // exception here.
        if (r.contains("errorText") && r["errorText"].is_string())
          throw tr_core::Error(r["errorText"].get<std::string>());
        return tr_core::json::Value::object();
      }
      if (action == "screenshot") {
        tr_core::json::Value r = chrome_.cdp("Page.captureScreenshot", {{"format", "png"}});
        return tr_core::json::Value{{"data", r.at("data")}};
      }
      // Answers the action without ending the link; that is left to the detach and end methods.
      if (action == "detach") return tr_core::json::Value::object();
    } catch (const tr_browser::webdriver::WdError& e) {
      // The extension answers with DevTools' own text.
      throw tr_core::Error(e.detail());
    }
    throw tr_core::Error("the stand-in link does not carry " + std::string(action));
  }
  std::optional<std::string> ended() const override {
    std::lock_guard lock(mu_);
    return reason_;
  }
  void detach() override {
    std::lock_guard lock(mu_);
    // The first reason stays, whereas end replaces whatever is there.
    if (!reason_) reason_ = "the run was closed";
  }
  void progress(const tr_core::json::Value& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }

  void end(std::string reason) {
    std::lock_guard lock(mu_);
    reason_ = std::move(reason);
  }
  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }
  std::vector<tr_core::json::Value> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Clears the noted methods and actions; the events and the reason for ending stay.
  void forget() {
    std::lock_guard lock(mu_);
    methods_.clear();
    actions_.clear();
  }
  const tr_browser::webdriver::Session& chrome() const { return chrome_; }

 private:
  tr_browser::webdriver::Session chrome_;
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
  std::vector<std::string> actions_;
  std::vector<std::string> methods_;
  std::vector<tr_core::json::Value> events_;
};

// The pids of the processes whose environment holds the entry.
inline std::vector<int> processes_with(const std::string& entry) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((d.path() / "environ").c_str(), "rb");
    if (f == nullptr) continue;
    std::string env;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) env.append(buf, n);
    std::fclose(f);
    std::string stat;
    if (std::FILE* s = std::fopen((d.path() / "stat").c_str(), "rb")) {
      while ((n = std::fread(buf, 1, sizeof buf, s)) > 0) stat.append(buf, n);
      std::fclose(s);
    }
    // A zombie has finished; only its parent's reaping is left.
    const auto paren = stat.rfind(')');
    // The state letter stands two characters after the last ")", as the program name before it may
    // contain one.
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    std::string_view rest(env);
    // Walks the NUL-separated entries and stops at the first match, so a pid is listed once even
    // if the entry occurs twice.
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      if (rest.substr(0, end) == entry) {
        out.push_back(std::stoi(name));
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

// Waits up to the limit for no process to carry the entry; the pids still there.
inline std::vector<int> gone_within(const std::string& entry, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<int> left = processes_with(entry);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = processes_with(entry);
  }
  return left;
}

}  // namespace webtest_fixture
