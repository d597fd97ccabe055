// "schedules.json": the records, their text forms, the store, the clock and the next run.
#include "tr_session/schedule/schedule.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session::schedule {

namespace fs = std::filesystem;
namespace json = tr_core::json;
using Ordered = nlohmann::ordered_json;
using tr_core::Error;

namespace {

// The position of a word is the numeric value of its enumerator: name() indexes the list with the
// enum and decode() casts the found index back. Reordering the words, or the enumerators, on one
// side alone would swap meanings without an error. The words are also what is stored, so renaming
// one makes existing files fail to decode.
constexpr std::array<std::string_view, 3> kRepeat = {"once", "daily", "weekdays"};
constexpr std::array<std::string_view, 4> kState = {"pending", "running", "done", "failed"};

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. An "é"
// stored as C3 A9 counts once, since only C3 passes the test.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string trimmed(std::string_view s) { return std::string(tr_core::text::trim_unicode(s)); }

// Writes the text to `tmp`, flushes it to disk and renames it over `file`.
void replace_synced(const fs::path& file, const fs::path& tmp, std::string_view text) {
  // Always throws. The error number is a parameter because calls made between the failure and the
  // report, such as unlink, may change errno.
  const auto fail = [&](int err, std::string_view step) {
    throw Error(fmt::format("couldn't write {}", file.string()), {fmt::format("{}: {}", step, std::strerror(err))});
  };
  // O_TRUNC lets a temporary file left by an interrupted write be reused, and a newly created one
  // is accessible to its owner only.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno, tmp.filename().string());
  int err = tr_core::platform::write_all(fd, text);
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed whatever happened before, and a close error counts only when no
  // earlier step failed, so the first cause is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    fail(err, tmp.filename().string());
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "rename");
  }
  // Syncing the folder makes the rename itself last through a crash. It is best effort: the new
  // file is already in place, so a failure here is not reported.
  if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

// at() throws std::out_of_range for an enum value outside the list instead of reading past its
// end.
std::string_view name(Repeat r) { return kRepeat.at(static_cast<std::size_t>(r)); }
std::string_view name(State s) { return kState.at(static_cast<std::size_t>(s)); }

void decode(const json::Node& n, Repeat& out) { out = static_cast<Repeat>(json::read_enum(n, kRepeat)); }
void decode(const json::Node& n, State& out) { out = static_cast<State>(json::read_enum(n, kState)); }

void decode(const json::Node& n, Settings& s) {
  json::Fields f(n, "Settings",
                 {"enabled", "default_idle_minutes", "default_folder", "max_running", "window_from", "window_to"});
  // Absent members take their values from a default-constructed Settings, so the defaults are kept
  // in one place, the struct.
  const Settings d;
  s.enabled = f.with_default<bool>("enabled", d.enabled);
  s.default_idle_minutes = f.with_default<std::uint32_t>("default_idle_minutes", d.default_idle_minutes);
  s.default_folder = f.with_default<std::string>("default_folder", d.default_folder);
  s.max_running = f.with_default<std::uint32_t>("max_running", d.max_running);
  // A short list leaves the hours out.
  s.window_from = f.has("window_from") ? f.optional<std::uint32_t>("window_from") : std::nullopt;
  s.window_to = f.has("window_to") ? f.optional<std::uint32_t>("window_to") : std::nullopt;
}

void decode(const json::Node& n, Schedule& s) {
  json::Fields f(n, "Schedule",
                 {"id", "prompt", "cwd", "start_at", "idle_minutes", "repeat", "time_of_day", "state", "session_id",
                  "runs", "created_at", "note"});
  s.id = f.required<std::string>("id");
  s.prompt = f.required<std::string>("prompt");
  s.cwd = f.required<std::string>("cwd");
  s.start_at = f.optional<std::string>("start_at");
  s.idle_minutes = f.required<std::uint32_t>("idle_minutes");
  s.repeat = f.with_default<Repeat>("repeat", Repeat::once);
  s.time_of_day = f.optional<std::string>("time_of_day");
  s.state = f.required<State>("state");
  s.session_id = f.optional<std::string>("session_id");
  s.runs = f.with_default<std::uint32_t>("runs", 0);
  s.created_at = f.required<std::string>("created_at");
  // A schedule given as a list has no default for its last value.
  s.note = f.is_list() ? f.required<std::optional<std::string>>("note") : f.optional<std::string>("note");
}

