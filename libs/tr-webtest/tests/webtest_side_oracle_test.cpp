// One .side file of 58 commands on a local page, run by selenium-side-runner (the official runner of .side files)
// and by the runner on the same chromedriver: every command passes, fails or is not run alike.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tr_browser/driver.hpp"
#include "tr_browser/side.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_test.hpp"
#include "tr_webtest/runner.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = tr_browser::webdriver;
namespace drv = tr_browser::driver;
namespace runner = tr_webtest::runner;
namespace side = tr_browser::side;

constexpr const char* kOraclePage = R"HTML(<!doctype html>
<html><head><title>Oracle page</title></head><body>
<h1 id="head">Welcome   home</h1>
<p id="msg">ready</p>
<input id="name" value="start">
<input id="ro" readonly value="fixed">
<input id="off" disabled value="off">
<input id="agree" type="checkbox">
<input id="news" type="checkbox" checked>
<select id="fruit"><option value="a">Apple</option><option value="b">Banana</option><option value="c">Cherry</option></select>
<button id="btn" onclick="add('c')" ondblclick="add('d')" onmouseover="document.getElementById('hover').textContent = 'hovered'">Press</button>
<div id="out"></div>
<div id="hover"></div>
<a id="lnk" href="/second">Second page</a>
<div id="later" style="display:none">Shown</div>
<script>
function add(s) { document.getElementById('out').textContent += s; }
setTimeout(() => { document.getElementById('later').style.display = 'block'; }, 500);
</script>
</body></html>)HTML";

// command, target, value
const std::vector<std::vector<std::string>> kOracleCommands = {
    {"open", "/oracle", ""},
    {"assertTitle", "Oracle page", ""},
    {"verifyTitle", "Wrong title", ""},
    {"assertText", "id=head", "Welcome home"},
    {"verifyText", "id=head", "Welcome"},
    {"assertNotText", "id=head", "Goodbye"},
    {"verifyNotText", "id=head", "Welcome home"},
    {"assertValue", "id=name", "start"},
    {"type", "id=name", "typed"},
    {"assertValue", "id=name", "typed"},
    {"verifyValue", "id=name", "start"},
    {"sendKeys", "id=name", "More"},
    {"verifyValue", "id=name", "typedMore"},
    {"assertEditable", "id=name", ""},
    {"verifyEditable", "id=ro", ""},
    {"assertNotEditable", "id=off", ""},
    {"verifyNotEditable", "id=name", ""},
    {"assertNotChecked", "id=agree", ""},
    {"check", "id=agree", ""},
    {"assertChecked", "id=agree", ""},
    {"verifyChecked", "id=news", ""},
    {"uncheck", "id=news", ""},
    {"verifyChecked", "id=news", ""},
    {"assertNotChecked", "id=news", ""},
    {"select", "id=fruit", "label=Banana"},
    {"assertSelectedValue", "id=fruit", "b"},
    {"verifySelectedLabel", "id=fruit", "Banana"},
    {"verifySelectedValue", "id=fruit", "c"},
    {"select", "id=fruit", "value=c"},
    {"assertSelectedLabel", "id=fruit", "Cherry"},
    {"assertNotSelectedValue", "id=fruit", "a"},
    {"verifyNotSelectedValue", "id=fruit", "c"},
    {"store", "hello", "greeting"},
    {"assert", "greeting", "hello"},
    {"verify", "greeting", "nope"},
    {"storeText", "id=msg", "m"},
    {"assert", "m", "ready"},
    {"storeValue", "id=name", "v"},
    {"verify", "v", "typedMore"},
    {"storeTitle", "t", "t"},
    {"assert", "t", "Oracle page"},
    {"executeScript", "return 6 * 7", "n"},
    {"assert", "n", "42"},
    {"echo", "${greeting}", ""},
    {"storeAttribute", "id=lnk@id", "a"},
    {"verify", "a", "lnk"},
    {"waitForElementVisible", "id=later", "5000"},
    {"verifyText", "id=later", "Shown"},
    {"waitForElementPresent", "id=out", "3000"},
    {"waitForElementNotPresent", "id=nothing", "1000"},
    {"mouseOver", "id=btn", ""},
    {"assertText", "id=hover", "hovered"},
    {"doubleClick", "id=btn", ""},
    {"verifyText", "id=out", "ccd"},
    {"click", "linkText=Second page", ""},
    {"assertTitle", "Second", ""},
    {"assertText", "id=p", "Nope"},
    {"click", "id=never", ""},
};

