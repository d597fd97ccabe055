// "schedules.json" and its operations: the written and read forms, damaged and unwritable
// files, the checks of adding and of the settings, the next run across weekends and
// daylight-saving changes, and the service for paired devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "schedule_fixture.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace schedule = tr_session::schedule;
using namespace schedule_test;
using schedule::Repeat;
using schedule::State;
using Json = nlohmann::json;

// Works in a fresh temporary folder that stands in for the user's home folder, with the store's
// own data one level below it. That inner folder is not made up front, so a test that plants a
// file must create it first, and must do both before its first call of store().
class ScheduleStore : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path file() const { return home() / "schedules.json"; }
  fs::path folder() const { return dir_.path(); }
  // Built on the first call, so a test can first put a file in place or move the clock. Later
  // calls return the same store, so tests that check what is read back open a second one of their
  // own.
  schedule::Store& store() {
    if (!store_) store_ = std::make_unique<schedule::Store>(home(), folder(), clock_);
    return *store_;
  }
  // Passes the checks as it stands, with an existing folder, no repeat and no start time. A
  // refusal can thus be put down to the fields that a case changes.
  schedule::AddRequest once(std::string prompt = "Run the tests") const {
    schedule::AddRequest r;
    r.prompt = std::move(prompt);
    r.cwd = folder().string();
    r.idle_minutes = 15;
    return r;
  }
  std::vector<fs::path> damaged_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home()))
      if (e.path().filename().string().starts_with("schedules.json.damaged-")) out.push_back(e.path());
    return out;
  }

  // Members are destroyed from the last to the first: the store goes before the clock it was
  // given, then the temporary folder, and the time zone is put back at the end. A new member that
  // the store uses belongs above store_.
  BerlinTime berlin_;
  tr_test::TempDir dir_;
  // The 0.4 seconds show that written times are cut to whole seconds: created_at becomes
  // 08:00:00Z, and a damaged copy is named with 1772611200, the same instant in seconds since
  // 1970.
  FakeClock clock_{at("2026-03-04T08:00:00.400Z")};  // a Wednesday, 09:00:00.4 in Berlin
  std::unique_ptr<schedule::Store> store_;
};

TEST_F(ScheduleStore, AnEmptyFileIsWrittenInElevenLinesWithoutAFinalLineBreak) {
  EXPECT_TRUE(store().list().empty());
  EXPECT_EQ(tr_test::read_file(file()),
            "{\n"
            "  \"settings\": {\n"
            "    \"enabled\": true,\n"
            "    \"default_idle_minutes\": 15,\n"
            "    \"default_folder\": \"\",\n"
            "    \"max_running\": 2,\n"
            "    \"window_from\": null,\n"
            "    \"window_to\": null\n"
            "  },\n"
            "  \"items\": []\n"
            "}");
  EXPECT_FALSE(fs::exists(home() / "schedules.json.tmp"));
}

TEST_F(ScheduleStore, AddedSchedulesAreWrittenNewestFirstWithEveryKeyInOrderAndReadBack) {
  const schedule::Schedule first = store().add(once("  first  "));
  const schedule::Schedule second = store().add(once("second"));
  EXPECT_EQ(first.prompt, "first");
  EXPECT_EQ(first.created_at, "2026-03-04T08:00:00Z");
  EXPECT_EQ(first.start_at, std::nullopt);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first character of the third group (8 +
  // 1 + 4 + 1 = 14). It holds the version, and 4 means a random one.
  EXPECT_TRUE(first.id.size() == 36 && first.id[14] == '4') << first.id;

  const Json doc = Json::parse(tr_test::read_file(file()));
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][0]["id"], second.id);
  const std::string text = tr_test::read_file(file());
  // The search for each key begins at "items", so the settings above it cannot match. Rising
  // positions then show the order of the keys in the text, which the parsed document cannot,
  // because nlohmann::json sorts the keys of an object.
  std::vector<std::size_t> places;
  for (const char* key : {"\"id\"", "\"prompt\"", "\"cwd\"", "\"start_at\"", "\"idle_minutes\"", "\"repeat\"",
                          "\"time_of_day\"", "\"state\"", "\"session_id\"", "\"runs\"", "\"created_at\"", "\"note\""})
    places.push_back(text.find(key, text.find("\"items\"")));
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << text;
  EXPECT_NE(text.find("      \"session_id\": null,\n"), std::string::npos) << text;

  schedule::Store again(home(), folder(), clock_);
  const auto items = again.list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], second);
  EXPECT_EQ(items[1], first);
}

