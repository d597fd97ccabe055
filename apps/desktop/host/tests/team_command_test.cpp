// The page's `team` host command: the library command interface with the desktop's home folder.
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>

#include "commands/commands.hpp"
#include "tr_test.hpp"

namespace {
namespace team_command_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sends `team` calls through a Commands object built over a temporary home folder and waits for
// each reply. The helper turns the callback's answer into a pair of success flag and JSON, so a
// test can compare both at once. The test adds a folder as a collection, then lists and searches
// it, so its steps depend on their order.
class TeamCommand : public testing::Test {
 protected:
  std::pair<bool, Json> team(const std::string& name, Json args = Json::object()) {
    // A promise can't be copied, so the callback holds it through a shared pointer and stays
    // copyable itself.
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    commands.invoke(tr_desktop_lib::Call{"team", Json{{"name", name}, {"args", std::move(args)}}, {"main", true}},
                    [answer](bool ok, Json v) {
                      answer->set_value({ok, std::move(v)});
                    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << name;
    return future.get();
  }

  tr_test::TempDir dir;
  tr_test::EnvGuard models{"TR_MODELS_DIR", (dir / "no-models").string()};
  tr_test::EnvGuard library_home{"TR_LIBRARY_HOME", std::nullopt};
  tr_test::EnvGuard old_library_home{"EG_LIBRARY_HOME", std::nullopt};
  tr_core::Home home = tr_core::Home::at(dir.path() / "home");
  // Declared before `state`, whose posting lambda uses it: members are built from top to bottom
  // and destroyed in reverse.
  tr_core::runtime::Runtime runtime;
  tr_desktop_lib::AppState state = tr_desktop_lib::AppState::open(
      home, tr_core::config::Config{}, [this](std::function<void()> work) { asio::post(runtime.io(), work); });
  tr_desktop_lib::Context context = tr_desktop_lib::build_context({.endpoint = "https://t.example"});
  tr_desktop_lib::Commands commands{state, home, context, runtime};
};

TEST_F(TeamCommand, LibraryCommandsReachTheHomeFoldersLibrary) {
  fs::create_directories(dir / "handbook");
  tr_test::write_file(dir / "handbook" / "onboarding.md", "Ask for a laptop on the first day.\n");
  auto [ok, added] = team("library_add", {{"path", (dir / "handbook").string()}});
  ASSERT_TRUE(ok) << added.dump();
  EXPECT_EQ(added["added"]["collection"], "handbook");
  EXPECT_EQ(added["pushed"], nullptr);

  auto [listed, list] = team("library_list");
  ASSERT_TRUE(listed) << list.dump();
  // With no value given for either library variable, the library is expected under the temporary
  // home.
  EXPECT_EQ(list["home"], (home.dir / "library").string());
  EXPECT_EQ(list["collections"][0]["id"], "handbook");

  auto [found, hits] = team("library_search", {{"query", "laptop"}});
  ASSERT_TRUE(found) << hits.dump();
  ASSERT_EQ(hits["hits"].size(), 1u);
  EXPECT_EQ(hits["hits"][0]["path"], "onboarding.md");

  // A query of one space counts as missing. Refusals arrive as a false flag with plain text, not
  // as an exception.
  EXPECT_EQ(team("library_search", {{"query", " "}}), std::make_pair(false, Json("`query` is required")));
  EXPECT_EQ(team("library_remove", {{"id", "nope"}}), std::make_pair(false, Json("no collection nope")));
  EXPECT_EQ(team("library_publish"), std::make_pair(false, Json("unknown team command `library_publish`")));
}

}  // namespace team_command_test
}  // namespace
