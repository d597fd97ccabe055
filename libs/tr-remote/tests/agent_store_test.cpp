// The agent task file, its per-agent limit and the small readers of task requests.
#include <gtest/gtest.h>

#include <set>

#include "agent_fixture.hpp"

namespace {

using namespace agent_test;
using tr_remote::agent::Task;

Task task_of(std::string id, std::string owner) {
  Task t;
  t.id = std::move(id);
  t.owner = std::move(owner);
  t.session = "s-" + t.id;
  t.title = "title " + t.id;
  t.created_at = "2026-01-02T03:04:05Z";
  return t;
}

void write_tasks(const fs::path& file, const std::vector<Task>& tasks) {
  json::Ordered list = json::Ordered::array();
  for (const auto& t : tasks) list.push_back(tr_remote::agent::to_json(t));
  tr_test::write_file(file, json::write_pretty(list));
}

class AgentStore : public ::testing::Test {
 protected:
  Desk desk;
  fs::path file() const { return desk.agents_dir() / "tasks.json"; }
};

TEST_F(AgentStore, TheServerMakesItsTrustedWorkFolderAndAMissingFileIsNoTasks) {
  EXPECT_TRUE(fs::is_directory(desk.agents_dir() / "work"));
  const std::string trusted = tr_test::read_file(desk.dir() / "home" / ".tallowreach" / "trusted-folders.json");
  EXPECT_NE(trusted.find(fs::canonical(desk.agents_dir() / "work").string()), std::string::npos) << trusted;
  EXPECT_TRUE(desk.server().load().empty());
  EXPECT_EQ(tr_test::error_of([&] { (void)desk.server().task("a", "x"); }), "no task x");
}

TEST_F(AgentStore, TasksAreWrittenPrettyInDeclaredOrderAndContinuesOnlyWhenThere) {
  Task first = task_of("aaa", "agent-1");
  Task second = task_of("bbb", "agent-1");
  second.session = first.session;
  second.turn = 3;
  second.continues = "aaa";
  desk.server().save_task("agent-1", first);
  desk.server().save_task("agent-1", second);
  EXPECT_EQ(tr_test::read_file(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"aaa\",\n"
            "    \"owner\": \"agent-1\",\n"
            "    \"session\": \"s-aaa\",\n"
            "    \"title\": \"title aaa\",\n"
            "    \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "    \"turn\": 0\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"bbb\",\n"
            "    \"owner\": \"agent-1\",\n"
            "    \"session\": \"s-aaa\",\n"
            "    \"title\": \"title bbb\",\n"
            "    \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "    \"turn\": 3,\n"
            "    \"continues\": \"aaa\"\n"
            "  }\n"
            "]");
  EXPECT_FALSE(fs::exists(desk.agents_dir() / "tasks.tmp"));
  EXPECT_EQ(desk.server().load(), (std::vector<Task>{first, second}));
  EXPECT_EQ(desk.server().task("agent-1", "bbb"), second);
  EXPECT_EQ(tr_test::error_of([&] { (void)desk.server().task("agent-2", "bbb"); }), "no task bbb");
}

TEST_F(AgentStore, OlderFilesReadWithDefaultsAndAMissingFieldMakesTheFileUnreadable) {
  tr_test::write_file(file(), R"([{"id":"a","owner":"o","session":"s","title":"t","created_at":"c","extra":1}])");
  const auto tasks = desk.server().load();
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0].turn, 0U);
  EXPECT_EQ(tasks[0].continues, std::nullopt);

  tr_test::write_file(file(), R"([{"id":"a","owner":"o","session":"s","created_at":"c"}])");
  EXPECT_TRUE(tr_test::error_of([&] { (void)desk.server().load(); }).starts_with("missing field `title` at line 1"));
  // Saving over a file that does not read fails and leaves it as it was.
  EXPECT_TRUE(tr_test::error_of([&] {
                desk.server().save_task("o", task_of("b", "o"));
              }).starts_with("missing field `title` at line 1"));
  EXPECT_EQ(tr_test::read_file(file()), R"([{"id":"a","owner":"o","session":"s","created_at":"c"}])");
}