TEST_F(ScheduleStore, FilesAreReadLenientlyAndInTheEarlierBareListForm) {
  struct Case {
    std::string text;
    std::size_t items;
    bool enabled;
  };
  // Leaves out start_at, repeat, time_of_day, session_id, runs and note and adds an unknown key,
  // so it reads only if those six are optional and extra keys are ignored. Its created_at of "x"
  // shows that this text is not checked as a time.
  const std::string minimal =
      R"({"id":"a","prompt":"p","cwd":"/tmp","idle_minutes":5,"state":"pending","created_at":"x","extra":1})";
  const std::vector<Case> cases = {
      {"{}", 0, true},
      {R"({"settings":{}})", 0, true},
      {R"({"settings":{"enabled":false,"window_from":22,"window_to":6},"items":[)" + minimal + "]}", 1, false},
      {"[]", 0, true},
      {"  \n[" + minimal + "]", 1, true},
  };
  for (const auto& c : cases) {
    const schedule::File f = schedule::read_file(c.text);
    EXPECT_EQ(f.items.size(), c.items) << c.text;
    EXPECT_EQ(f.settings.enabled, c.enabled) << c.text;
  }
  const schedule::File f = schedule::read_file("[" + minimal + "]");
  EXPECT_EQ(f.items[0].repeat, Repeat::once);
  EXPECT_EQ(f.items[0].runs, 0u);
  EXPECT_EQ(f.items[0].time_of_day, std::nullopt);

  // The bare list becomes the document form at the next write.
  fs::create_directories(home());
  tr_test::write_file(file(), "\n[" + minimal + "]\n");
  // Opening the store and listing is enough for that write, with nothing added or changed. The
  // settings, which the bare list lacks, are filled with their defaults.
  ASSERT_EQ(store().list().size(), 1u);
  const Json doc = Json::parse(tr_test::read_file(file()));
  EXPECT_TRUE(doc["settings"]["enabled"]);
  EXPECT_EQ(doc["items"][0]["session_id"], nullptr);
  EXPECT_EQ(doc["items"][0]["repeat"], "once");
}

TEST_F(ScheduleStore, ARecordThatDoesNotReadNamesWhatIsWrong) {
  // A missing repeat is fine, but a wrong one is not: null and an unknown word are both errors.
  // Columns count from 1, and character 96 of the third text is the n of null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"id":"a","prompt":"p","cwd":"/","idle_minutes":5,"created_at":"x"}])", "missing field `state`"},
      {R"([{"id":"a","prompt":"p","cwd":"/","idle_minutes":5,"state":"pending","created_at":"x","repeat":"weekly"}])",
       "unknown variant `weekly`, expected one of `once`, `daily`, `weekdays`"},
      {R"([{"id":"a","prompt":"p","cwd":"/","idle_minutes":5,"state":"pending","created_at":"x","repeat":null}])",
       "line 1 column 96"},
      {R"({"items":[],"items":[]})", "duplicate field `items`"},
      {R"({"items":[]} x)", "trailing"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_NE(tr_test::error_of([&] { schedule::read_file(text); }).find(expected), std::string::npos)
        << tr_test::error_of([&] { schedule::read_file(text); });
}

TEST_F(ScheduleStore, ADamagedFileIsKeptAsideSaidOnceAndTheListStartsEmpty) {
  fs::create_directories(home());
  const std::string damaged = R"({"items":[{"id":"a","prompt":"p"}]})";
  tr_test::write_file(file(), damaged);
  // Capturing has to start before the first store() call, since opening and listing already meet
  // the damaged file. The add that follows must find a sound file, or a second copy and a second
  // message would appear.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(store().list().empty());
  store().add(once());
  const std::string err = testing::internal::GetCapturedStderr();

  const auto copies = damaged_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename().string(), "schedules.json.damaged-1772611200");
  EXPECT_EQ(tr_test::read_file(copies[0]), damaged);
  EXPECT_EQ(err, "schedules file was damaged; kept it as " + copies[0].string() + " and started with no schedules\n");
  EXPECT_EQ(Json::parse(tr_test::read_file(file()))["items"].size(), 1u);
}

