// The secure link's requests, answers and reader.
#include "tr_web/secure_link.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tr_core/base/error.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"

namespace tr_web {

namespace json = tr_core::json;
using Clock = std::chrono::steady_clock;

// Sends JSON requests to a browser over one stream and matches the answers to them by id. A
// request stores a promise under a new id, writes its frame and waits, while the reader thread
// takes frames off the stream and completes the promise that each id names. When reading ends, the
// requests still waiting fail with the reason. One lock guards the map of promises and another
// keeps frames whole when several threads write; neither is held while a caller waits for its
// answer.
struct Session::State {
  State(tr_net::Connection c, tr_net::Stream s) : connection(std::move(c)), stream(std::move(s)) {}

  tr_net::Connection connection;
  tr_net::Stream stream;  // read by the reader only, written under `send`
  std::mutex send;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex pending_lock;
  std::map<std::uint64_t, std::promise<json::Value>> pending;
  std::atomic<bool> closed{false};
  std::thread reader;

  void run();
  // The answer's result for a frame that names a waiting request.
  void answer(const json::Value& frame);
  void end(const std::string& reason);
};

namespace {

constexpr std::chrono::seconds kDefaultLimit{90};
constexpr std::size_t kMaxNesting = 128;

// Accepts only whole numbers from zero up: 7 passes, while "7", 7.0 and -7 give nothing.
std::optional<std::uint64_t> id_of(const json::Value& frame) {
  auto it = frame.find("id");
  if (it == frame.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

void Session::State::answer(const json::Value& frame) {
  const auto id = id_of(frame);
  if (!id) return;
  std::promise<json::Value> slot;
  {
    // The promise is taken out under the lock and completed after it. An id that nobody waits for,
    // such as that of a late answer, is dropped here.
    std::lock_guard lock(pending_lock);
    auto it = pending.find(*id);
    if (it == pending.end()) return;
    slot = std::move(it->second);
    pending.erase(it);
  }
  auto ok = frame.find("ok");
  // Only a literal true is success; a missing ok, 1 or "true" is treated as a refusal.
  if (ok != frame.end() && ok->is_boolean() && ok->get<bool>()) {
    auto value = frame.find("value");
    // Success without a value gives the caller a JSON null.
    slot.set_value(value == frame.end() ? json::Value() : *value);
    return;
  }
  auto error = frame.find("error");
  const std::string message =
      error != frame.end() && error->is_string() ? error->get<std::string>() : "the browser refused the request";
  slot.set_exception(std::make_exception_ptr(tr_core::Error(message)));
}

void Session::State::end(const std::string& reason) {
  // Marked closed first, so that a request failed here already finds the session closed.
  closed.store(true);
  std::lock_guard lock(pending_lock);
  for (auto& [id, slot] : pending) slot.set_exception(std::make_exception_ptr(tr_core::Error(reason)));
  pending.clear();
}

// Runs on the reader thread. Whichever way the loop ends, end() must follow, or the waiting
// requests would sit until their own limits ran out.
void Session::State::run() {
  tr_sync::TransportStream in(stream, std::nullopt);
  std::string reason = "the browser closed the connection";
  try {
    while (auto body = tr_sync::read_json_frame_body(in)) {
      const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
      auto frame = tr_sync::tree_fits(text) ? json::try_parse(text, kMaxNesting) : std::nullopt;
      // Frames that do not read, or would read into a tree far larger than they are, are skipped; events answer
      // nothing.
      if (!frame || !frame->is_object() || frame->contains("event")) continue;
      answer(*frame);
    }
  } catch (const tr_core::Error& e) {
    reason = e.chain(": ");
  } catch (const std::exception& e) {
    reason = std::string("connection lost: ") + e.what();
  }
  end(reason);
}

Session::Session(tr_net::Connection connection, tr_net::Stream stream)
    : state_(std::make_shared<State>(std::move(connection), std::move(stream))) {
  state_->reader = std::thread([state = state_.get()] { state->run(); });
}

Session::~Session() {
  // The close comes before the join because the reader may be blocked in a read that has no other
  // reason to return.
  state_->connection.close(0, "");
  if (state_->reader.joinable()) state_->reader.join();
}

std::unique_ptr<Session> Session::start(tr_net::Connection connection, tr_net::Stream stream) {
  return std::unique_ptr<Session>(new Session(std::move(connection), std::move(stream)));
}

// The limit covers opening the stream only, not the dial before it.
std::unique_ptr<Session> Session::connect(tr_net::Endpoint& endpoint, const tr_net::EndpointAddr& addr,
                                          tr_net::Timeout open_limit) {
  tr_net::Connection connection = endpoint.dial(addr, kBrowserAlpn);
  std::optional<tr_net::Stream> stream;
  try {
    stream.emplace(connection.open_bi(open_limit));
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("opening the stream", e);
  }
  return start(std::move(connection), std::move(*stream));
}

json::Value Session::request(std::string_view name, const json::Value& args,
                             std::optional<std::chrono::milliseconds> limit) {
  State& s = *state_;
  const std::uint64_t id = s.next_id.fetch_add(1);
  std::future<json::Value> answer;
  {
    // Registered before the frame is written, since the answer may arrive before the write
    // returns.
    std::lock_guard lock(s.pending_lock);
    answer = s.pending[id].get_future();
  }
  const json::Value frame = {{"args", args}, {"id", id}, {"name", std::string(name)}};
  try {
    std::lock_guard lock(s.send);
    tr_sync::TransportStream out(s.stream, std::nullopt);
    tr_sync::write_json_frame(out, frame);
  } catch (const std::exception& e) {
    // No answer is expected for a frame that failed to go out, so its entry must not stay in the
    // map.
    std::lock_guard lock(s.pending_lock);
    s.pending.erase(id);
    throw tr_core::Error::wrap("the browser is not reachable", e);
  }
  const std::chrono::milliseconds wait = limit.value_or(kDefaultLimit);
  // Comparing the wait with the time left on the clock avoids computing a sum that could overflow.
  const auto now = Clock::now();
  // A limit past the clock's end means no deadline.
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    answer.wait();
  } else if (answer.wait_until(now + wait) != std::future_status::ready) {
    // With the entry gone, an answer that comes later finds no promise and is ignored.
    std::lock_guard lock(s.pending_lock);
    s.pending.erase(id);
    tr_core::fail("the browser did not answer in time");
  }
  // get() returns the value or rethrows the error that answer() or end() stored. A future_error
  // means that the promise went away without either.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    tr_core::fail("the connection to the browser ended");
  }
}

// Both signs are needed, because the connection can be closed while the reader has yet to notice.
bool Session::is_closed() const { return state_->closed.load() || state_->connection.close_reason().has_value(); }

}  // namespace tr_web
