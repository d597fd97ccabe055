// The shared browser's screen recorder on a local animated page: the frames per
// second it keeps up over 30 seconds (the target is 10) beside a bare loop of the
// same screenshots, and the conversion of that 30-second movie to MP4 beside
// ffmpeg encoding the same JPEGs read as an image sequence with the same output
// options. A plain program that prints a table.
//
//   browser_record_bench [SECONDS]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tr_browser/browser.hpp"
#include "tr_browser/driver.hpp"
#include "tr_browser/movie.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/config.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace browse = tr_browser::browse;
using Clock = std::chrono::steady_clock;

// A page that changes on every animation frame, as a page in use does.
constexpr const char* kAnimated = R"HTML(<!doctype html><title>moving</title>
<style>body{margin:0;font:48px sans-serif} #box{position:absolute;width:200px;height:200px;background:#c33}</style>
<div id="box"></div><p id="n" style="position:absolute;left:40px;top:600px"></p>
<script>
let n = 0;
function step(t) {
  const box = document.getElementById('box');
  box.style.left = (540 + 400 * Math.sin(t / 700)) + 'px';
  box.style.top = (300 + 200 * Math.cos(t / 500)) + 'px';
  document.body.style.background = 'hsl(' + (t / 20 % 360) + ',60%,80%)';
  document.getElementById('n').textContent = 'frame ' + (++n) + ' at ' + Math.round(t) + ' ms';
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script>)HTML";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy, so sorting leaves the caller's run order alone. The list must not be empty.
// With three times, such as 90, 70 and 80, index 3 / 2 = 1 of the sorted list gives 80; an even
// count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What ffprobe measured in one movie: the video frames it read and the container's length in
// seconds.
struct Probe {
  int frames = 0;
  double seconds = 0;
};

// Counts frames by reading the whole first video stream (-count_frames) instead of relying on a
// count stored in the header. ffprobe writes both numbers as JSON strings, hence stoi and stod,
// which throw if the text is not a number.
Probe probe(const fs::path& movie) {
  const auto r =
      tr_test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=nb_read_frames:format=duration", "-of", "json", movie.string()});
  if (r.status != 0) throw std::runtime_error("ffprobe: " + r.err);
  const auto info = tr_core::json::parse(r.out);
  return {std::stoi(info["streams"][0]["nb_read_frames"].get<std::string>()),
          std::stod(info["format"]["duration"].get<std::string>())};
}

// Turns a failed command into an exception carrying its stderr, so main's single catch handles it.
void must(const tr_test::RunResult& r, const char* what) {
  if (r.status != 0) throw std::runtime_error(std::string(what) + ": " + r.err);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 30;
  tr_test::TempDir home;
  httplib::Server site;
  site.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kAnimated, "text/html"); });
  // Binding before the thread starts makes the port known here, ready for the page's address.
  const int port = site.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until the server is stopped, so it needs its own thread.
  std::thread serving([&] { site.listen_after_bind(); });
  while (!site.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Failures set this instead of returning early: the server thread must be joined on every path,
  // since destroying a joinable std::thread ends the process.
  int status = 0;
  try {
    // No converter, so the recording stays the QuickTime movie that both encoders then take.
    const browse::Place place{home.path(),
                              tr_browser::driver::Place::resolve(home.path(), tr_core::Environment::from_process()),
                              browse::Converter{"/nonexistent/ffmpeg", std::chrono::seconds(600)}};
    browse::Browser browser =
        browse::Browser::launch(place, tr_core::config::TestConfig{}, fmt::format("http://127.0.0.1:{}/", port));

    // The ceiling: screenshots as fast as the browser gives them, for 5 seconds.
    int bare = 0;
    const auto loop = Clock::now();
    while (ms_since(loop) < 5000) {
      browser.session->cdp("Page.captureScreenshot", tr_core::json::Value{{"format", "jpeg"}, {"quality", 80}});
      ++bare;
    }
    // The last screenshot can finish after the 5 seconds, so the count is divided by the time
    // really spent: 60 shots in 5,100 ms are 11.76 per second, not 12.
    const double bare_fps = bare / (ms_since(loop) / 1000.0);

    // Starts only after the bare loop has ended, so the two measurements do not compete for the
    // browser.
    browser.start_recording();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto recorded = browser.stop_recording();
    browse::Browser::close(std::move(browser));
    if (!recorded || recorded->extension() != ".mov") throw std::runtime_error("the recorder left no movie");
    const Probe mov = probe(*recorded);

    // The same JPEGs as an image sequence (the movie's samples copied out unchanged).
    const fs::path jpegs = home.path() / "jpegs";
    fs::create_directories(jpegs);
    must(tr_test::run({"/usr/bin/ffmpeg", "-loglevel", "error", "-i", recorded->string(), "-c:v", "copy", "-f",
                       "image2", (jpegs / "f%05d.jpg").string()}),
         "extracting frames");
    // The average rate over the movie, given to ffmpeg as the input rate so its MP4 lasts about as
    // long: 300 frames over 30 s give 10.000.
    const double rate = mov.frames / mov.seconds;

    tr_test::RunOptions long_run;
    long_run.timeout_secs = 600;
    std::vector<double> ours;
    std::vector<double> theirs;
    Probe mp4;
    for (int run = 0; run < 3; ++run) {
      // Each run converts a fresh copy, made before the clock starts, so copying is not timed and
      // the recording itself stays out of the conversion.
      const fs::path copy = home.path() / fmt::format("run{}.mov", run);
      fs::copy_file(*recorded, copy);
      const auto t0 = Clock::now();
      const fs::path out = browse::to_mp4(copy, browse::Converter{});
      ours.push_back(ms_since(t0));
      if (out.extension() != ".mp4") throw std::runtime_error("the conversion left no MP4");
      // Probed after the time is taken. Each run overwrites this, so the table shows the last
      // run's MP4.
      mp4 = probe(out);

      const fs::path plain = home.path() / fmt::format("plain{}.mp4", run);
      const auto t1 = Clock::now();
      // yuv420p with libx264 needs even sides, so the scale filter rounds each down: 801x601
      // becomes 800x600.
      must(tr_test::run({"/usr/bin/ffmpeg", "-y", "-loglevel", "error", "-framerate", fmt::format("{:.3f}", rate), "-f",
                         "image2", "-i", (jpegs / "f%05d.jpg").string(), "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", plain.string()},
                        long_run),
           "ffmpeg image2");
      theirs.push_back(ms_since(t1));
    }

    // Printed only once every step has succeeded, so a failed run leaves no partial table.
    std::printf("| %-58s | %12s | %12s |\n", "measure", "recorder", "baseline");
    std::printf("|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str());
    std::printf("| %-58s | %12.2f | %12.2f |\n",
                fmt::format("frames per second, {} s (baseline: bare screenshot loop)", seconds).c_str(),
                mov.frames / mov.seconds, bare_fps);
    std::printf("| %-58s | %12d | %12s |\n", "frames in the movie", mov.frames, "");
    std::printf("| %-58s | %12.0f | %12.0f |\n", "MP4 conversion ms, median of 3 (baseline: ffmpeg image2)",
                median(ours), median(theirs));
    std::printf("| %-58s | %12.3f | %12s |\n", "MP4 length, s", mp4.seconds, "");
    std::printf("| %-58s | %12d | %12s |\n", "MP4 frames", mp4.frames, "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "browser_record_bench: %s\n", e.what());
    status = 1;
  }
  // Must come before the join: stopping makes listen_after_bind return, and without it the join
  // would wait forever.
  site.stop();
  serving.join();
  return status;
}