TEST_F(ScheduleStore, AFailedWriteFailsTheCommandAndLeavesTheListAsItWas) {
  const schedule::Schedule kept = store().add(once("kept"));
  const std::string before = tr_test::read_file(file());
  // A directory under the temporary name makes opening it as a file fail. The first add has to
  // come before this, so that there is a file and a list to protect.
  fs::create_directories(home() / "schedules.json.tmp");  // the temporary file cannot be made
  const std::string error = tr_test::error_of([&] { store().add(once("lost")); });
  EXPECT_NE(error.find("couldn't write " + file().string()), std::string::npos) << error;
  // Cancelling writes too, so it has to fail as well. A pending schedule has no session to close,
  // so an empty callback is enough.
  EXPECT_NE(tr_test::error_of([&] { store().cancel(kept.id, {}); }), "(no error)");
  fs::remove(home() / "schedules.json.tmp");

  const auto items = store().list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], kept);
  EXPECT_EQ(tr_test::read_file(file()), before);
}

TEST_F(ScheduleStore, AddingChecksItsArgumentsInOrder) {
  struct Case {
    std::function<void(schedule::AddRequest&)> change;
    std::string message;
  };
  const std::string missing = (folder() / "missing").string();
  const std::string plain = (folder() / "plain.txt").string();
  tr_test::write_file(plain, "not a folder");
  // The length is counted before trimming: "x" and 4000 blanks are 4001 characters and are
  // refused, although one would be left. The folder is not trimmed, so a leading blank makes it a
  // different, missing path. The two past start times are one instant, 07:58:30Z, about 90 seconds
  // before the clock.
  const std::vector<Case> cases = {
      {[](auto& r) { r.prompt = " \n\t "; }, "write what the agent should do"},
      {[](auto& r) { r.prompt = "x" + std::string(4000, ' '); }, "the prompt is longer than 4000 characters"},
      {[](auto& r) { r.prompt = std::string(4001, 'x'); }, "the prompt is longer than 4000 characters"},
      {[](auto& r) { r.idle_minutes = 0; }, "close after between 1 and 720 idle minutes"},
      {[](auto& r) { r.idle_minutes = 721; }, "close after between 1 and 720 idle minutes"},
      {[&](auto& r) { r.cwd = missing; }, missing + " is not a folder on this computer"},
      {[&](auto& r) { r.cwd = plain; }, plain + " is not a folder on this computer"},
      {[&](auto& r) { r.cwd = " " + r.cwd; }, " " + folder().string() + " is not a folder on this computer"},
      {[](auto& r) { r.repeat = Repeat::daily; }, "pick the time of day"},
      {[](auto& r) { r.repeat = Repeat::weekdays, r.time_of_day = "25:00"; }, "the time of day is not HH:MM"},
      {[](auto& r) { r.repeat = Repeat::daily, r.time_of_day = "9h"; }, "the time of day is not HH:MM"},
      {[](auto& r) { r.repeat = Repeat::daily, r.time_of_day = "09:00:00"; }, "the time of day is not HH:MM"},
      {[](auto& r) { r.start_at = "tomorrow"; },
       "the start time is not a date and time: input contains invalid characters"},
      {[](auto& r) { r.start_at = "2026-03-04T07:58:30Z"; }, "the start time has passed"},
      {[](auto& r) { r.start_at = "2026-03-04T08:58:30+01:00"; }, "the start time has passed"},
  };
  for (const auto& c : cases) {
    schedule::AddRequest r = once();
    c.change(r);
    EXPECT_EQ(tr_test::error_of([&] { store().add(r); }), c.message) << c.message;
  }
  EXPECT_TRUE(store().list().empty());

  schedule::AddRequest ok = once(std::string(4000, 'x'));
  ok.idle_minutes = 720;
  ok.start_at = "2026-03-04T09:59:30+01:00";  // 30 seconds ago
  ok.time_of_day = "07:00";
  const schedule::Schedule s = store().add(ok);
  // Start times are stored in UTC: 09:59:30 at +01:00 becomes 08:59:30Z. The time of day is
  // dropped because it has a meaning only for repeating schedules.
  EXPECT_EQ(s.start_at, "2026-03-04T08:59:30Z");
  EXPECT_EQ(s.time_of_day, std::nullopt);
  EXPECT_EQ(store().add(once("soon")).start_at, std::nullopt);
}

