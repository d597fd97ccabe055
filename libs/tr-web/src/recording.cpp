// Recording a remote tab.
#include "tr_web/recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "tr_browser/captures.hpp"
#include "tr_browser/movie.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"

namespace tr_web {

namespace {

namespace browse = tr_browser::browse;
namespace movie = tr_browser::movie;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A background thread asks a linked tab for JPEG screenshots at a steady interval and adds them to
// a movie file until a stop, the time limit or the end of the link. Starting fills the shared
// state before it launches the thread. Stopping sets a flag, wakes and joins the thread, and only
// then reads what it left, either a saved movie or an exception. Dropping the recording goes
// through the same stop if the thread is still to be joined.
constexpr auto kLongest = 1800s;

}  // namespace

struct Recording::State {
  std::shared_ptr<tr_browser::tab_link::ExtLink> link;
  std::filesystem::path captures;
  std::string stamp;
  std::chrono::milliseconds interval{200};
  Clock::time_point started;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread recorder;
  // What the recorder leaves: the saved movie, or why there is none.
  std::optional<Saved> saved;
  std::exception_ptr failed;

  void record();
  // Sleeps until the given time or a stop, whichever comes first. The predicate also catches a
  // stop set before the wait began.
  bool stop_requested(Clock::time_point until) {
    std::unique_lock l(lock);
    return wake.wait_until(l, until, [&] { return stopping; });
  }
};

void Recording::State::record() {
  std::optional<movie::MovieWriter> writer;
  std::pair<std::uint16_t, std::uint16_t> size{0, 0};
  const auto ms_since_start = [&] {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  };
  try {
    // If the first capture at 200 ms intervals ends at 650 ms, tick moves from 200 to 600; that is
    // already past, so the next capture starts at once and later ticks stay on the grid.
    for (auto tick = started;; tick += interval) {
      // Ticks missed while a capture took long are skipped.
      while (tick + interval < Clock::now()) tick += interval;
      if (stop_requested(tick)) break;
      if (Clock::now() - started > kLongest || link->ended()) break;
      // Taken before the call, so a slow capture does not shift its frame's time.
      const std::uint32_t at = ms_since_start();
      tr_core::json::Value shot;
      try {
        shot = link->call(
            "cdp", {{"method", "Page.captureScreenshot"}, {"params", {{"format", "jpeg"}, {"quality", 70}}}}, 30s);
      } catch (const std::exception&) {
        continue;  // no frame for this tick
      }
      const auto data = shot.is_object() && shot.contains("data") && shot["data"].is_string()
                            ? tr_core::base64::decode(shot["data"].get<std::string>())
                            : std::nullopt;
      if (!data) continue;
      const auto picture = browse::jpeg_size(*data).value_or(std::pair<std::uint16_t, std::uint16_t>{1280, 800});
      // The file is created with the first usable frame, so a tab that sends none leaves no movie
      // behind.
      if (!writer) {
        const auto path = browse::write_new_private(captures, fmt::format("Recording {}", stamp), ".mov", "");
        writer.emplace(movie::MovieWriter::create(path, picture.first, picture.second));
        size = picture;
      } else if (picture != size) {
        continue;
      }
      try {
        writer->frame(*data, at);
      } catch (const std::exception&) {
        break;  // the movie is full: it ends with the frames so far
      }
    }
    if (!writer) tr_core::fail("nothing was recorded (the tab sent no frames)");
    // Read before finish(), which consumes the writer.
    const std::uint64_t frames = writer->frames();
    const auto mov = std::move(*writer).finish(ms_since_start());
    const auto video = browse::to_mp4(mov);
    std::lock_guard l(lock);
    // The zero is a placeholder for the seconds, which stop() fills in.
    saved = Saved{video, frames, 0};
  } catch (...) {
    std::lock_guard l(lock);
    failed = std::current_exception();
  }
}

std::shared_ptr<Recording> Recording::start(std::shared_ptr<tr_browser::tab_link::ExtLink> link,
                                            std::filesystem::path captures, std::uint32_t fps) {
  auto state = std::make_shared<State>();
  state->link = std::move(link);
  state->captures = std::move(captures);
  state->stamp = browse::stamp();
  // The clamp keeps the divisor from being zero: 0 fps gives 1000 ms, 5 gives 200 ms and 30 gives
  // 100 ms.
  state->interval = std::chrono::milliseconds(1000 / std::clamp<std::uint32_t>(fps, 1, 10));
  state->started = Clock::now();
  // The thread borrows the state by raw pointer, so it must be joined before the recording lets go
  // of it.
  state->recorder = std::thread([s = state.get()] { s->record(); });
  return std::shared_ptr<Recording>(new Recording(std::move(state)));
}

Recording::Saved Recording::stop() {
  // Measured before the join, so the last capture and the conversion do not count.
  const double seconds = std::chrono::duration<double>(Clock::now() - state_->started).count();
  {
    std::lock_guard l(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->recorder.joinable()) state_->recorder.join();
  if (state_->failed) std::rethrow_exception(state_->failed);
  if (!state_->saved) tr_core::fail("the recording stopped");
  Saved out = *state_->saved;
  out.seconds = seconds;
  return out;
}

// Destroying a thread that is still joinable would terminate the process.
Recording::~Recording() {
  try {
    if (state_->recorder.joinable()) (void)stop();
  } catch (const std::exception&) {
    // Nobody takes the result of a recording that was let go.
  }
}

}  // namespace tr_web
