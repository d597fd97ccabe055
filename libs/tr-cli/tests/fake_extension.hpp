#pragma once
// A stand-in for the Browser Link extension: a transport endpoint homed on a relay on loopback that this process
// runs, with the connection code that names it, answering "hello", "test_start", "test_call" and "detach" as the
// extension does. Each "test_start" takes the next of the answers the test queued.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/base64.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_net/relay_server.hpp"

namespace fake_extension {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How the person at the browser answers a run.
enum class Answer { allow, deny, page_closed, wrong_nonce, version_float, silent };

struct Seen {
  std::string name;
  Json args;
};

class Extension {
 public:
  explicit Extension(std::vector<Answer> answers, std::string png)
      : answers_(answers.begin(), answers.end()), png_(std::move(png)), work_(io_.get_executor()) {
    tr_net::RelayServerOptions relay_options;
    relay_options.listen = "127.0.0.1:0";
    relay_ = std::make_unique<tr_net::RelayServer>(io_, relay_options);
    io_thread_ = std::thread([this] { io_.run(); });
    tr_net::EndpointOptions options{.key = tr_net::SecretKey::generate(),
                                    .bind = tr_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    options.relays.mode = tr_net::RelayMode::own;
    options.relays.urls = {tr_net::RelayUrl::parse(relay_->url())};
    endpoint_ = tr_net::Endpoint::bind(options);
    (void)endpoint_->wait_home_relay(10s);
    router_.emplace(tr_net::Router::builder(endpoint_)
                        .accept("tallowreach/browser/1", [this](tr_net::Connection c) { serve(c); })
                        .spawn());
  }
  ~Extension() {
    router_->shutdown();
    relay_.reset();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  // The code the extension shows: its relay only, so the link travels through the relay.
  std::string code() const {
    const Json code = {{"addr", {{"id", endpoint_->id().to_string()}, {"addrs", {{{"Relay", relay_->url()}}}}}},
                       {"name", "Fake Chrome"},
                       {"token", kToken}};
    return "trb1." + tr_core::base64::encode_url(code.dump());
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(lock_);
    return seen_;
  }
  // The picture the tab's DevTools screenshots show.
  void show_jpeg(std::string jpeg) {
    std::lock_guard lock(lock_);
    jpeg_ = std::move(jpeg);
  }
  // The run (counted from 1) whose test calls answer as a tab the person closed.
  void close_tab_of_run(int run) {
    std::lock_guard lock(lock_);
    closed_run_ = run;
  }

  static constexpr const char* kToken = "tok-3f9a-secret";

 private:
  static std::optional<Json> read(tr_net::Stream& s) {
    auto header = s.read_exact(4, 60s);
    if (!header) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{(*header)[0]} << 24U) | (std::uint32_t{(*header)[1]} << 16U) |
                            (std::uint32_t{(*header)[2]} << 8U) | std::uint32_t{(*header)[3]};
    auto body = s.read_exact(n, 60s);
    return Json::parse(body->begin(), body->end());
  }
  static void write(tr_net::Stream& s, const Json& frame) {
    const std::string body = frame.dump();
    const auto n = static_cast<std::uint32_t>(body.size());
    const char header[4] = {static_cast<char>(n >> 24U), static_cast<char>(n >> 16U), static_cast<char>(n >> 8U),
                            static_cast<char>(n)};
    s.write(std::string_view(header, 4));
    s.write(body);
  }

  std::optional<Json> answer_to(const std::string& name, const Json& args) {
    std::lock_guard lock(lock_);
    seen_.push_back({name, args});
    if (name == "hello") return Json{{"name", "Test Chrome"}};
    if (name == "test_start") {
      const Answer a = answers_.empty() ? Answer::allow : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      const Json nonce = args["nonce"];
      if (a == Answer::allow) ++runs_;
      switch (a) {
        case Answer::allow:
          return Json{
              {"type", "hello"}, {"nonce", nonce}, {"version", 1}, {"tab", 7}, {"url", "https://example.test/"}};
        case Answer::deny:
          return Json{{"type", "denied"}, {"nonce", nonce}, {"version", 1}};
        case Answer::page_closed:
          return Json{{"type", "denied"}, {"why", "page_closed"}, {"nonce", nonce}, {"version", 1}};
        case Answer::wrong_nonce:
          return Json{{"type", "hello"}, {"nonce", "another run"}, {"version", 1}};
        case Answer::version_float:
          return Json{{"type", "hello"}, {"nonce", nonce}, {"version", 1.0}};
        case Answer::silent:
          return std::nullopt;
      }
    }
    if (name == "test_call") {
      if (runs_ == closed_run_) throw std::runtime_error("detached: tab_closed; closed by test");
      const std::string action = args["action"];
      if (action == "info") return Json{{"title", "Example"}, {"url", "https://example.test/"}};
      if (action == "navigate") return Json{{"navigated", args["args"]["url"]}};
      if (action == "screenshot") return Json{{"data", tr_core::base64::encode(png_)}};
      if (action == "detach" || action == "progress") return Json::object();
      if (action == "cdp") {
        // A page that has loaded: its scripts answer through the page's own result form.
        if (args["args"]["method"] == "Page.captureScreenshot") return Json{{"data", tr_core::base64::encode(jpeg_)}};
        if (args["args"]["method"] != "Runtime.evaluate") return Json::object();
        const std::string expression = args["args"]["params"]["expression"];
        const Json v = expression.find("document.readyState") != std::string::npos ? Json("complete") : Json();
        return Json{{"result", {{"type", "object"}, {"value", {{"ok", true}, {"v", v}}}}}};
      }
      throw std::runtime_error("unknown action " + action);
    }
    throw std::runtime_error("unknown request " + name);
  }

  void serve(tr_net::Connection& c) {
    try {
      auto stream = c.accept_bi(30s);
      while (auto request = read(stream)) {
        const std::uint64_t id = (*request)["id"];
        try {
          if (auto value = answer_to((*request)["name"], (*request)["args"])) {
            write(stream, {{"id", id}, {"ok", true}, {"value", *value}});
          }
        } catch (const std::runtime_error& e) {
          write(stream, {{"id", id}, {"ok", false}, {"error", e.what()}});
        }
      }
    } catch (const std::exception&) {
      // The link ended.
    }
  }

  mutable std::mutex lock_;
  std::deque<Answer> answers_;
  std::string png_;
  std::string jpeg_;
  std::vector<Seen> seen_;
  int runs_ = 0;
  int closed_run_ = 0;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<tr_net::RelayServer> relay_;
  std::thread io_thread_;
  std::shared_ptr<tr_net::Endpoint> endpoint_;
  std::optional<tr_net::Router> router_;
};

}  // namespace fake_extension