TEST_F(ScheduleStore, ARepeatingScheduleStartsAtItsNextTimeOfDay) {
  struct Case {
    Time now;
    Repeat repeat;
    std::string time_of_day;
    std::string start_at;
  };
  // Whole seconds decide: 09:00:00.4 still counts as 09:00, so the first run is today, while
  // 09:00:01.5 is past it and gives tomorrow. The cases stand in order of time because the clock
  // moves by the difference and must not go backwards.
  const std::vector<Case> cases = {
      // 09:00:00.4 and 09:00:01.5 on a Wednesday in Berlin.
      {at("2026-03-04T08:00:00.400Z"), Repeat::daily, "09:00", "2026-03-04T08:00:00Z"},
      {at("2026-03-04T08:00:01.500Z"), Repeat::daily, "09:00", "2026-03-05T08:00:00Z"},
      // A Friday evening: Monday, after the clocks moved forward on Sunday.
      {at("2026-03-27T19:00:00Z"), Repeat::weekdays, " 09:00 ", "2026-03-30T07:00:00Z"},
  };
  for (const auto& c : cases) {
    clock_.advance_to(c.now);
    schedule::AddRequest r = once();
    r.repeat = c.repeat;
    r.time_of_day = c.time_of_day;
    const schedule::Schedule s = store().add(r);
    EXPECT_EQ(s.start_at, c.start_at) << c.time_of_day;
    EXPECT_EQ(s.time_of_day, "09:00");
  }
}

