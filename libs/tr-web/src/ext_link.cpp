// Opening the extension link and its calls.
#include "tr_web/ext_link.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "tr_browser/local_relay.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/runtime.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_web/link_code.hpp"
#include "tr_web/relays.hpp"
#include "tr_web/secure_link.hpp"

namespace tr_web {

namespace {

namespace json = tr_core::json;
namespace remote = tr_browser::tab_link;
namespace local_relay = tr_browser::local_relay;
using namespace std::chrono_literals;

// Used separately for the dial and for "hello", so the two together may take about 60 s; the
// failure texts in `connect` print the same number.
constexpr auto kReachLimit = 30s;

// Joins an Error's whole chain with ": " and gives just what() for other exceptions. Callers
// search the result for a marker such as "detached: " or "timed out", which may sit below the
// outermost message.
std::string chain_of(const std::exception& e) {
  if (const auto* err = dynamic_cast<const tr_core::Error*>(&e)) return err->chain(": ");
  return e.what();
}

// What the link holds besides the session: the endpoint, and the local relay with the runtime serving it.
struct Holdings {
  std::optional<tr_core::runtime::Runtime> runtime;
  std::optional<local_relay::Relay> relay;
  // Closed in the destructor's body, before the members go in reverse order: the endpoint, then
  // the relay, then the runtime that the relay runs on. Reordering the members would take the
  // runtime away from a live relay.
  std::shared_ptr<tr_net::Endpoint> endpoint;
  ~Holdings() {
    if (endpoint) endpoint->close();
  }
};

class Link final : public remote::ExtLink {
 public:
  Link(std::unique_ptr<Holdings> holdings, std::unique_ptr<Session> session, std::string nonce, bool debug)
      : session_(std::move(session)), holdings_(std::move(holdings)), nonce_(std::move(nonce)), debug_(debug) {}
  ~Link() override {
    // Let go without detach: what is still queued is not sent.
    stop_forwarder(false);
    // The session goes before the endpoint under it. This is done by hand because `session_` is
    // declared first and would otherwise be destroyed last. The forwarder is joined before both,
    // since its thread calls through the session.
    session_.reset();
    holdings_.reset();
  }

