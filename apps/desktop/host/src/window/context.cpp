/*
 * Puts together the application's context: the parsed package version, an icon computed at compile
 * time, the page's policy text and the settings taken from the configuration. build_context does
 * the work and may throw. build_context_on_thread runs it on a thread with a larger stack and
 * waits for it, so the two share plain pointers without a lock. to_shell_window then lends the
 * finished context's strings to the window shell.
 */
#include "window/context.hpp"

#include <pthread.h>

#include <charconv>
#include <iostream>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/version.hpp"

namespace tr_desktop_lib {

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// A candle on a dark rounded square: wax body, wick, and an amber flame.
constexpr Rgba pixel(int x, int y) {
  constexpr Rgba clear{0, 0, 0, 0};
  constexpr Rgba back{0x1f, 0x24, 0x30, 0xff};
  constexpr Rgba wax{0xf2, 0xe8, 0xd5, 0xff};
  constexpr Rgba wick{0x3a, 0x32, 0x2a, 0xff};
  constexpr Rgba flame{0xf5, 0xa6, 0x23, 0xff};
  constexpr Rgba core{0xff, 0xe0, 0x8a, 0xff};
  // Rounded corners of radius 6 (distances doubled to stay in whole numbers).
  constexpr int r = 6;
  // Clamps to the nearest point in 6..25, so the distance is zero along the straight edges on that
  // axis and only corners can be cut. At (0, 0) both doubled distances are -12, and 288 > 144 is
  // clear; at (2, 2) they are -8, and 128 is kept.
  int cx = x < r ? r : (x > 31 - r ? 31 - r : x);
  int cy = y < r ? r : (y > 31 - r ? 31 - r : y);
  int dx = 2 * (x - cx), dy = 2 * (y - cy);
  if (dx * dx + dy * dy > 4 * r * r) return clear;
  if (x >= 12 && x <= 19 && y >= 16 && y <= 27) return wax;
  // Must come before the flame, which also covers these two columns in row 13 and would hide the
  // top of the wick.
  if (x >= 15 && x <= 16 && y >= 13 && y <= 15) return wick;
  // The flame: an ellipse centred at (15.5, 9), 3.5 wide and 5 high.
  int fx = 2 * x + 1 - 32, fy = 2 * (y - 9);
  // The ellipse (fx/7)² + (fy/10)² <= 1 multiplied by 4900 to stay in whole numbers. The bright
  // core has the same shape at 4/7 of the size: (15, 9) gives 100 and is core, (15, 5) gives 3236
  // and is flame.
  if (fx * fx * 100 + fy * fy * 49 <= 4900) return fx * fx * 100 + fy * fy * 49 <= 1600 ? core : flame;
  return back;
}

constexpr Icon draw_icon() {
  Icon icon{};
  for (int y = 0; y < Icon::kSize; ++y)
    for (int x = 0; x < Icon::kSize; ++x) {
      Rgba p = pixel(x, y);
      // Four bytes per pixel, row by row: x = 1, y = 2 starts at (2 * 32 + 1) * 4 = 260.
      const std::size_t at = (static_cast<std::size_t>(y) * Icon::kSize + static_cast<std::size_t>(x)) * 4;
      icon.rgba[at] = p.r;
      icon.rgba[at + 1] = p.g;
      icon.rgba[at + 2] = p.b;
      icon.rgba[at + 3] = p.a;
    }
  return icon;
}

constexpr Icon kIcon = draw_icon();

bool number(std::string_view text, unsigned& out) {
  // "0" is a number but "01" is not. from_chars takes no sign for an unsigned type and reports
  // overflow, and the end test below refuses leftovers such as "3x".
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Borrowed pointers to the starting function's arguments and local result; they stay valid because
// it joins the thread before returning.
struct Job {
  const tr_core::config::TelemetryConfig* telemetry;
  const tr_core::config::UpdaterConfig* updater;
  std::optional<Context>* out;
};

void* build(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // An exception that left a thread's start function would end the program. The result is filled
  // only after build_context returns, so a failure leaves it empty.
  try {
    job->out->emplace(build_context(*job->telemetry, *job->updater));
  } catch (const std::exception& e) {
    std::cerr << "the generated context failed during creation: " << e.what() << "\n";
  }
  return nullptr;
}

}  // namespace

SemanticVersion SemanticVersion::parse(const std::string& text) {
  SemanticVersion v;
  std::string_view rest = text;
  // The build part is cut off first, so that a dash inside it is not taken for the start of the
  // pre-release: "1.2.3-rc.1+b-7" splits into "1.2.3", "rc.1" and "b-7".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  auto dot1 = rest.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  bool ok = dot2 != std::string_view::npos && number(rest.substr(0, dot1), v.major) &&
            number(rest.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) && number(rest.substr(dot2 + 1), v.patch);
  if (!ok || (text.find('-') != std::string::npos && v.pre_release.empty()) ||
      (text.find('+') != std::string::npos && v.build.empty()))
    throw tr_core::Error(fmt::format("`{}` is not a semantic version", text));
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

const Icon& default_window_icon() { return kIcon; }

std::string content_security_policy(const std::optional<std::string>& telemetry_origin) {
  std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
      "http://ipc.localhost";
  // The origin joins connect-src only because that directive ends the text; a directive added
  // after it would take the origin instead.
  if (telemetry_origin) policy += " " + *telemetry_origin;
  return policy;
}

Context build_context(const tr_core::config::TelemetryConfig& telemetry,
                      const tr_core::config::UpdaterConfig& updater) {
  Context c;
  c.package.version = SemanticVersion::parse(tr_core::kVersion);
  c.version = c.package.version.to_string();
  c.default_window_icon = kIcon;
  c.csp = content_security_policy(telemetry.endpoint);
  c.telemetry = telemetry;
  // An endpoint or a key alone leaves the updater unset.
  if (updater.endpoint && updater.pubkey) c.updater = UpdaterSettings{{*updater.endpoint}, *updater.pubkey};
  return c;
}

std::optional<Context> build_context_on_thread(const tr_core::config::TelemetryConfig& telemetry,
                                               const tr_core::config::UpdaterConfig& updater) {
  std::optional<Context> out;
  Job job{&telemetry, &updater, &out};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build, &job);
  // The attributes matter only while the thread is created, so they are released on both paths.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return std::nullopt;
  }
  // Must finish before job and out leave scope, as the thread uses both; it also makes the
  // thread's result visible here.
  pthread_join(thread, nullptr);
  return out;
}

TrWindowConfig to_shell_window(const Context& context) {
  const WindowConfig& w = context.window;
  // The values are matched by position, so their order must follow the struct's fields. The
  // context must outlive the result, with its strings unchanged.
  return TrWindowConfig{w.label.c_str(), w.title.c_str(), w.url.c_str(), w.width,
                        w.height,        w.min_width,     w.min_height,  context.csp.c_str()};
}

}  // namespace tr_desktop_lib