// Both members may be missing: "{}" reads as default settings and no schedules.
void decode(const json::Node& n, File& file) {
  json::Fields f(n, "File", {"settings", "items"});
  file.settings = f.with_default<Settings>("settings", Settings{});
  file.items = f.with_default<std::vector<Schedule>>("items", {});
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the members in the file.
Ordered to_json(const Schedule& s) {
  Ordered o = Ordered::object();
  o["id"] = s.id;
  o["prompt"] = s.prompt;
  o["cwd"] = s.cwd;
  o["start_at"] = tr_core::json::member_value<Ordered>(s.start_at);
  o["idle_minutes"] = s.idle_minutes;
  o["repeat"] = name(s.repeat);
  o["time_of_day"] = tr_core::json::member_value<Ordered>(s.time_of_day);
  o["state"] = name(s.state);
  o["session_id"] = tr_core::json::member_value<Ordered>(s.session_id);
  o["runs"] = s.runs;
  o["created_at"] = s.created_at;
  o["note"] = tr_core::json::member_value<Ordered>(s.note);
  return o;
}

Ordered to_json(const Settings& s) {
  return TR_JSON_MEMBERS(Ordered, s, enabled, default_idle_minutes, default_folder, max_running, window_from,
                         window_to);
}

Ordered to_json(const std::vector<Schedule>& items) {
  Ordered out = Ordered::array();
  for (const auto& s : items) out.push_back(to_json(s));
  return out;
}

Settings read_settings(const nlohmann::json& value) { return json::read_value<Settings>(value); }

// Accepts two shapes: an object with settings and items, or a bare array of schedules, which gets
// default settings. write_file() produces only the object, so a bare array changes shape the next
// time the store is written. Trimming serves only to find the first character; the parser gets the
// whole text.
File read_file(std::string_view text) {
  const std::string_view rest = tr_core::text::trim_unicode(text);
  if (!rest.empty() && rest.front() == '[') return File{Settings{}, json::read_text<std::vector<Schedule>>(text)};
  return json::read_text<File>(text);
}

std::string write_file(const File& file) {
  Ordered doc = Ordered::object();
  doc["settings"] = to_json(file.settings);
  doc["items"] = to_json(file.items);
  return json::write_pretty(doc);
}

// ---- Clock ------------------------------------------------------------------------------------

std::tm Clock::local(Time t) {
  // floor rounds towards the past even before 1970: half a second before the epoch becomes -1,
  // where a plain cast would give 0.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm out{};
  ::localtime_r(&secs, &out);
  return out;
}

// Tries the wall time as standard time and as summer time, and keeps a result only if it converts
// back to the same fields. Where clocks jump from 02:00 to 03:00, 02:30 comes back as 03:30 or
// 01:30, so nothing is returned. Where an hour repeats, both readings match and the earlier one
// wins. The check also refuses dates mktime would normalise, such as 31 April.
std::optional<Time> Clock::from_local(int year, int month, int day, int hour, int minute) {
  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = dst;
    const std::time_t t = ::mktime(&tm);
    // mktime reports failure as -1, so the last second before the epoch cannot be returned either.
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    ::localtime_r(&t, &back);
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute)
      continue;
    if (!best || t < *best) best = t;
  }
  if (!best) return std::nullopt;
  return Time(std::chrono::seconds(*best));
}