  // Runs one action as a "test_call" request carrying the run's nonce. A failure that means the
  // run is over is recorded and thrown as Detached, and from then on each call throws that reason
  // at once without sending. Other failures, such as a timeout on an open session, are rethrown
  // and leave the link usable.
  json::Value call(std::string_view action, const json::Value& args,
                   std::optional<std::chrono::milliseconds> limit) override {
    if (auto reason = ended()) throw remote::Detached(*reason);
    const std::uint64_t number = calls_.fetch_add(1);
    const auto started = std::chrono::steady_clock::now();
    bool ok = false;
    // Reads `ok` by reference, so `ok` must be set before this is called. When the arguments hold
    // a "method" string, that is printed in place of the action: "[remote] 3 Page.navigate 12 ms
    // ok".
    const auto debug = [&] {
      if (!debug_) return;
      std::string method(action);
      if (args.is_object() && args.contains("method") && args["method"].is_string()) {
        method = args["method"].get<std::string>();
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::cerr << fmt::format("[remote] {} {} {} ms {}\n", number, method, ms.count(), ok ? "ok" : "failed")
                << std::flush;
    };
    try {
      json::Value result =
          session_->request("test_call", {{"action", std::string(action)}, {"args", args}, {"nonce", nonce_}}, limit);
      ok = true;
      debug();
      return result;
    } catch (const std::exception& e) {
      debug();
      const std::string text = chain_of(e);
      constexpr std::string_view kDetached = "detached: ";
      // Takes the text between the first marker and the next one, if a wrapped error repeats it.
      // "x: detached: tab_closed; bye" leaves "tab_closed; bye", which becomes "tab closed (the
      // test tab was closed) [bye]".
      if (auto at = text.find(kDetached); at != std::string::npos) {
        std::string_view piece = std::string_view(text).substr(at + kDetached.size());
        piece = piece.substr(0, piece.find(kDetached));
        const std::string reason = detached_reason(tr_core::text::trim_unicode(piece));
        set_ended(reason);
        throw remote::Detached(reason);
      }
      // The error named no reason, but the session is gone, so no later call could succeed either.
      if (session_->is_closed()) {
        set_ended("the link to the browser dropped");
        throw remote::Detached("the link to the browser dropped");
      }
      throw;
    }
  }

  std::optional<std::string> ended() const override {
    std::lock_guard lock(ended_lock_);
    return ended_;
  }

  void detach() override {
    // Queued progress goes out first, while the run still accepts calls; after the "detach" call
    // or `set_ended` it could not be delivered.
    stop_forwarder(true);
    if (!ended()) {
      try {
        call("detach", json::Value::object(), 5s);
      } catch (const std::exception&) {
        // Nothing to report: the run ends here either way.
      }
    }
    // Keeps an earlier reason if there is one; otherwise later calls throw Detached with this
    // text.
    set_ended("the run was closed");
  }

  // Queues the event and returns without waiting for the browser. The first event starts the
  // forwarder thread, which blocks on the lock held here until the event is in the queue.
  void progress(const json::Value& event) override {
    std::lock_guard lock(progress_lock_);
    if (!forwarder_.joinable()) {
      // A flag left set would let the new thread return as soon as the queue ran empty, and later
      // events would stay unsent.
      queue_closed_ = false;
      forwarder_ = std::thread([this] { forward(); });
    }
    queue_.push_back(event);
    queue_ready_.notify_one();
  }

 private:
  void set_ended(const std::string& reason) {
    std::lock_guard lock(ended_lock_);
    // The first reason wins, so a closed tab is still reported as such after `detach` adds its own
    // text.
    if (!ended_) ended_ = reason;
  }

  // Sends the queued progress lines one at a time until the queue is closed and empty or the link ended.
  void forward() {
    for (;;) {
      json::Value value;
      {
        std::unique_lock lock(progress_lock_);
        // Closing doesn't cut the queue short: the wait ends with an empty queue only once it is
        // closed, so remaining lines are taken first.
        queue_ready_.wait(lock, [&] { return !queue_.empty() || queue_closed_; });
        if (queue_.empty()) return;
        value = std::move(queue_.front());
        queue_.pop_front();
        // Marks the line that has left the queue but is not yet sent; without it `stop_forwarder`
        // would take an empty queue for finished work.
        sending_ = true;
      }
      if (ended()) return;
      try {
        // Made without `progress_lock_`, so `progress` can keep queueing while the browser
        // answers.
        call("progress", value, 5s);
      } catch (const std::exception&) {
        // A progress line that fails is dropped.
      }
      std::lock_guard lock(progress_lock_);
      sending_ = false;
    }
  }

  // Ends the forwarder: with `send_rest` it first sends what is queued, for at most 5 s; past that, and without
  // it, the lines still queued are dropped.
  void stop_forwarder(bool send_rest) {
    std::unique_lock lock(progress_lock_);
    queue_closed_ = true;
    if (!send_rest) queue_.clear();
    queue_ready_.notify_one();
    // Taken out under the lock, so a second stop, as when the destructor follows `detach`, finds
    // no thread and returns.
    std::thread forwarder = std::move(forwarder_);
    if (!forwarder.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!queue_.empty() || sending_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        queue_.clear();
        break;
      }
      // The forwarder needs this lock to take a line and to clear `sending_`, so it is released
      // between looks.
      lock.unlock();
      std::this_thread::sleep_for(10ms);
      lock.lock();
    }
    // Joining with the lock held would deadlock, because the forwarder takes it once more before
    // it can return.
    lock.unlock();
    forwarder.join();
  }

