// The screen-recording task: JPEG screenshots on a 100 ms grid into a movie,
// then the conversion to MP4.

#include <optional>

#include "tr_browser/browser.hpp"
#include "tr_browser/movie.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"

namespace fs = std::filesystem;

namespace tr_browser::browse {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFramePeriod{100};
constexpr std::chrono::minutes kLongest{30};
constexpr std::uint16_t kUnknownWidth = 1280;
constexpr std::uint16_t kUnknownHeight = 800;

std::uint32_t millis_since(Clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(ms, 0));
}

}  // namespace

// The task keeps its own share of the session for as long as it runs.
fs::path record_frames(
    const fs::path& mov, Clock::time_point started,
    std::shared_ptr<const webdriver::Session> session,  // NOLINT(performance-unnecessary-value-param)
    std::future<void> stop, const Converter& converter) {
  std::optional<movie::MovieWriter> writer;
  std::pair<std::uint16_t, std::uint16_t> size{0, 0};
  const Clock::time_point grid = Clock::now();
  Clock::time_point tick = grid;
  for (;;) {
    // A broken promise counts as a stop too.
    if (stop.wait_until(tick) == std::future_status::ready) break;
    const Clock::time_point now = Clock::now();
    // The next tick falls on the grid after now: ticks missed by a slow capture are skipped.
    tick = grid + (((now - grid) / kFramePeriod) + 1) * kFramePeriod;
    if (now - started > kLongest) break;
    const std::uint32_t at = millis_since(started);
    std::optional<std::string> jpeg;
    try {
      const tr_core::json::Value shot = session->cdp("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}});
      const auto data = shot.is_object() ? shot.find("data") : shot.end();
      jpeg = tr_core::base64::decode(
          shot.is_object() && data != shot.end() && data->is_string() ? data->get<std::string>() : std::string());
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a frame that cannot be taken is skipped
    }
    if (!jpeg || jpeg->empty()) continue;
    const auto measured = jpeg_size(*jpeg).value_or(std::pair{kUnknownWidth, kUnknownHeight});
    if (!writer) {
      writer = movie::MovieWriter::create(mov, measured.first, measured.second);
      size = measured;
    } else if (measured != size) {
      continue;  // the page was resized
    }
    try {
      writer->frame(*jpeg, at);
    } catch (const std::exception&) {
      break;  // too large or unwritable: the movie ends with the frames it has
    }
  }
  if (!writer) tr_core::fail("nothing was recorded");
  const fs::path finished = std::move(*writer).finish(millis_since(started));
  return to_mp4(finished, converter);
}

}  // namespace tr_browser::browse
