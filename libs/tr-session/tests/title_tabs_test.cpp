// Automatic tab titles: the quick and the generated title of a chat tab's first message,
// which titles may replace which, the auto_titles setting, and the title watcher reading
// Claude Code's transcripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager_state.hpp"
#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_test.hpp"

namespace {

using namespace session_test;
using namespace tr_session;

// Keeps the log's order, so index 0 is the first title the tab got and the size counts how often
// its title was announced. Events of other kinds and of other tabs are skipped.
std::vector<event::Title> titles_of(const std::vector<SessionEvent>& events, const std::string& id) {
  std::vector<event::Title> out;
  for (const auto& e : events)
    if (auto* t = std::get_if<event::Title>(&e); t && t->id == id) out.push_back(*t);
  return out;
}

class TitleTabs : public ManagerTest {
 protected:
  TitleTabs() { set_title_interval(20ms); }
  // Stopping comes first: the environment guards below are destroyed after this body, so the
  // manager ends while their values still hold. The interval is then put back for tests that run
  // later in the same process.
  ~TitleTabs() override {
    stop();
    set_title_interval(3000ms);
  }

  Manager& open_with(Mode mode, const std::string& claude_path, bool auto_titles = true) {
    trust::Folders::open(data(), user()).trust(work());
    Settings s;
    s.mode = mode;
    s.claude_path = claude_path;
    s.auto_titles = auto_titles;
    return open_saved(s);
  }
  std::string fake_claude() const {
    return ((tr_test::source_dir() / "libs/tr-session/tests/fakes") / "fake_claude.py").string();
  }
  // The file comes into being with the first logged question, so its absence means that none was
  // asked.
  fs::path title_log() const { return dir_ / "title-log.jsonl"; }
  // The arguments of every title question the program was asked.
  std::vector<std::vector<std::string>> title_runs() const {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(title_log())) return out;
    const std::string text = tr_test::read_file(title_log());
    // One JSON object stands on each line. Text after the last line break is left out, so polling
    // while a program is still writing never parses half a line: a complete line followed by the
    // start of a second one counts as one run.
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(tr_core::json::parse(text.substr(start, end - start))["argv"].get<std::vector<std::string>>());
    return out;
  }
  // The file name is the tab's id, which is what ties a transcript to its tab. The project folder
  // name is fixed and does not follow from the work folder.
  void transcript(const std::string& id, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    fs::create_directories(home() / ".claude" / "projects" / "-home-work");
    tr_test::write_file(home() / ".claude" / "projects" / "-home-work" / (id + ".jsonl"), text);
  }
  // Waits for at least this many titles, so a test that needs an exact number has to check the
  // size afterwards.
  bool wait_titles(const std::string& id, std::size_t count) {
    return log_->wait([&](const auto& ev) { return titles_of(ev, id).size() >= count; });
  }
  // A chat tab of the fake Claude Code that waits for messages.
  std::string chat_tab() {
    // Written before the tab is created, because the program may read its script as soon as it
    // starts.
    tr_test::write_file(dir_ / "script.jsonl", R"({"init": {}})"
                                               "\n");
    const std::string id = manager_->create_agent(work().string()).id;
    // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(log_->wait_status(id, Status::ready));
    return id;
  }

  // These are set before the constructor body runs and so before any manager opens, which lets the
  // programs it starts inherit them. They need the base class's directory, which is already built
  // by then.
  tr_test::EnvGuard script_env_{"FAKE_CLAUDE_SCRIPT", (dir_ / "script.jsonl").string()};
  tr_test::EnvGuard title_log_env_{"FAKE_CLAUDE_TITLE_LOG", title_log().string()};
  tr_test::EnvGuard title_env_{"FAKE_CLAUDE_TITLE", "Safari login fix"};
};

TEST_F(TitleTabs, AChatTabsFirstMessageGivesAQuickThenAGeneratedTitle) {
  open_with(Mode::chat, fake_claude());
  const std::string id = chat_tab();
  manager_->send(id, "Please fix the login page. It fails on Safari.");
  ASSERT_TRUE(wait_titles(id, 2));

  // The quick title comes from the message alone: its first sentence, without "Please" and the
  // full stop, and with a capital. The generated one is the fake program's answer and follows as a
  // second event.
  const std::vector<event::Title> titles = titles_of(log_->all(), id);
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0].title, "Fix the login page");
  EXPECT_EQ(titles[0].title_source, TitleSource::prompt);
  EXPECT_EQ(titles[1].title, "Safari login fix");
  EXPECT_EQ(titles[1].title_source, TitleSource::generated);
  EXPECT_EQ(manager_->view(id)->title, "Safari login fix");
  EXPECT_NE(tr_test::read_file(data() / "sessions.json").find("Safari login fix"), std::string::npos);

  const auto runs = title_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Guards the range below, which takes the first three arguments. Those after them are left open.
  ASSERT_GE(runs[0].size(), 3u);
  EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 3),
            (std::vector<std::string>{"-p", "--model", "haiku"}));
}