  std::unique_ptr<Session> session_;
  std::unique_ptr<Holdings> holdings_;
  std::string nonce_;
  bool debug_;  // a line on standard error for each call
  std::atomic<std::uint64_t> calls_{1};
  // Guards `ended_`, which the forwarder and the callers' threads both use; mutable because
  // `ended()` is const.
  mutable std::mutex ended_lock_;
  std::optional<std::string> ended_;
  // Guards the queue, its two flags and the `forwarder_` handle.
  std::mutex progress_lock_;
  std::condition_variable queue_ready_;
  std::deque<json::Value> queue_;
  bool queue_closed_ = false;
  bool sending_ = false;
  std::thread forwarder_;
};

std::string words_joined(std::string_view text) {
  std::string out;
  for (const auto word : tr_core::unicode::words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

std::string detached_reason(std::string_view code) {
  // Splits at the first "; " only. The part before it holds no further separator, so the recursion
  // goes one level deep, and any later "; " stays in the bracketed detail.
  if (auto at = code.find("; "); at != std::string_view::npos) {
    return fmt::format("{} [{}]", detached_reason(code.substr(0, at)), code.substr(at + 2));
  }
  static const std::pair<std::string_view, std::string_view> kReasons[] = {
      {"closed", "the run is no longer active in the browser"},
      {"not_running", "the run is no longer active in the browser"},
      {"link_lost", "link lost (the browser's connection to this computer dropped)"},
      {"tab_closed", "tab closed (the test tab was closed)"},
      {"target_closed", "target closed (Chrome detached the debugger; did the page crash?)"},
      {"forbidden_url",
       "forbidden url (the tab went to a page the extension can't test; only http, https, file and about:blank)"},
      {"stopped_by_user", "stopped by user (Stop in the Tallowreach extension)"},
      {"canceled_by_user", "canceled by user (Cancel on Chrome's debugging bar)"},
  };
  for (const auto& [key, text] : kReasons) {
    if (key == code) return std::string(text);
  }
  // An unknown code is shown as it came: "foo" gives "detached (foo)".
  return fmt::format("detached ({})", code);
}

std::string browser_code(const std::optional<std::string>& code, const tr_core::Environment& env) {
  // A given code wins even when it is blank; the environment is read only when none was given.
  const std::optional<std::string> given = code ? code : env.browser_code;
  const std::string trimmed = given ? std::string(tr_core::text::trim_unicode(*given)) : std::string();
  if (trimmed.empty()) {
    tr_core::fail(
        "which browser? In that Chrome, install the Tallowreach Browser Link extension, click its icon, copy the "
        "connection code, and pass it with --browser <code> (or set TALLOWREACH_BROWSER_CODE)");
  }
  (void)LinkCode::decode(trimmed);
  // The decoding above serves only to raise its errors; the trimmed text is returned and `connect`
  // decodes it again.
  return trimmed;
}

std::string new_nonce() {
  std::array<unsigned char, 32> bytes{};
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) tr_core::fail("the random generator is not available");
  randombytes_buf(bytes.data(), bytes.size());
  return tr_core::base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string run_label(std::string_view label) {
  std::string words = words_joined(label);
  if (words.empty()) return "Tallowreach test";
  if (tr_core::unicode::char_count(words) <= 200) return words;
  // Counts characters, not bytes: 200 are kept whole, while 201 become the first 199 and an
  // ellipsis, 200 again.
  return std::string(tr_core::unicode::first_chars(words, 199)) + "\u2026";
}

OpenLink connect(std::chrono::seconds allow, std::string_view label, const std::optional<std::string>& given,
                 const tr_core::Environment& env) {
  const std::string code = browser_code(given, env);
  const auto relay_url = Relay::of_code(code);
  auto holdings = std::make_unique<Holdings>();
  bool relay_here = false;
  if (relay_url) {
    if (auto address = local_relay::addr(*relay_url)) {
      // Stays true even when `start` gives no relay and the runtime is dropped, since it only
      // picks the wording of the failure below.
      relay_here = true;
      auto& runtime = holdings->runtime.emplace();
      holdings->relay = local_relay::start(runtime.io(), *address);
      if (!holdings->relay) holdings->runtime.reset();
    }
  }
  const LinkCode decoded = LinkCode::decode(code);
  // Declared after `holdings`, so when a later step throws, the session is destroyed before the
  // endpoint it uses.
  std::unique_ptr<Session> session;
  std::string name = decoded.name;
  try {
    tr_net::EndpointOptions options{.key = tr_net::SecretKey::generate()};
    if (relay_url) {
      options.relays.mode = tr_net::RelayMode::own;
      options.relays.urls = Relays{{*relay_url}}.map();
    } else {
      options.relays.mode = tr_net::RelayMode::peers;
    }
    try {
      holdings->endpoint = tr_net::Endpoint::bind(options);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap("starting the secure link", e);
    }
    // Counted from after the bind. Rounding up keeps the few microseconds already gone from
    // costing a millisecond: 29.9996 s becomes 30000 ms.
    const auto deadline = std::chrono::steady_clock::now() + kReachLimit;
    session =
        Session::connect(*holdings->endpoint, decoded.addr,
                         std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    const json::Value hello =
        session->request("hello", {{"client", "Tallowreach"}, {"token", decoded.token}}, kReachLimit);
    if (hello.is_object() && hello.contains("name") && hello["name"].is_string())
      name = hello["name"].get<std::string>();
  } catch (const std::exception& e) {
    // Only a chain that mentions "timed out" gets the friendlier text; a refused token or a bad
    // relay URL passes through unchanged.
    if (chain_of(e).find("timed out") == std::string::npos) throw;
    if (relay_here) {
      tr_core::fail("couldn't reach the browser in {} s: is that Chrome open, with Browser Link on \"This computer\"?",
                    kReachLimit.count());
    }
    tr_core::fail("couldn't reach the browser in {} s: is that Chrome open and online?", kReachLimit.count());
  }
  const std::string nonce = new_nonce();
  const std::string run = run_label(label);
  std::cerr << fmt::format(
                   "Waiting for {}: the person there clicks Allow on the Tallowreach page that opened "
                   "(\"{}\")\u2026\n",
                   name, run)
            << std::flush;
  json::Value answer;
  try {
    answer = session->request("test_start", {{"from", "Tallowreach"}, {"nonce", nonce}, {"run", run}}, allow);
  } catch (const tr_core::Error& e) {
    if (e.message().find("did not answer in time") == std::string::npos) throw;
    tr_core::fail("nobody clicked Allow in {} within {} s, so the test didn't run", name, allow.count());
  }
  // Gives null for a missing key or an answer that is not an object, so the checks below reject
  // such answers without a lookup error.
  const auto member = [&](const char* key) {
    return answer.is_object() && answer.contains(key) ? answer[key] : json::Value();
  };
  const json::Value version = member("version");
  // Checked before the type, so even a denial must belong to this run. The unsigned test comes
  // before the conversion, so "1", 1.0 and -1 are refused.
  if (member("nonce") != json::Value(nonce) || !version.is_number_unsigned() || version.get<std::uint64_t>() != 1) {
    tr_core::fail("the browser answered with the wrong run (nonce or version); is its extension up to date?");
  }
  const json::Value type = member("type");
  if (type == "denied") {
    if (member("why") == "page_closed") {
      tr_core::fail("the person at {} closed the Allow page without answering, so the test didn't run", name);
    }
    tr_core::fail("the person at {} denied the test run", name);
  }
  if (type != "hello") tr_core::fail("the browser sent {} instead of hello", json::describe(type));
  const json::Value tab = member("tab");
  const json::Value url = member("url");
  OpenLink out;
  // An unsigned id above INT64_MAX, such as 9223372036854775808, would turn negative in the
  // conversion, so it counts as no id, like a string or a fraction.
  out.tab = tab.is_number_integer() && !(tab.is_number_unsigned() && tab.get<std::uint64_t>() > INT64_MAX)
                ? tab.get<std::int64_t>()
                : 0;
  out.url = url.is_string() ? url.get<std::string>() : "";
  out.name = name;
  // From here the link owns the session, the endpoint and any relay started above; they last until
  // its last share is let go.
  out.link = std::make_shared<Link>(std::move(holdings), std::move(session), nonce, env.remote_debug.has_value());
  return out;
}

}  // namespace tr_web
