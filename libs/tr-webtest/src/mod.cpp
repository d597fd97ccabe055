// The web test entry: checks, the session on the target, the tests run on it.
#include "tr_webtest/mod.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "tr_browser/driver.hpp"
#include "tr_browser/web_address.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/model.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_webtest/writer.hpp"

namespace tr_webtest {

namespace {

// Thrown by shared() when the app has published no browser record, and kept as the final error by
// open_shared when asking the app brings none either.
constexpr std::string_view kNoSharedBrowser =
    "no shared browser is open; open one in Tallowreach (Microbrowser → Browse) first";
constexpr std::string_view kSharedClosed =
    "the shared browser was closed; open it again in Tallowreach (Microbrowser → Browse)";

// Text made up only of whitespace counts as blank, so a verify text of spaces is refused like an
// empty one.
bool blank(std::string_view s) { return tr_core::text::trim_unicode(s).empty(); }

// The tests of the project that run: all, or those of the chosen name.
std::vector<std::size_t> chosen_tests(const tr_browser::side::SideProject& project, const TestOptions& options) {
  // Holds positions in project.tests, not pointers, so the result stays right when the project is
  // moved into Prepared. Tests sharing the chosen name all run: for names a, b, a and the choice
  // a, this gives 0 and 2.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < project.tests.size(); ++i) {
    if (!options.test_name || project.tests[i].name == *options.test_name) out.push_back(i);
  }
  // The message dereferences options.side, so this function may only be called when a side file is
  // given, as prepare does.
  if (out.empty()) {
    tr_core::fail("no test named {} in {}", options.test_name.value_or(""), options.side->string());
  }
  return out;
}

// The screenshot folders, owner-only: a page's screenshots may show what the user is signed in to.
std::filesystem::path private_shots_dir(const tr_core::Home& home, const std::string& run_id) {
  const auto all = home.file(tr_core::Location::screenshots);
  const auto dir = all / run_id;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", dir.string()), {ec.message()});
  // Both levels are set because create_directories applies default permissions to whatever it
  // creates. With replace, group and other bits are dropped, leaving mode 0700, also on a folder
  // that existed before.
  for (const auto& d : {all, dir}) {
    std::filesystem::permissions(d, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) throw tr_core::Error(fmt::format("making {} private", d.string()), {ec.message()});
  }
  return dir;
}

// Builds a fresh runner for one test. The screenshot folder is created on the way, so a folder
// that can't be made or locked down stops the test before any of its commands run.
runner::Runner make_runner(const std::shared_ptr<const tr_browser::webdriver::Session>& session,
                           const std::string& base, const tr_core::config::Config& config, const tr_core::Home& home,
                           const TestOptions& options, const std::string& run_id, bool native) {
  runner::Runner r(session, base, std::chrono::seconds(config.test.timeout_secs), private_shots_dir(home, run_id));
  r.set_native(native);
  r.set_user_home(home.user.home);
  // Uploads resolve from the folder of the side file. With folder /work and side tests/a.side that
  // is /work/tests; an absolute side path replaces folder in the join, so its own parent is used.
  if (options.side) {
    const std::filesystem::path& side = *options.side;
    r.set_upload_folder(
        (options.folder.empty() ? std::filesystem::absolute(side) : options.folder / side).parent_path());
  } else if (!options.folder.empty()) {
    r.set_upload_folder(options.folder, false);
  }
  return std::move(r).with_live(options.live, run_id);
}

// The run's label towards the browser extension: the chosen test's name, the only test's, else the project's.
std::string run_name(const TestOptions& options, const tr_browser::side::SideProject& project) {
  if (options.test_name) return *options.test_name;
  return project.tests.size() == 1 ? project.tests.front().name : project.name;
}

// Because this is noexcept and swallows quit's errors, run_test can call it while handling an
// exception and still rethrow the first failure, not one from closing the session.
void end_session(const tr_browser::webdriver::Session& session) noexcept {
  try {
    session.quit();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): ending a session is never reported
  }
}

}  // namespace

// Validates the options without touching a browser, so run_test calls it before it starts a driver
// or session. A side file wins over writing a test: with one, the URL and the verify text are both
// optional.
Prepared prepare(const TestOptions& options) {
  if (options.side) {
    // chosen starts empty and is filled on the next line, since picking tests needs the loaded
    // project.
    SideTests tests{.file = *options.side, .project = tr_browser::side::SideProject::load(*options.side), .chosen = {}};
    tests.chosen = chosen_tests(tests.project, options);
    if (options.url) tr_browser::check_web_address(*options.url);
    Prepared prepared;
    // A URL in the options overrides the one stored in the project. This and the name read
    // tests.project, so both must come before tests is moved.
    prepared.url = options.url.value_or(tests.project.url);
    prepared.name = run_name(options, tests.project);
    prepared.test = std::move(tests);
    return prepared;
  }
  if (!options.url) tr_core::fail("a URL is required unless --side is given");
  tr_browser::check_web_address(*options.url);
  if (blank(options.verify)) {
    tr_core::fail("say what to verify, e.g. tr test {} {}", *options.url,
                  tr_core::text::debug_quote("the cart total shows $19.99"));
  }
  // No test exists yet at this point, so the verify text doubles as the name.
  return {
      .test = WrittenTest{.url = *options.url, .verify = options.verify}, .url = *options.url, .name = options.verify};
}

