// Answering a tab's question: the launch's home-folder and folder-trust questions, and a
// question drawn on a terminal agent's screen, answered with keys the agent receives.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "tr_session/agents/trust.hpp"

namespace {

using namespace session_test;
using namespace tr_session;

// The question the fake agent draws, as the screen reader gives it back.
const terminal::Prompt kColours{"Pick a colour?", {}, {{"1", "Red"}, {"2", "Green"}, {"3", "Blue"}}, 1};

class Answer : public ManagerTest {
 protected:
  Answer() {
    // In chat mode it notes its start and takes lines. In a terminal it draws a question with
    // the second option marked, records every byte it receives, and draws "answered" once
    // Enter arrives.
    tr_test::write_file(bin() / "claude",
                        "#!/usr/bin/env python3\n"
                        "import os, sys, tty\n"
                        "rec = os.environ['TR_TEST_RECORD']\n"
                        "if '-p' in sys.argv:\n"
                        "    open(f'{rec}/chat-{os.getpid()}', 'w').close()\n"
                        "    for _ in sys.stdin: pass\n"
                        "    sys.exit(0)\n"
                        "tty.setraw(0)\n"
                        "os.write(1, '\\x1b[2J\\x1b[HPick a colour?\\r\\n  1. Red\\r\\n\\u276f 2. Green\\r\\n'\n"
                        "            '  3. Blue\\r\\n\\r\\nEnter to confirm \\u00b7 Esc to cancel\\r\\n'.encode())\n"
                        "with open(f'{rec}/keys-{os.getpid()}', 'ab', buffering=0) as log:\n"
                        "    while True:\n"
                        "        data = os.read(0, 64)\n"
                        "        if not data: break\n"
                        "        log.write(data)\n"
                        "        if b'\\r' in data: os.write(1, b'\\x1b[2J\\x1b[Hanswered\\r\\n')\n");
    ::chmod((bin() / "claude").c_str(), 0755);
  }

