#pragma once
// Scheduled agent sessions: the records of "schedules.json", the store that keeps them, the
// clock and time zone they are computed in, and the scheduler that starts what is due
// through the session manager, sends the prompt once the agent is ready and closes the tab
// once it has been idle long enough.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/time.hpp"
#include "tr_session/manager/session.hpp"

namespace tr_session {
class Manager;
}

namespace tr_session::schedule {

using Time = tr_core::time::Time;

enum class Repeat : std::uint8_t { once, daily, weekdays };
enum class State : std::uint8_t { pending, running, done, failed };

std::string_view name(Repeat r);
std::string_view name(State s);

struct Settings {
  bool enabled = true;
  std::uint32_t default_idle_minutes = 15;
  std::string default_folder;
  std::uint32_t max_running = 2;
  std::optional<std::uint32_t> window_from;
  std::optional<std::uint32_t> window_to;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Schedule {
  std::string id;
  std::string prompt;
  std::string cwd;
  std::optional<std::string> start_at;
  std::uint32_t idle_minutes = 15;
  Repeat repeat = Repeat::once;
  std::optional<std::string> time_of_day;
  State state = State::pending;
  std::optional<std::string> session_id;
  std::uint32_t runs = 0;
  std::string created_at;
  std::optional<std::string> note;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct File {
  Settings settings;
  std::vector<Schedule> items;  // newest first
};

// The JSON forms, keys in declared order.
nlohmann::ordered_json to_json(const Schedule& s);
nlohmann::ordered_json to_json(const Settings& s);
nlohmann::ordered_json to_json(const std::vector<Schedule>& items);
// The settings from a value tree (an object or a list of the six values); absent keys take
// the defaults. Throws tr_core::json::ReadError.
Settings read_settings(const nlohmann::json& value);
// The file's text: the document form, or the earlier bare list of schedules. Throws
// tr_core::json::ReadError.
File read_file(std::string_view text);
// The pretty document form, with no line break at the end.
std::string write_file(const File& file);

// Where the time comes from: the wall clock in UTC, the monotonic clock, sleeping, and the
// local time zone. The system's reads the process's time zone (TZ).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;
  virtual std::chrono::steady_clock::time_point steady() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // The local calendar fields of an instant.
  virtual std::tm local(Time t);
  // The instant of a local date and time of day; the earlier one when the time exists
  // twice, none when it does not exist that day.
  virtual std::optional<Time> from_local(int year, int month, int day, int hour, int minute);
};
Clock& system_clock();

// The next start after `after` of a repeating schedule at `time_of_day` ("HH:MM" local), as
// RFC 3339 UTC text with whole seconds; none when the text is no time of day or no day of
// the next ten gives one.
std::optional<std::string> next_run(Repeat repeat, std::string_view time_of_day, Time after, Clock& clock);

// An existing folder this user can read and enter.
bool folder_of_user(const std::string& path);

struct AddRequest {
  std::string prompt;
  std::string cwd;
  std::optional<std::string> start_at;
  std::uint32_t idle_minutes = 0;
  Repeat repeat = Repeat::once;
  std::optional<std::string> time_of_day;
};

// "schedules.json" of a home folder, read once and then kept in step with the file: every
// operation runs under one lock on the cached list and writes the whole file back (through
// a temporary file synced before the rename). A failed write leaves the cached list as it
// was and fails the operation. A file that cannot be read is kept beside it as
// "schedules.json.damaged-<secs>", said once on standard error, and the list starts empty.
class Store {
 public:
  // `user_home` (empty when not known) is where a folder typed with "~" starts.
  Store(std::filesystem::path home_dir, std::filesystem::path user_home, Clock& clock = system_clock());

  std::vector<Schedule> list();
  Schedule add(const AddRequest& request);
  // Ends a schedule; a running one keeps its state until the scheduler sees its session
  // gone, which `sessions` is asked to close (an error there is dropped).
  Schedule cancel(std::string_view id, const std::function<void(const std::string&)>& close_session);
  Settings settings();
  Settings save_settings(Settings settings);

  // One operation on the cached file, written back after `work`; the cache changes only
  // when the write succeeded.
  template <class F>
  auto with_file(F&& work) {
    std::lock_guard lock(mu_);
    File& file = cached();
    File changed = file;
    if constexpr (std::is_void_v<decltype(work(changed))>) {
      work(changed);
      write(changed);
      file = std::move(changed);
    } else {
      auto out = work(changed);
      write(changed);
      file = std::move(changed);
      return out;
    }
  }

  Clock& clock() { return clock_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  File& cached();
  void write(const File& file) const;

  std::filesystem::path home_;
  std::filesystem::path user_home_;
  std::filesystem::path path_;
  Clock& clock_;
  std::mutex mu_;
  std::optional<File> file_;
};

// What the scheduler uses of the session manager.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // Every open session's status; none when it is not open.
  virtual std::optional<Status> status(const std::string& id) = 0;
  virtual std::string create_agent(const std::string& folder) = 0;
  virtual void send(const std::string& id, const std::string& prompt) = 0;
  virtual void close(const std::string& id) = 0;
};
// The manager's sessions.
std::unique_ptr<Sessions> manager_sessions(Manager manager);

// How often the scheduler's thread ticks, and how long a minute of idle time lasts.
struct Pace {
  std::chrono::milliseconds tick{10'000};
  std::chrono::milliseconds minute{60'000};
};

// The scheduler's passes. Each tick starts what is due (one after the other, waiting up to
// two minutes for each to be ready) and closes what has been idle long enough.
class Scheduler {
 public:
  Scheduler(Store& store, Sessions& sessions, std::chrono::milliseconds minute = Pace{}.minute);
  void tick();

 private:
  void watch(const Schedule& item, Time now, std::chrono::steady_clock::time_point steady);
  void start(const Schedule& item);
  void finish(const Schedule& item, const std::string& note);
  void fail_start(const Schedule& item, const std::string& error);

  Store& store_;
  Sessions& sessions_;
  Clock& clock_;
  std::chrono::milliseconds minute_;
  std::map<std::string, std::chrono::steady_clock::time_point> idle_since_;
};

// The scheduler's thread: a tick every `pace.tick` (10 seconds), the first one a tick after
// the start; it runs as long as the process.
void spawn(std::shared_ptr<Store> store, Manager manager, Pace pace = {});

// The scheduling service for paired devices: the five operations by name, arguments read
// leniently; the results in the host commands' forms. Fails with "`{}` is not a scheduling
// call" for any other name.
nlohmann::json dispatch(Store& store, const std::function<void(const std::string&)>& close_session,
                        std::string_view operation, const nlohmann::json& args);

}  // namespace tr_session::schedule