TEST_F(TitleTabs, AutomaticTitlesOnlyRaiseTheSource) {
  open_with(Mode::chat, "/nonexistent/claude");
  struct Row {
    TitleSource from;
    TitleSource to;
    bool changes;
  };
  // All sixteen pairs of the four sources. Three change the title: folder to prompt, folder to
  // generated and prompt to generated. An equal or lower source never wins, and manual is refused
  // even as a target, since a user's choice arrives through rename.
  const std::vector<Row> rows = {
      {TitleSource::folder, TitleSource::folder, false},       {TitleSource::folder, TitleSource::prompt, true},
      {TitleSource::folder, TitleSource::generated, true},     {TitleSource::folder, TitleSource::manual, false},
      {TitleSource::prompt, TitleSource::folder, false},       {TitleSource::prompt, TitleSource::prompt, false},
      {TitleSource::prompt, TitleSource::generated, true},     {TitleSource::prompt, TitleSource::manual, false},
      {TitleSource::generated, TitleSource::folder, false},    {TitleSource::generated, TitleSource::prompt, false},
      {TitleSource::generated, TitleSource::generated, false}, {TitleSource::generated, TitleSource::manual, false},
      {TitleSource::manual, TitleSource::folder, false},       {TitleSource::manual, TitleSource::prompt, false},
      {TitleSource::manual, TitleSource::generated, false},    {TitleSource::manual, TitleSource::manual, false},
  };
  for (const Row& row : rows) {
    const std::string id = manager_->create_shell(work().string()).id;
    // A new shell tab starts with the folder source, so that case needs no setup. The others are
    // reached by rename or by one allowed raise from folder.
    if (row.from == TitleSource::manual) manager_->rename(id, "Chosen by the user");
    if (row.from == TitleSource::prompt || row.from == TitleSource::generated)
      manager_->set_title(id, "Earlier title", row.from);
    const SessionView before = *manager_->view(id);
    ASSERT_EQ(before.title_source, row.from);
    // Counted after the setup, which may have announced a title of its own. An accepted change
    // must add exactly one event and a refused one none.
    const std::size_t events = titles_of(log_->all(), id).size();

    manager_->set_title(id, "Later title", row.to);
    const SessionView after = *manager_->view(id);
    const std::string what = std::string(name(row.from)) + " -> " + std::string(name(row.to));
    if (row.changes) {
      EXPECT_EQ(after.title, "Later title") << what;
      EXPECT_EQ(after.title_source, row.to) << what;
      EXPECT_EQ(titles_of(log_->all(), id).size(), events + 1) << what;
    } else {
      EXPECT_EQ(after.title, before.title) << what;
      EXPECT_EQ(after.title_source, row.from) << what;
      EXPECT_EQ(titles_of(log_->all(), id).size(), events) << what;
    }
  }
  // An id without a tab must be harmless: the call has to return without throwing.
  manager_->set_title("no-such-tab", "Title", TitleSource::prompt);
}

TEST_F(TitleTabs, TheSameTitleTwiceIsOneEventAndKeepsTheSource) {
  open_with(Mode::chat, "/nonexistent/claude");
  const std::string id = manager_->create_shell(work().string()).id;
  manager_->set_title(id, "Same title", TitleSource::prompt);
  // Prompt to generated would be an allowed raise, but the text is equal, so neither the source
  // nor the log changes.
  manager_->set_title(id, "Same title", TitleSource::generated);
  EXPECT_EQ(titles_of(log_->all(), id).size(), 1u);
  EXPECT_EQ(manager_->view(id)->title_source, TitleSource::prompt);
}

