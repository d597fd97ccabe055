#pragma once
// How often the desktop's background passes run. The defaults are what users get; a test
// shortens them with TR_TEST_INTERVALS, "name=milliseconds" entries separated by commas
// (for example "schedule_tick=250,usage_fresh=2000"), read once where the desktop starts.
#include <chrono>
#include <string_view>

#include "tr_core/base/env.hpp"

namespace tr_desktop_lib::intervals {

struct Intervals {
  std::chrono::milliseconds schedule_tick{10'000};    // the scheduler's pass
  std::chrono::milliseconds schedule_minute{60'000};  // a minute of a scheduled tab's idle time
  std::chrono::milliseconds usage_fresh{60'000};      // how long the usage report is kept
  std::chrono::milliseconds paired_devices{10'000};   // the paired-device watcher's pass
  std::chrono::milliseconds team_sync{60'000};        // between automatic team syncs

  friend bool operator==(const Intervals&, const Intervals&) = default;
};

// The defaults with the entries of `text` in their place. Throws tr_core::Error naming the
// first entry that is not a known name, "=" and a whole number of milliseconds.
Intervals parse(std::string_view text);

// TR_TEST_INTERVALS of `env` when it is set; else, and when it is wrong (said on standard error), the
// defaults.
Intervals from_environment(const tr_core::Environment& env);

}  // namespace tr_desktop_lib::intervals