std::string oracle_strip_colours(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(SideOracle, TheOfficialRunnerAndOursAgreeOnEveryCommand) {
  const fs::path tool =
      tr_test::source_dir() / "third_party/npm/selenium-side-runner/node_modules/.bin/selenium-side-runner";
  ASSERT_TRUE(fs::exists(tool)) << "no selenium-side-runner in " << tool << " (scripts/bootstrap --test installs it)";
  ASSERT_EQ(kOracleCommands.size(), 58U);
  tr_test::TempDir home;
  webtest_fixture::LoopServer site([](httplib::Server& s) {
    s.Get("/oracle",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(kOraclePage, "text/html"); });
    s.Get("/second", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Second</title><p id=p>second</p>", "text/html");
    });
  });
  drv::Driver driver = drv::Driver::start(tr_core::config::TestConfig{},
                                          drv::Place::resolve(home.path(), tr_core::Environment::from_process()));
  std::vector<tr_browser::side::SideCommand> commands;
  for (const auto& c : kOracleCommands) commands.push_back(tr_browser::side::SideCommand::make(c[0], c[1], c[2]));
  const tr_browser::side::SideProject project = tr_browser::side::SideProject::single("oracle", site.url(), commands);
  const fs::path file = home / "oracle.side";
  project.save(file);

  // The official runner prints "passed" or "failed" with each command it ran, in order.
  tr_test::RunOptions options;
  options.timeout_secs = 300;
  options.cwd = home.path();
  const tr_test::RunResult official = tr_test::run(
      {tool.string(), "--server", driver.url(), "-c",
       "browserName=chrome goog:chromeOptions.args=[--headless=new,--no-sandbox]", "--debug", file.string()},
      options);
  std::vector<std::string> theirs(commands.size(), "not run");
  std::size_t next = 0;
  for (const std::string& raw : {official.out + official.err}) {
    const std::string text = oracle_strip_colours(raw);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      for (const char* verdict : {"passed", "failed"}) {
        const std::string mark = std::string("debug: ") + verdict + " ";
        if (!line.starts_with(mark)) continue;
        ASSERT_LT(next, theirs.size()) << line;
        EXPECT_TRUE(line.substr(mark.size()).starts_with(kOracleCommands[next][0] + "|")) << line;
        theirs[next++] = verdict;
      }
    }
  }
  ASSERT_GT(next, 50U) << official.out << official.err;

  auto session = std::make_shared<const wd::Session>(wd::Session::create(
      driver.url(), drv::capabilities(tr_core::config::TestConfig{}, driver.browser(), false, false)));
  runner::Runner ours(session, project.url, std::chrono::milliseconds(300), home / "shots");
  const runner::RunOutcome outcome = std::move(ours).run(project.tests.at(0));
  session->quit();
  std::vector<std::string> mine(commands.size(), "not run");
  for (const auto& s : outcome.steps) mine.at(s.index) = s.ok ? "passed" : "failed";

  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(mine[i], theirs[i]) << i << " " << kOracleCommands[i][0] << " " << kOracleCommands[i][1] << " "
                                  << kOracleCommands[i][2];
  }
  // The file covers all three outcomes.
  EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "not run"), 1);
  EXPECT_GE(std::count(theirs.begin(), theirs.end(), "failed"), 10);
}

}  // namespace