// Runs the prepared tests one after another on a session that the caller opened and must end. A
// written test gives one report, a side file one per test that ran; an exception from any of them
// drops the reports gathered so far.
std::vector<TestReport> run_on_session(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                                       const tr_core::config::Config& config, const tr_core::Home& home,
                                       const TestOptions& options, const Prepared& prepared,
                                       const std::shared_ptr<const tr_browser::webdriver::Session>& session,
                                       bool native) {
  std::vector<TestReport> reports;
  if (const auto* written = std::get_if<WrittenTest>(&prepared.test)) {
    // project and plan must stay alive until judge_and_record returns, because judged holds plain
    // pointers to them and to outcome.
    const auto [project, plan] = write_test(*session, store, router, written->url, written->verify);
    if (home.dir.empty()) tr_core::fail("cannot find home directory");
    // One id ties together the screenshot folder, the live messages and the judged run, so it is
    // made before the runner.
    const std::string run_id = tr_core::model::new_id();
    auto runner = make_runner(session, written->url, config, home, options, run_id, native);
    const runner::RunOutcome outcome = std::move(runner).run(project.tests.front());
    Judged judged{
        .run_id = run_id,
        .url = written->url,
        .verify = written->verify,
        .name = project.name,
        .outcome = &outcome,
        .project = &project,
        .plan = &plan,
    };
    reports.push_back(judge_and_record(store, router, home, judged, options));
    return reports;
  }
  const auto& [file, project, chosen] = std::get<SideTests>(prepared.test);
  const std::string& base = prepared.url;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const tr_browser::side::SideTest& test = project.tests[chosen[i]];
    if (home.dir.empty()) tr_core::fail("cannot find home directory");
    const std::string run_id = tr_core::model::new_id();
    auto runner = make_runner(session, base, config, home, options, run_id, native);
    const runner::RunOutcome outcome = std::move(runner).run(test);
    // Without a verify text the judge is told where the test comes from, such as: test "login"
    // from shop.side.
    Judged judged{
        .run_id = run_id,
        .url = base,
        .verify =
            options.verify.empty() ? fmt::format("test \"{}\" from {}", test.name, file.string()) : options.verify,
        .name = test.name,
        .outcome = &outcome,
        .side_path = file,
    };
    reports.push_back(judge_and_record(store, router, home, judged, options));
    // Checked after the report is added, so the test during which the session ended is still
    // recorded. The tests after it can't run: with five chosen and the end at i = 1, left is 5 - 1
    // - 1 = 3.
    if (session->ended()) {
      const std::size_t left = chosen.size() - i - 1;
      if (left > 0) {
        std::fputs(
            fmt::format("Chrome ended the test run, so {} more test(s) from {} didn't run\n", left, file.string())
                .c_str(),
            stderr);
      }
      break;
    }
  }
  return reports;
}

std::filesystem::path shared_path(const tr_core::Home& home) {
  if (home.dir.empty()) tr_core::fail("cannot find home directory");
  return home.file(tr_core::Location::browser);
}

// Reads the record through which the app publishes its browser; a missing file becomes the message
// telling the user to open one.
tr_browser::browse::Shared shared(const tr_core::Home& home) {
  const auto path = shared_path(home);
  auto bytes = tr_core::paths::read_file(path);
  if (!bytes) throw tr_core::Error(std::string(kNoSharedBrowser));
  return tr_core::json::read_text<tr_browser::browse::Shared>(*bytes);
}

// Asks the running app for a browser, then polls until its record can be read. The record file is
// the only answer looked at, so a stale one must be removed before calling this.
tr_browser::browse::Shared open_in_app(const tr_core::Home& home, const TestOptions& options, const Prepared& prepared,
                                       std::chrono::milliseconds limit) {
  if (!options.live) tr_core::fail("the Tallowreach app isn't running");
  tr_core::json::Value request = tr_core::json::Value::object();
  request["type"] = "open_browser";
  request["url"] = prepared.url;
  (*options.live)(request);
  // The steady clock keeps the wait unaffected by changes to the system time. The deadline is
  // tested before each sleep, so with a limit of 1000 ms reads come at about 300, 600, 900 and
  // 1200 ms; a limit of zero fails without a read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    try {
      return shared(home);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): read again at the next poll
    }
  }
  tr_core::fail("the Tallowreach app didn't open its browser");
}