TEST_F(TitleTabs, NothingChangesWhileAutomaticTitlesAreOff) {
  open_with(Mode::chat, fake_claude(), false);
  const std::string id = chat_tab();
  const std::string folder_title = manager_->view(id)->title;
  manager_->set_title(id, "Set title", TitleSource::prompt);
  manager_->name_from_prompt(id, "please rename the module");
  manager_->send(id, "Please fix the login page.");
  // Busy shows that the message was taken up. Without this wait the checks below could pass before
  // anything had happened.
  ASSERT_TRUE(log_->wait_status(id, Status::busy));
  EXPECT_EQ(manager_->view(id)->title, folder_title);
  EXPECT_EQ(manager_->view(id)->title_source, TitleSource::folder);
  EXPECT_TRUE(titles_of(log_->all(), id).empty());
  EXPECT_TRUE(title_runs().empty());
}

TEST_F(TitleTabs, TheWatcherTitlesTerminalClaudeTabsFromTheirTranscripts) {
  // Logs its arguments when asked a title question, recognised by -p as the first argument, and
  // then stays alive as a terminal program would. Through exec the sleep takes over the shell's
  // process, so no child is left behind when it is killed.
  write_script(bin() / "claude-terminal",
               "[ \"$1\" = -p ] && echo \"$@\" >> " + title_log().string() + "\nexec sleep 60\n");
  // Titles start once both transcripts are there, so no round sees one without the other.
  Manager& m = open_with(Mode::terminal, (bin() / "claude-terminal").string(), false);
  const std::string own = manager_->create_agent(work().string()).id;
  const std::string asked = manager_->create_agent(work().string()).id;
  transcript(own, {R"({"type":"user","message":{"role":"user","content":"please rename the module"}})",
                   R"({"type":"ai-title","aiTitle":"Module renaming"})"});
  transcript(asked, {R"({"type":"user","message":{"role":"user","content":"Can you rename the module?"}})"});
  // The settings are replaced as a whole, so the change starts from a copy of the current ones to
  // keep the mode and the program path.
  Settings s = m.settings();
  s.auto_titles = true;
  m.set_settings(s);
  ASSERT_TRUE(wait_titles(own, 1));
  ASSERT_TRUE(wait_titles(asked, 1));

  // This transcript holds both a request and Claude Code's own title. The first event is already
  // the generated one, so no quick title was announced before it.
  const std::vector<event::Title> first = titles_of(log_->all(), own);
  EXPECT_EQ(first[0].title, "Module renaming");
  EXPECT_EQ(first[0].title_source, TitleSource::generated);
  const std::vector<event::Title> second = titles_of(log_->all(), asked);
  EXPECT_EQ(second[0].title, "Rename the module");
  EXPECT_EQ(second[0].title_source, TitleSource::prompt);
  // Both titles came from the transcripts without a title question to the program.
  EXPECT_FALSE(fs::exists(title_log()));
}

TEST_F(TitleTabs, TheWatcherNamesChatTabsFromTheirFirstRequest) {
  open_with(Mode::chat, fake_claude());
  const std::string id = chat_tab();
  // Nothing is sent through the manager here, so the request can be known from the transcript
  // alone.
  transcript(id, {R"({"type":"user","message":{"role":"user","content":"Can you rename the module?"}})"});
  ASSERT_TRUE(wait_titles(id, 2));
  const std::vector<event::Title> titles = titles_of(log_->all(), id);
  EXPECT_EQ(titles[0].title, "Rename the module");
  EXPECT_EQ(titles[0].title_source, TitleSource::prompt);
  EXPECT_EQ(titles[1].title, "Safari login fix");
  EXPECT_EQ(titles[1].title_source, TitleSource::generated);
}

TEST_F(TitleTabs, AFailedGenerationIsTriedAgainAndKeepsTheQuickTitle) {
  // Hides the fixture's value for this test, leaving the fake program without a title to give. It
  // must be in place before the manager starts any program.
  tr_test::EnvGuard no_title("FAKE_CLAUDE_TITLE", std::nullopt);
  open_with(Mode::chat, fake_claude());
  const std::string id = chat_tab();
  transcript(id, {R"({"type":"user","message":{"role":"user","content":"Can you rename the module?"}})"});
  // Each naming starts once the one before it has ended.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (title_runs().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(title_runs().size(), 2u);
  EXPECT_EQ(manager_->view(id)->title, "Rename the module");
  EXPECT_EQ(manager_->view(id)->title_source, TitleSource::prompt);
  // The repeated attempts do not announce the quick title again.
  EXPECT_EQ(titles_of(log_->all(), id).size(), 1u);
  // Ended while this test's environment still holds.
  stop();
}

}  // namespace