namespace {

// now() is wall time, which can be set forwards or back; steady() is monotonic and suits measuring
// elapsed time.
class SystemClock final : public Clock {
 public:
  Time now() override { return tr_core::time::now(); }
  std::chrono::steady_clock::time_point steady() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// "HH:MM" with one or two digits each: hours 0 to 23, minutes 0 to 59.
std::optional<std::pair<int, int>> read_time_of_day(std::string_view text) {
  // Splits at the first colon, so "7:05" gives 7 and 5, while "7:5:0" fails because "5:0" is
  // longer than two characters. Spaces are refused too, so callers trim first.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<int> {
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const auto h = number(text.substr(0, colon));
  const auto m = number(text.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return std::pair{*h, *m};
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Finds the first matching local time strictly later than `after`. For weekdays at "09:00" asked
// on a Friday at 18:00, Friday's time is past, Saturday and Sunday are skipped, and Monday at
// 09:00 is returned. Any repeat other than weekdays accepts every day.
std::optional<std::string> next_run(Repeat repeat, std::string_view time_of_day, Time after, Clock& clock) {
  const auto hm = read_time_of_day(time_of_day);
  if (!hm) return std::nullopt;
  const std::tm today = clock.local(after);
  using namespace std::chrono;
  const sys_days first =
      sys_days(year_month_day(year(today.tm_year + 1900), month(static_cast<unsigned>(today.tm_mon + 1)),
                              day(static_cast<unsigned>(today.tm_mday))));
  // Three steps are enough to cross a weekend; the remaining days leave room for dates on which
  // the local time does not exist.
  for (int i = 0; i < 10; ++i) {
    // Steps by calendar date and converts each one separately, so the wall time stays the same
    // across a clock change, which adding 24 hours would not ensure.
    const sys_days date = first + days(i);
    const weekday wd(date);
    if (repeat == Repeat::weekdays && (wd == Saturday || wd == Sunday)) continue;
    const year_month_day ymd(date);
    const auto candidate =
        clock.from_local(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                         static_cast<int>(static_cast<unsigned>(ymd.day())), hm->first, hm->second);
    if (candidate && *candidate > after) return tr_core::time::format_whole_seconds(*candidate);
  }
  return std::nullopt;
}

// ---- Store ------------------------------------------------------------------------------------

Store::Store(fs::path home_dir, fs::path user_home, Clock& clock)
    : home_(std::move(home_dir)),
      user_home_(std::move(user_home)),
      path_(tr_core::home_file(home_, tr_core::Location::schedules)),
      clock_(clock) {}

// Reads the file only while file_ is empty; after that, changes made to it on disk by others go
// unnoticed.
File& Store::cached() {
  if (file_) return *file_;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is not mistaken
  // for a first start without a file.
  if (!fs::exists(fs::symlink_status(path_, ec))) {
    file_.emplace();
    return *file_;
  }
  // Stays empty both when the file cannot be read and when its text cannot be decoded; the two
  // cases are handled alike below.
  std::optional<File> read;
  if (auto text = tr_core::paths::read_file(path_)) {
    try {
      read = read_file(*text);
    } catch (const std::exception&) {
    }
  }
  if (!read) {
    // Kept aside before anything is written over it; when that fails nothing is.
    const auto secs = std::chrono::floor<std::chrono::seconds>(clock_.now()).time_since_epoch().count();
    // The seconds keep copies from different times apart; a second copy within the same second
    // replaces the first.
    const fs::path kept = home_ / fmt::format("schedules.json.damaged-{}", secs);
    fs::copy_file(path_, kept, fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw Error(fmt::format("couldn't keep the damaged {} aside", path_.string()),
                  {fmt::format("{}: {}", kept.string(), ec.message())});
    std::fputs(
        fmt::format("schedules file was damaged; kept it as {} and started with no schedules\n", kept.string()).c_str(),
        stderr);
    read.emplace();
  }
  // Set last, so a throw above leaves the cache empty and the next call tries the file again.
  file_ = std::move(read);
  return *file_;
}

void Store::write(const File& file) const {
  std::error_code ec;
  fs::create_directories(home_, ec);
  if (ec) throw Error(fmt::format("couldn't write {}", path_.string()), {ec.message()});
  // The temporary file sits beside the real one because rename cannot cross file systems.
  replace_synced(path_, fs::path(path_.native() + ".tmp"), write_file(file));
}

std::vector<Schedule> Store::list() {
  // The lambda returns by value, so the caller gets a copy and not a reference into the cache.
  return with_file([](File& f) { return f.items; });
}

Settings Store::settings() {
  return with_file([](File& f) { return f.settings; });
}

// Every check comes before with_file(), so a refused request leaves the stored schedules
// untouched.
Schedule Store::add(const AddRequest& r) {
  constexpr std::size_t kMaxPrompt = 4000;
  const std::string prompt = trimmed(r.prompt);
  if (prompt.empty()) tr_core::fail("write what the agent should do");
  if (scalar_count(r.prompt) > kMaxPrompt) tr_core::fail("the prompt is longer than {} characters", kMaxPrompt);
  if (r.idle_minutes < 1 || r.idle_minutes > 720) tr_core::fail("close after between {} and {} idle minutes", 1, 720);
  const std::string cwd = spawn::expand_home(r.cwd, user_home_);
  if (!folder_of_user(cwd)) tr_core::fail("{} is not a folder on this computer", r.cwd);

  const Time now = clock_.now();
  Schedule s;
  // A repeating schedule takes its first start from the time of day and ignores any start_at in
  // the request. A one-off without a start time is accepted and keeps start_at empty.
  if (r.repeat == Repeat::daily || r.repeat == Repeat::weekdays) {
    if (!r.time_of_day) tr_core::fail("pick the time of day");
    s.time_of_day = trimmed(*r.time_of_day);
    // next_run() wants a strictly later time, so one second is taken off to let the current moment
    // count. At 09:00:00 a request for "09:00" starts today; at 09:00:01 it starts on the next
    // matching day.
    s.start_at = next_run(r.repeat, *s.time_of_day, now - std::chrono::seconds(1), clock_);
    if (!s.start_at) tr_core::fail("the time of day is not HH:MM");
  } else if (r.start_at && !trimmed(*r.start_at).empty()) {
    Time at;
    try {
      at = tr_core::time::parse_record(trimmed(*r.start_at));
    } catch (const Error& e) {
      throw Error("the start time is not a date and time", {e.message()});
    }
    // A minute of grace lets a time picked to the minute through: at 10:00:30, a start of 10:00:00
    // is accepted, while 09:59:29 is refused.
    if (at < now - std::chrono::seconds(60)) tr_core::fail("the start time has passed");
    s.start_at = tr_core::time::format_whole_seconds(at);
  }
  s.id = random_uuid();
  s.prompt = prompt;
  s.cwd = trimmed(cwd);
  s.idle_minutes = r.idle_minutes;
  s.repeat = r.repeat;
  s.state = State::pending;
  s.runs = 0;
  s.created_at = tr_core::time::format_whole_seconds(now);
  return with_file([&](File& f) {
    // New schedules go to the front, so list() returns the latest addition first.
    f.items.insert(f.items.begin(), s);
    return s;
  });
}

// A schedule that is not running is marked done at once, even if it had failed. A running one is
// left unchanged here: only its session is asked to close, and the returned copy still says
// running.
Schedule Store::cancel(std::string_view id, const std::function<void(const std::string&)>& close_session) {
  Schedule out = with_file([&](File& f) {
    for (auto& s : f.items) {
      if (s.id != id) continue;
      if (s.state != State::running) {
        s.state = State::done;
        s.note = "Cancelled";
      }
      return s;
    }
    tr_core::fail("no schedule {}", id);
  });
  // Works on the copy after with_file() has returned, so the callback does not run in the middle
  // of a change to the store.
  if (out.state == State::running && out.session_id && close_session) {
    try {
      // An exception from the callback is dropped, so the caller still gets the schedule back.
      close_session(*out.session_id);
    } catch (const std::exception&) {
    }
  }
  return out;
}

Settings Store::save_settings(Settings s) {
  if (s.default_idle_minutes < 1 || s.default_idle_minutes > 720)
    tr_core::fail("close after between {} and {} idle minutes", 1, 720);
  if (s.max_running < 1 || s.max_running > 10) tr_core::fail("run between {} and {} sessions at once", 1, 10);
  // Only the range of each hour is checked, not their order, so 22 to 6 is accepted.
  if ((s.window_from && *s.window_from > 23) || (s.window_to && *s.window_to > 23)) tr_core::fail("hours are 0 to 23");
  if (s.window_from.has_value() != s.window_to.has_value())
    tr_core::fail("set both ends of the hours to run, or neither");
  const std::string typed = trimmed(s.default_folder);
  s.default_folder = spawn::expand_home(typed, user_home_);
  // An empty default folder is allowed here, whereas add() refuses an empty folder because
  // folder_of_user() returns false for it.
  if (!s.default_folder.empty() && !folder_of_user(s.default_folder))
    tr_core::fail("{} is not a folder on this computer", typed);
  return with_file([&](File& f) {
    f.settings = s;
    return s;
  });
}

// True for a folder, or a link to one, that this process's real user may list and enter. A failed
// lookup gives false, not an exception.
bool folder_of_user(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return false;
  return ::access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace tr_session::schedule