// Tries the published browser first and asks the app for a new one at most once: either when no
// record can be read, or when the recorded browser no longer answers.
tr_browser::webdriver::Session open_shared(const tr_core::Home& home, const TestOptions& options,
                                           const Prepared& prepared, std::chrono::milliseconds limit) {
  tr_browser::browse::Shared record;
  try {
    record = shared(home);
  } catch (const std::exception&) {
    // Saved before the inner try, because inside its handler the current exception would be the
    // one from open_in_app.
    const std::exception_ptr unpublished = std::current_exception();
    try {
      record = open_in_app(home, options, prepared, limit);
    } catch (const std::exception&) {
      std::rethrow_exception(unpublished);  // why nothing was published, not why the app didn't answer
    }
  }
  auto session = tr_browser::webdriver::Session::attach(record.webdriver, record.session);
  // A record can outlive its browser, so a harmless request proves that the session answers before
  // it is handed out.
  try {
    (void)session.current_url();
    return session;
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the published browser is gone
  }
  // The dead record has to go first, or the first poll in open_in_app would read it again and
  // return the same closed browser. A failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove(shared_path(home), ec);
  try {
    record = open_in_app(home, options, prepared, limit);
  } catch (const std::exception&) {
    throw tr_core::Error(std::string(kSharedClosed));
  }
  session = tr_browser::webdriver::Session::attach(record.webdriver, record.session);
  try {
    (void)session.current_url();
  } catch (const std::exception&) {
    throw tr_core::Error(std::string(kSharedClosed));
  }
  return session;
}

// Picks the session by target, runs the tests on it and ends it again, except for the shared
// browser. Telemetry comes last, one event per report, so a run that throws records none.
std::vector<TestReport> run_test(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                                 const tr_core::config::Config& config, const tr_core::Home& home,
                                 const TestOptions& options) {
  std::vector<TestReport> reports;
  if (options.target.as<tr_browser::target::Microbrowser>()) {
    const Prepared prepared = prepare(options);
    // The shared browser belongs to the app: its session stays open.
    const auto session = std::make_shared<const tr_browser::webdriver::Session>(open_shared(home, options, prepared));
    reports = run_on_session(store, router, config, home, options, prepared, session, false);
  } else {
    std::optional<Prepared> prepared;
    // Declared outside the branches so that the driver lives until the tests are done, and before
    // session so that it is destroyed after it.
    std::optional<tr_browser::driver::Driver> local_driver;
    std::shared_ptr<const tr_browser::webdriver::Session> session;
    bool native = false;
    if (const auto* phone = options.target.as<tr_browser::target::Appium>()) {
      std::optional<tr_core::json::Value> extra;
      if (config.test.capabilities) extra = tr_core::json::parse(*config.test.capabilities);
      const tr_core::json::Value caps = phone->target.capabilities(extra);
      native = tr_browser::appium::is_native(caps);
      // Refused before prepare and before a session is requested, since the test writer works from
      // a web page's outline.
      if (native && !options.side) {
        tr_core::fail("testing a native app needs a .side file (--side); tests are only written for web pages");
      }
      prepared = prepare(options);
      session = std::make_shared<const tr_browser::webdriver::Session>(
          tr_core::with_context(fmt::format("starting an Appium session at {}", phone->target.server),
                                [&] { return tr_browser::webdriver::Session::create(phone->target.server, caps); }));
    } else if (const auto* remote = options.target.as<tr_browser::target::Remote>()) {
      prepared = prepare(options);
      if (!options.open_remote)
        tr_core::fail("--target remote needs the browser link, which this caller does not give");
      const std::string label = options.test_name.value_or(options.verify);
      session = std::make_shared<const tr_browser::webdriver::Session>(tr_browser::webdriver::Session::external(
          options.open_remote(config.test.remote_timeout(), label, remote->code)));
    } else {
      prepared = prepare(options);
      local_driver.emplace(tr_browser::driver::Driver::start(
          config.test, tr_browser::driver::Place::resolve(home.dir, home.environment())));
      const tr_core::json::Value caps =
          tr_browser::driver::capabilities(config.test, local_driver->browser(), options.headed, options.mobile);
      native = tr_browser::appium::is_native(caps);
      session = std::make_shared<const tr_browser::webdriver::Session>(
          tr_browser::webdriver::Session::create(local_driver->url(), caps));
    }
    // Both ways out end the session: the handler catches everything, ends it and rethrows, while
    // the normal path ends it after the block.
    try {
      reports = run_on_session(store, router, config, home, options, *prepared, session, native);
    } catch (...) {
      end_session(*session);
      throw;
    }
    end_session(*session);
  }
  for (const auto& r : reports)
    tr_core::telemetry::record(home, tr_core::telemetry::Event::microbrowser_run(r.run.status == "pass"));
  return reports;
}

}  // namespace tr_webtest
