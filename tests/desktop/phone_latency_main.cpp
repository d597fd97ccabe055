// Times terminal output from the shell that prints it to a paired phone, beside the desktop's own page.
//
//   phone_latency [samples]     200 when not given
//
// It starts the built desktop in a user setup of its own, pairs a phone with it (phone_link.hpp) and makes a shell
// tab through the test bridge. Each sample types a command that prints a marker with the shell's clock reading; the
// phone polls "pty_screen" over the session protocol as fast as the desktop answers, while the bridge's event stream
// carries the tab's "pty" events. The latency of each is from the shell's reading to the marker's arrival. It starts
// itself again on a virtual display with a private session bus; the exit status is 0 when every sample came both
// ways.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "phone_link.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

using namespace tr_desktop_test;
using Wall = std::chrono::system_clock;

// The time the shell wrote after the marker, when the text shows the whole line.
std::optional<Wall::time_point> stamp_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + marker.size();
  std::size_t end = from;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end - from != 19) return std::nullopt;
  const auto ns = std::chrono::nanoseconds(std::strtoll(text.substr(from, end - from).c_str(), nullptr, 10));
  return Wall::time_point(std::chrono::duration_cast<Wall::duration>(ns));
}

double ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The nearest-rank percentile.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

bool setup_failed() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

}  // namespace

int main(int argc, char** argv) {
  const long samples = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  if (samples <= 0 || argc > 2) {
    std::cerr << "usage: phone_latency [samples]\n";
    return 2;
  }

  UserSetup u;
  Tabs t(u.home, loopback_only(u));
  if (setup_failed() || !sync_runs(t)) {
    std::cerr << "the desktop's sync node did not start: " << t.app.err() << "\n";
    return 1;
  }
  Phone phone(u.dir / "phone", t);
  phone.dial();
  const std::string id = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"].value("id", "");
  const bool prompt = eventually([&] {
    return phone.value("pty_screen", Json{{"id", id}}).value("text", "").find("tsh$") != std::string::npos;
  });
  if (setup_failed() || !prompt) {
    std::cerr << "no shell prompt reached the phone: " << t.app.err() << "\n";
    return 1;
  }

  std::vector<double> screen;
  std::vector<double> stream;
  std::vector<double> round_trips;  // of each pty_screen call
  for (long i = 0; i < samples; ++i) {
    // The typed line's echo holds the format, never the marker it prints.
    const std::string marker = fmt::format("lat{:04d} ", i);
    const std::size_t first = t.events().count();
    // The phone polls while the bridge's call that types the line is still under way.
    auto typed = std::async(std::launch::async, [&] {
      return t.invoke("session",
                      Json{{"name", "write"},
                           {"args", {{"id", id}, {"data", fmt::format("printf 'lat%04d ' {}; date +%s%N\n", i)}}}});
    });
    std::optional<Wall::time_point> printed;
    const auto until = Wall::now() + 20s;
    while (!printed && Wall::now() < until) {
      const auto asked = Wall::now();
      const std::string text = phone.value("pty_screen", Json{{"id", id}}).value("text", "");
      const auto answered = Wall::now();
      round_trips.push_back(ms(answered - asked));
      printed = stamp_after(text, marker);
      if (printed) screen.push_back(ms(answered - *printed));
    }
    if (const Json reply = typed.get(); reply["ok"] != true) {
      std::cerr << "write failed: " << reply.dump() << "\n";
      return 1;
    }
    std::optional<double> carried;
    eventually([&] {
      std::string data;
      for (const Event& e : t.events().since(first)) {
        if (e.name != "session" || e.value.value("type", "") != "pty" || e.value.value("id", "") != id) continue;
        data += tr_test::base64_decode(e.value["data"].get<std::string>());
        if (const auto stamp = stamp_after(data, marker)) {
          carried = ms(e.at - *stamp);
          return true;
        }
      }
      return false;
    });
    if (!printed || !carried) {
      std::cerr << fmt::format("sample {}: the marker did not come {}\n", i,
                               printed ? "on the event stream" : "on the phone's screen");
      return 1;
    }
    stream.push_back(*carried);
  }

  std::cout << fmt::format("{} samples, shell output to seen, ms\n", samples);
  std::cout << fmt::format("{:<44} {:>8} {:>8}\n", "", "p50", "p99");
  std::cout << fmt::format("{:<44} {:>8.2f} {:>8.2f}\n", "phone: pty_screen over tallowreach/session/1",
                           percentile(screen, 50), percentile(screen, 99));
  std::cout << fmt::format("{:<44} {:>8.2f} {:>8.2f}\n", "bridge: \"session\" pty events", percentile(stream, 50),
                           percentile(stream, 99));
  std::cout << fmt::format("({} pty_screen calls, {:.1f} a sample, their round trip p50 {:.2f} ms, p99 {:.2f} ms)\n",
                           round_trips.size(), static_cast<double>(round_trips.size()) / static_cast<double>(samples),
                           percentile(round_trips, 50), percentile(round_trips, 99));
  return setup_failed() ? 1 : 0;
}