TEST(ScheduleNextRun, SkipsWeekendsAndKeepsLocalTimeAcrossBothDaylightSavingChanges) {
  BerlinTime berlin;
  // Stays at 1 January for all cases, although they ask about dates through the year, so the
  // answers depend on `after` and not on the current time.
  FakeClock clock(at("2026-01-01T00:00:00Z"));
  struct Case {
    Repeat repeat;
    std::string time_of_day;
    std::string after;
    std::optional<std::string> next;
  };
  // The next run lies strictly after the given instant: 28 March 06:00Z is exactly 07:00 in Berlin
  // and gives the 29th, at 05:00Z because summer time has begun. A text that is not a time of day
  // gives no value instead of an error, while "0:05" with its one-digit hour is accepted.
  const std::vector<Case> cases = {
      // Friday 07:00 has passed: Monday 07:00, now summer time (UTC+2).
      {Repeat::weekdays, "07:00", "2026-03-27T06:30:00Z", "2026-03-30T05:00:00Z"},
      {Repeat::daily, "07:00", "2026-03-27T06:30:00Z", "2026-03-28T06:00:00Z"},
      {Repeat::daily, "07:00", "2026-03-28T06:00:00Z", "2026-03-29T05:00:00Z"},
      // 02:30 does not exist on the day the clocks move forward.
      {Repeat::daily, "02:30", "2026-03-28T02:00:00Z", "2026-03-30T00:30:00Z"},
      // 02:30 exists twice on the day they move back: the earlier one.
      {Repeat::daily, "02:30", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      {Repeat::daily, "07:00", "2026-10-24T05:00:00Z", "2026-10-25T06:00:00Z"},
      {Repeat::weekdays, "07:00", "2026-10-23T05:00:00Z", "2026-10-26T06:00:00Z"},
      // Across midnight of the year.
      {Repeat::daily, "0:05", "2026-12-31T23:10:00Z", "2027-01-01T23:05:00Z"},
      {Repeat::daily, "24:00", "2026-03-27T06:30:00Z", std::nullopt},
      {Repeat::daily, "07:60", "2026-03-27T06:30:00Z", std::nullopt},
      {Repeat::daily, "", "2026-03-27T06:30:00Z", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(schedule::next_run(c.repeat, c.time_of_day, at(c.after), clock), c.next)
        << c.time_of_day << " " << c.after;
}

TEST_F(ScheduleStore, SettingsAreCheckedTrimmedAndStored) {
  struct Case {
    std::function<void(schedule::Settings&)> change;
    std::string message;
  };
  // For the range of the hours both ends are set, as a single end is refused for a reason of its
  // own.
  const std::vector<Case> cases = {
      {[](auto& s) { s.default_idle_minutes = 0; }, "close after between 1 and 720 idle minutes"},
      {[](auto& s) { s.max_running = 11; }, "run between 1 and 10 sessions at once"},
      {[](auto& s) { s.max_running = 0; }, "run between 1 and 10 sessions at once"},
      {[](auto& s) { s.window_from = 24, s.window_to = 6; }, "hours are 0 to 23"},
      {[](auto& s) { s.window_from = 9; }, "set both ends of the hours to run, or neither"},
      {[](auto& s) { s.default_folder = "/nowhere/at/all"; }, "/nowhere/at/all is not a folder on this computer"},
  };
  for (const auto& c : cases) {
    schedule::Settings s;
    c.change(s);
    EXPECT_EQ(tr_test::error_of([&] { store().save_settings(s); }), c.message);
  }
  EXPECT_EQ(store().settings(), schedule::Settings{});

  schedule::Settings s;
  s.enabled = false;
  s.window_from = 22;
  s.window_to = 6;
  // The default folder is trimmed, unlike the folder of a schedule. The window from 22 to 6 is
  // valid although it ends at a lower hour, since it runs across midnight.
  s.default_folder = "  " + folder().string() + " ";
  const schedule::Settings saved = store().save_settings(s);
  EXPECT_EQ(saved.default_folder, folder().string());
  schedule::Store again(home(), folder(), clock_);
  EXPECT_EQ(again.settings(), saved);
}

TEST_F(ScheduleStore, FoldersUnderTheHomeFolderMayStartWithATilde) {
  // The tilde stands for the folder given to the store as its second argument, here the temporary
  // one, and not for the home folder of whoever runs the tests. The full path is what gets stored.
  const fs::path app = folder() / "work" / "myapp";
  fs::create_directories(app);
  auto r = once();
  r.cwd = "~/work/myapp";
  EXPECT_EQ(store().add(r).cwd, app.string());
  r.cwd = "~";
  EXPECT_EQ(store().add(r).cwd, folder().string());
  r.cwd = "~/work/other";
  EXPECT_EQ(tr_test::error_of([&] { store().add(r); }), "~/work/other is not a folder on this computer");

  schedule::Settings s;
  // Trimming comes before the tilde is looked at; otherwise the leading blank would hide it.
  s.default_folder = " ~/work/myapp";
  EXPECT_EQ(store().save_settings(s).default_folder, app.string());
  s.default_folder = "~/work/other";
  EXPECT_EQ(tr_test::error_of([&] { store().save_settings(s); }), "~/work/other is not a folder on this computer");
}

TEST_F(ScheduleStore, CancellingEndsAPendingScheduleAndNamesAnUnknownOne) {
  const schedule::Schedule s = store().add(once());
  std::vector<std::string> closed;
  const auto close = [&](const std::string& id) { closed.push_back(id); };
  EXPECT_EQ(tr_test::error_of([&] { store().cancel("nope", close); }), "no schedule nope");
  const schedule::Schedule done = store().cancel(s.id, close);
  EXPECT_EQ(done.state, State::done);
  EXPECT_EQ(done.note, "Cancelled");
  EXPECT_EQ(store().cancel(s.id, close).state, State::done);
  EXPECT_TRUE(closed.empty());

  // A running one keeps its state and its session is closed.
  store().with_file([&](schedule::File& f) {
    f.items[0].state = State::running;
    f.items[0].session_id = "tab-1";
    f.items[0].note.reset();
  });
  // Cancel only asks for the session to be closed. The state stays running until a scheduler's
  // next tick finds the tab gone and ends the run.
  const schedule::Schedule running = store().cancel(s.id, close);
  EXPECT_EQ(running.state, State::running);
  EXPECT_EQ(running.note, std::nullopt);
  EXPECT_EQ(closed, std::vector<std::string>{"tab-1"});
}

TEST_F(ScheduleStore, PairedDevicesReachTheSameOperationsWithLenientArguments) {
  const auto close = [](const std::string&) {};
  EXPECT_EQ(tr_test::error_of([&] { schedule::dispatch(store(), close, "schedule_remove", Json::object()); }),
            "`schedule_remove` is not a scheduling call");
  // Missing or ill-typed arguments are read as empty, and the checks of adding say so.
  EXPECT_EQ(tr_test::error_of([&] {
              schedule::dispatch(store(), close, "schedule_add", Json{{"prompt", 5}});
            }),
            "write what the agent should do");
  EXPECT_EQ(tr_test::error_of([&] {
              schedule::dispatch(store(), close, "schedule_add", Json{{"prompt", "go"}, {"idle_minutes", -5}});
            }),
            "close after between 1 and 720 idle minutes");
  // An unknown repeat becomes once here, where the file reader refuses it, and a start time that
  // is a number counts as none.
  const Json added = schedule::dispatch(
      store(), close, "schedule_add",
      Json{{"prompt", "go"}, {"cwd", folder().string()}, {"idle_minutes", 30}, {"repeat", "weekly"}, {"start_at", 7}});
  EXPECT_EQ(added["repeat"], "once");
  EXPECT_EQ(added["start_at"], nullptr);
  EXPECT_EQ(added.begin().key(), "created_at");
  const Json list = schedule::dispatch(store(), close, "schedule_list", nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], added["id"]);
  EXPECT_EQ(schedule::dispatch(store(), close, "schedule_cancel", Json{{"id", added["id"]}})["note"], "Cancelled");

  const Json saved =
      schedule::dispatch(store(), close, "schedule_settings_save", Json{{"settings", Json{{"max_running", 3}}}});
  EXPECT_EQ(saved["max_running"], 3);
  EXPECT_EQ(saved["default_idle_minutes"], 15);
  EXPECT_EQ(schedule::dispatch(store(), close, "schedule_settings", Json::object()), saved);
  // Settings are stricter than the arguments of adding: a value of the wrong type is an error and
  // is not read as empty.
  EXPECT_NE(
      tr_test::error_of([&] {
        schedule::dispatch(store(), close, "schedule_settings_save", Json{{"settings", Json{{"enabled", "yes"}}}});
      }).find("invalid type"),
      std::string::npos);
  // A list of the six values in order is read too.
  EXPECT_EQ(schedule::dispatch(store(), close, "schedule_settings_save",
                               Json{{"settings", Json::array({false, 20, "", 2, nullptr, nullptr})}})["enabled"],
            false);
}

TEST(ScheduleSettings, AShortListTakesTheDefaultsForWhatItLeavesOut) {
  struct Case {
    Json list;
    schedule::Settings read;
  };
  // The expected values build on each other in list order: enabled, idle minutes, folder, sessions
  // at once, start of the window, end of the window.
  schedule::Settings off;
  off.enabled = false;
  schedule::Settings three = off;
  three.default_idle_minutes = 20;
  three.max_running = 3;
  // A start without an end reads without complaint. The rule that both ends go together is checked
  // when settings are saved, not when they are read.
  schedule::Settings from_ten = three;
  from_ten.window_from = 10;
  const std::vector<Case> cases = {
      {Json::array(), schedule::Settings{}},
      {Json::array({false}), off},
      {Json::array({false, 20, "", 3}), three},
      {Json::array({false, 20, "", 3, 10}), from_ten},
  };
  for (const auto& c : cases) {
    schedule::Settings read;
    EXPECT_NO_THROW(read = schedule::read_settings(c.list)) << c.list.dump();
    EXPECT_EQ(read, c.read) << c.list.dump();
  }
  // Too few values are filled up, but a seventh has no setting to go to and makes the whole list
  // an error.
  EXPECT_NE(tr_test::error_of([] {
              schedule::read_settings(Json::array({true, 15, "", 2, 1, 2, 3}));
            }).find("invalid length 7"),
            std::string::npos);
}

}  // namespace