  // The files the fake agent left in the records folder whose names start with `prefix`.
  std::vector<fs::path> records_of(std::string_view prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(records()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }

  // Waits until the fake agent has started `count` times in a terminal, drawing its question.
  bool wait_terminal_starts(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (records_of("keys-").size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return records_of("keys-").size() == count;
  }

  // The tab's prompt, chat and status events from event `from` on; the title watcher may
  // send others between them.
  std::vector<SessionEvent> events_of(const std::string& id, std::size_t from) const {
    std::vector<SessionEvent> out;
    const auto events = log_->all();
    for (std::size_t i = from; i < events.size(); ++i) {
      const SessionEvent& e = events[i];
      if (auto* p = std::get_if<event::PromptChange>(&e); p && p->id == id) out.push_back(e);
      if (auto* c = std::get_if<event::Chat>(&e); c && c->id == id) out.push_back(e);
      if (auto* st = std::get_if<event::StatusChange>(&e); st && st->id == id) out.push_back(e);
    }
    return out;
  }

  // Waits for the tab's question to arrive in a prompt event.
  bool wait_prompt(const std::string& id, const terminal::Prompt& prompt) {
    return log_->wait([&](const auto& events) {
      for (const auto& e : events)
        if (auto* p = std::get_if<event::PromptChange>(&e); p && p->id == id && p->prompt == prompt) return true;
      return false;
    });
  }

  // What the agent received up to the mark written after the answer. The terminal hands the
  // bytes on in order, so everything before the mark came from the answer.
  std::string received_before_mark(Manager& m, const std::string& id) {
    m.write(id, "#");
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const fs::path& p : records_of("keys-")) {
        const std::string text = tr_test::read_file(p);
        if (text.ends_with("#")) return text.substr(0, text.size() - 1);
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the fake agent never received the mark");
  }

  // A terminal agent tab in the work folder showing the colour question.
  std::string asking_tab(Manager& m) {
    for (const fs::path& p : records_of("keys-")) fs::remove(p);
    const std::string id = m.create_agent(std::string("~/work")).id;
    if (!wait_prompt(id, kColours)) throw std::runtime_error("the question never showed");
    return id;
  }
};

TEST_F(Answer, AnOptionIsReachedWithArrowsFromTheMarkedOneThenConfirmed) {
  Manager& m = open();
  struct Case {
    std::string key;
    std::string keys;
  };
  for (const Case& c : {Case{"3", "\x1b[B\r"}, Case{"1", "\x1b[A\r"}, Case{"2", "\r"}, Case{"esc", "\x1b"}}) {
    const std::string id = asking_tab(m);
    m.answer(id, c.key);
    EXPECT_EQ(received_before_mark(m, id), c.keys) << c.key;
    // The stored question stays until the screen changes.
    if (c.key == "esc") {
      EXPECT_EQ(m.view(id)->prompt, kColours);
    }
    m.close(id);
  }
}

TEST_F(Answer, AKeyThatNamesNoOptionWritesNothing) {
  Manager& m = open();
  const std::string id = asking_tab(m);
  for (const std::string key : {"4", "Red", "", " 1", "ESC"})
    EXPECT_EQ(message_of([&] { m.answer(id, key); }), "no option " + key);
  EXPECT_EQ(received_before_mark(m, id), "");
  EXPECT_EQ(m.view(id)->status, Status::waiting);
}

TEST_F(Answer, WithoutAQuestionThereIsNothingToAnswer) {
  Manager& m = open();
  const SessionView shell = m.create_shell(std::string("~/work"));
  ASSERT_TRUE(log_->wait_output(shell.id, "$ "));
  for (const std::string key : {"1", "esc", "here"})
    EXPECT_EQ(message_of([&] { m.answer(shell.id, key); }), "nothing to answer") << key;

  // Once answered, the agent draws no question and the tab has none left.
  const std::string id = asking_tab(m);
  m.answer(id, "2");
  ASSERT_TRUE(log_->wait([&](const auto& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (auto* p = std::get_if<event::PromptChange>(&*it); p && p->id == id) return !p->prompt.has_value();
    return false;
  }));
  EXPECT_EQ(message_of([&] { m.answer(id, "esc"); }), "nothing to answer");
  EXPECT_EQ(message_of([&] { m.answer("nope", "1"); }), "no session nope");
}

TEST_F(Answer, TheHomeFolderQuestionStartsHereOnceOrAlways) {
  Manager& m = open();
  const SessionView once = m.create_agent(std::string("~"));
  ASSERT_EQ(once.prompt, trust::home_prompt("Claude"));

  // Any other choice leaves the question standing.
  for (const std::string key : {"folder", "no", "1", "esc"}) {
    EXPECT_EQ(message_of([&] { m.answer(once.id, key); }), "open a project folder in a new tab instead") << key;
    EXPECT_EQ(m.view(once.id)->prompt, trust::home_prompt("Claude"));
    EXPECT_EQ(m.view(once.id)->status, Status::waiting);
  }

  m.answer(once.id, "here");
  EXPECT_NE(m.view(once.id)->prompt, trust::home_prompt("Claude"));
  EXPECT_TRUE(wait_terminal_starts(1));
  EXPECT_FALSE(m.settings().allow_home);
  // The permission holds for this tab's restarts, not for other tabs.
  m.launch(once.id);
  EXPECT_TRUE(wait_terminal_starts(2));
  EXPECT_NE(m.view(once.id)->prompt, trust::home_prompt("Claude"));
  EXPECT_EQ(m.create_agent(std::string("~")).prompt, trust::home_prompt("Claude"));

  const SessionView always = m.create_agent(std::string("~"));
  m.answer(always.id, "always");
  EXPECT_TRUE(m.settings().allow_home);
  EXPECT_TRUE(wait_terminal_starts(3));
  EXPECT_FALSE(m.create_agent(std::string("~")).prompt.has_value());
  EXPECT_TRUE(wait_terminal_starts(4));

  // The standing permission was saved.
  stop();
  manager_.reset();
  EXPECT_TRUE(open().settings().allow_home);
}

class AnswerTrust : public Answer {
 protected:
  Manager& open_chat() {
    Manager& m = open();
    Settings s = m.settings();
    s.mode = Mode::chat;
    m.set_settings(s);
    return m;
  }
};

TEST_F(AnswerTrust, TrustingTheFolderRemembersItAndStartsTheAgent) {
  Manager& m = open_chat();
  const SessionView v = m.create_agent(std::string("~/work"));
  ASSERT_EQ(v.prompt, trust::prompt(work().string(), "Claude"));
  const std::size_t from = log_->size();
  m.answer(v.id, "1");

  EXPECT_TRUE(trust::Folders::open(data(), user()).trusted(work()));
  EXPECT_EQ(m.view(v.id)->status, Status::ready);
  EXPECT_FALSE(m.view(v.id)->prompt.has_value());
  const std::vector<SessionEvent> mine = events_of(v.id, from);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(write_event(mine[0]), R"({"type":"prompt","id":")" + v.id + R"(","prompt":null})");
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (records_of("chat-").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(records_of("chat-").size(), 1u);

  // Later tabs in the folder start without asking.
  EXPECT_FALSE(m.create_agent(std::string("~/work")).prompt.has_value());
}

TEST_F(AnswerTrust, DecliningLeavesTheTabExitedWithANotice) {
  Manager& m = open_chat();
  const SessionView v = m.create_agent(std::string("~/work"));
  ASSERT_TRUE(v.prompt.has_value());
  const std::size_t from = log_->size();
  m.answer(v.id, "2");

  EXPECT_EQ(m.view(v.id)->status, Status::exited);
  EXPECT_FALSE(m.view(v.id)->prompt.has_value());
  const std::vector<SessionEvent> mine = events_of(v.id, from);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(write_event(mine[0]), R"({"type":"prompt","id":")" + v.id + R"(","prompt":null})");
  auto* notice = std::get_if<event::Chat>(&mine[1]);
  ASSERT_NE(notice, nullptr) << write_event(mine[1]);
  EXPECT_EQ(std::get<chat::Notice>(notice->item).text,
            "Not started: this folder isn't trusted. Restart to be asked again.");
  EXPECT_EQ(write_event(mine[2]), R"({"type":"status","id":")" + v.id + R"(","status":"exited","mode":"chat"})");
  EXPECT_FALSE(trust::Folders::open(data(), user()).trusted(work()));
  EXPECT_FALSE(fs::exists(data() / "trusted-folders.json"));
  EXPECT_TRUE(records_of("chat-").empty());

  // With the question gone there is nothing left to answer; a restart asks again.
  EXPECT_EQ(message_of([&] { m.answer(v.id, "1"); }), "nothing to answer");
  m.launch(v.id);
  EXPECT_EQ(m.view(v.id)->prompt, trust::prompt(work().string(), "Claude"));
}

TEST_F(Answer, TrustingAFolderTakesTheFormLaunchesUse) {
  Manager& m = open();
  // A folder that does not exist stands for the home folder, as it does at a launch.
  m.trust_folder(dir_ / "missing");
  EXPECT_TRUE(trust::Folders::open(data(), user()).trusted(home()));
  EXPECT_FALSE(trust::Folders::open(data(), user()).trusted(dir_ / "elsewhere"));

  // The file cannot be replaced: the failure names the folder.
  fs::remove(data() / "trusted-folders.json");
  fs::create_directories(data() / "trusted-folders.json" / "blocked");
  try {
    m.trust_folder(work());
    ADD_FAILURE() << "trusting did not fail";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "remembering that " + work().string() + " is trusted");
    EXPECT_FALSE(e.causes().empty());
  }
}

}  // namespace