TEST_F(AgentStore, AnAgentKeepsItsNewestFiveHundredAndOthersLoseNone) {
  std::vector<Task> tasks;
  for (int i = 0; i < 500; ++i) {
    tasks.push_back(task_of(fmt::format("a{:03}", i), "agent-a"));
    if (i % 100 == 0) tasks.push_back(task_of(fmt::format("b{:03}", i), "agent-b"));
  }
  write_tasks(file(), tasks);
  desk.server().save_task("agent-a", task_of("a500", "agent-a"));
  const auto after = desk.server().load();
  ASSERT_EQ(after.size(), 505U);
  // The first of agent-a's tasks is gone; agent-b's five and everything's order stay.
  std::vector<Task> expected(tasks.begin(), tasks.end());
  expected.erase(expected.begin());
  expected.push_back(task_of("a500", "agent-a"));
  EXPECT_EQ(after, expected);

  // agent-b saving more drops none of agent-a's.
  desk.server().save_task("agent-b", task_of("b999", "agent-b"));
  const auto later = desk.server().load();
  EXPECT_EQ(std::count_if(later.begin(), later.end(), [](const Task& t) { return t.owner == "agent-a"; }), 500);
  EXPECT_EQ(std::count_if(later.begin(), later.end(), [](const Task& t) { return t.owner == "agent-b"; }), 6);
}

TEST(AgentTasks, DroppingTheOldestTakesOnlyTheOwnersFirstTasks) {
  std::vector<Task> tasks = {task_of("1", "a"), task_of("2", "b"), task_of("3", "a"), task_of("4", "a"),
                             task_of("5", "b")};
  tr_remote::agent::drop_oldest(tasks, "a", 2);
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "4", "5"}));
}

TEST(AgentTasks, TitlesAreCutByCharactersAndIdsAreLowerHex) {
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  const std::string cut = tr_remote::agent::first_chars(accented, 120);
  EXPECT_EQ(cut.size(), 240U);
  EXPECT_EQ(tr_remote::agent::first_chars("a😀b", 2), "a😀");
  EXPECT_EQ(tr_remote::agent::first_chars("short", 120), "short");
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = tr_remote::agent::random_id(24);
    EXPECT_EQ(id.size(), 24U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50U);
}

TEST(AgentTasks, ThePromptCarriesItsContextWithinTheLimit) {
  const std::string limit(tr_remote::agent::kPromptBytes - 4, 'p');
  struct Case {
    json::Value args;
    std::string prompt_or_error;
  };
  const std::vector<Case> cases = {
      {args({{"prompt", "  do it  "}}), "do it"},
      {args({{"prompt", "do it"}, {"context", 5}}), "do it"},
      {args({{"prompt", "do it"}, {"context", " \n "}}), "do it"},
      {args({{"prompt", "do it"}, {"context", " the repo "}}), "do it\n\n<context>\nthe repo\n</context>"},
      {args({{"prompt", " " + limit + " "}, {"context", "ctxt"}}), limit + "\n\n<context>\nctxt\n</context>"},
      {args({{"prompt", limit}, {"context", "ctxt!"}}),
       "`prompt` and `context` are too long (at most 256 KB together)"},
      {args({{"prompt", "  "}}), "`title` and `prompt` must not be empty"},
      {args({{"prompt", 3}}), "missing `prompt`"},
      {json::Value::array(), "missing `prompt`"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = tr_remote::agent::prompt_of(c.args);
    } catch (const std::exception& e) {
      got = tr_core::Error::from(e).chain();
    }
    EXPECT_EQ(got, c.prompt_or_error) << c.args.dump().substr(0, 80);
  }
}

}  // namespace
