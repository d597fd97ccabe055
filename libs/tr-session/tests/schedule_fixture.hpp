#pragma once
// A clock of the test's own for the scheduler, in the time zone Europe/Berlin.
#include <ctime>
#include <memory>
#include <mutex>

#include "tr_core/base/time.hpp"
#include "tr_session/schedule/schedule.hpp"
#include "tr_test.hpp"

namespace schedule_test {

using tr_session::schedule::Time;

// The instant of an RFC 3339 text.
inline Time at(std::string_view text) { return tr_core::time::parse_record(text); }

// Wall clock and monotonic clock move together, only when told to (or when the scheduler
// sleeps, which takes no real time).
class FakeClock final : public tr_session::schedule::Clock {
 public:
  explicit FakeClock(Time start) : wall_(start) {}
  Time now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(moved_));
  }
  void sleep(std::chrono::milliseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += d;
    moved_ += d;
  }
  // Moves both clocks forward to `t`.
  void advance_to(Time t) { advance(t - now()); }

 private:
  std::mutex mu_;
  Time wall_;
  std::chrono::nanoseconds moved_{std::chrono::hours(1000)};
};

// TZ=Europe/Berlin for the test's process.
class BerlinTime {
 public:
  BerlinTime() : tz_(std::make_unique<tr_test::EnvGuard>("TZ", "Europe/Berlin")) { ::tzset(); }
  ~BerlinTime() {
    tz_.reset();
    ::tzset();
  }
  BerlinTime(const BerlinTime&) = delete;
  BerlinTime& operator=(const BerlinTime&) = delete;

 private:
  std::unique_ptr<tr_test::EnvGuard> tz_;
};

}  // namespace schedule_test
