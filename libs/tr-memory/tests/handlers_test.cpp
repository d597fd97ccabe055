// The topic check and the shown list of the prompt handler, over a memory home in a
// temporary folder and the generated test model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/handlers.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace hooks = tr_memory::hooks;
using Json = nlohmann::json;
using testing::HasSubstr;

// Both prompts are long enough to pass the length check that turns away "fix the cart test".
const std::string kPrompt = "Please fix the failing checkout test in the cart module";
const std::string kOther = "Write a short poem about autumn leaves falling slowly";

class TopicCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  // The vectors are kept in one file per session, named after the session id that check() passes.
  fs::path topic_file() const { return dir / "memory" / "cache" / "topic" / "s-1.json"; }
  Json topic() const { return Json::parse(tr_test::read_file(topic_file())); }
  void set_topic(const Json& vectors) const {
    fs::create_directories(topic_file().parent_path());
    tr_test::write_file(topic_file(), tr_core::json::write(vectors));
  }
  // Stored vectors that nothing is like.
  static Json unlike(std::size_t n) {
    // A zero vector has likeness 0 to every prompt. Its length is taken from a real embedding, so
    // it fits whatever size the test model has.
    return Json(std::vector<std::vector<float>>(n, std::vector<float>(tr_core::embed::embed(kPrompt).size(), 0.0F)));
  }
  // The content is not JSON, so it is the size of 400,000 bytes alone that makes the session count
  // as long.
  std::optional<std::string> long_transcript() const {
    const fs::path path = dir / "transcript.jsonl";
    tr_test::write_file(path, std::string(400'000, 'x'));
    return path.string();
  }
  std::optional<std::string> check(const std::string& prompt, const std::optional<std::string>& transcript) const {
    return hooks::topic_check(settings, "s-1", prompt, transcript);
  }

  tr_test::TempDir dir;
  tr_memory::config::Config settings =
      tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / "memory.env", {});
};

// One prompt is too short, one is the start of a continued session (found despite its leading
// blanks) and one is an interruption mark. All return before the topic file is created.
TEST_F(TopicCheck, ShortOrContinuedPromptsAreNotLookedAt) {
  for (const std::string_view prompt :
       {"fix the cart test", "  This session is being continued from a previous conversation that ran",
        "[Request interrupted by user for tool use] and more words here"}) {
    EXPECT_EQ(check(std::string(prompt), long_transcript()), std::nullopt) << prompt;
  }
  EXPECT_FALSE(fs::exists(topic_file()));
}

// The list is a sliding window: the fourth call drops the oldest vector, so the size stays at 3.
TEST_F(TopicCheck, KeepsTheLastThreeVectorsOfOneTopic) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check(kPrompt, long_transcript()), std::nullopt);
  const Json stored = topic();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].size(), tr_core::embed::embed(kPrompt).size());
}

// Needs two stored vectors, a prompt unlike both and a long transcript. The list then restarts
// with the new prompt's vector alone, so the next prompt is compared with the new topic.
TEST_F(TopicCheck, AChangeInALongSessionIsToldAndStartsAfresh) {
  set_topic(unlike(2));
  const auto notice = check(kOther, long_transcript());
  ASSERT_TRUE(notice);
  EXPECT_THAT(*notice, HasSubstr("/clear or a new tab"));
  EXPECT_EQ(topic().size(), 1u);
  const std::string log = tr_test::read_file(dir / "memory" / "memory.log");
  EXPECT_THAT(log, HasSubstr("topic change s-1: best likeness 0.00"));
}

// Without a transcript, or with a path that does not exist, the session counts as short: the list
// still goes from 3 vectors to 1, but nothing is said.
TEST_F(TopicCheck, AChangeInAShortSessionOnlyStartsAfresh) {
  for (const std::optional<std::string>& transcript :
       {std::optional<std::string>(), std::optional<std::string>((dir / "missing.jsonl").string())}) {
    set_topic(unlike(3));
    EXPECT_EQ(check(kOther, transcript), std::nullopt);
    EXPECT_EQ(topic().size(), 1u);
  }
}

// One stored vector is too little to judge a topic by, so the unlike prompt is appended, giving 2,
// and the list is not restarted.
TEST_F(TopicCheck, TheFirstTwoPromptsNeverGetANotice) {
  set_topic(unlike(1));
  EXPECT_EQ(check(kOther, long_transcript()), std::nullopt);
  EXPECT_EQ(topic().size(), 2u);
}

// Cut-off JSON, an object and a list of strings must neither throw nor block later checks. The
// file is overwritten with the one new vector.
TEST_F(TopicCheck, AnUnreadableTopicFileCountsAsEmpty) {
  for (const std::string_view text : {"[[0.1, 0.2", "{\"a\": 1}", "[[\"x\"]]"}) {
    fs::create_directories(topic_file().parent_path());
    tr_test::write_file(topic_file(), text);
    EXPECT_EQ(check(kPrompt, long_transcript()), std::nullopt) << text;
    EXPECT_EQ(topic().size(), 1u) << text;
  }
}

TEST(SaveShown, ReplacesTheListAndDropsListsOlderThanTwoDays) {
  tr_test::TempDir dir;
  const auto settings = tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / "memory.env", {});
  const fs::path folder = dir / "memory" / "cache" / "shown";
  fs::create_directories(folder);
  tr_test::write_file(folder / "old.json", "[\"a\"]");
  tr_test::write_file(folder / "recent.json", "[\"b\"]");
  // The ages of 49 and 47 hours lie on either side of the 48-hour limit, with an hour to spare
  // against slow runs.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(folder / "old.json", now - std::chrono::hours(49));
  fs::last_write_time(folder / "recent.json", now - std::chrono::hours(47));

  // The quotes and the line break check that the entries are escaped as JSON and read back
  // unchanged.
  hooks::save_shown(settings, "s-1", {"one \"quoted\"", "two\nlines"});
  EXPECT_FALSE(fs::exists(folder / "old.json"));
  EXPECT_TRUE(fs::exists(folder / "recent.json"));
  EXPECT_EQ(Json::parse(tr_test::read_file(folder / "s-1.json")),
            Json(std::vector<std::string>{"one \"quoted\"", "two\nlines"}));

  // Without a session id there is no file to name, so nothing is written: recent.json and s-1.json
  // remain.
  hooks::save_shown(settings, "", {"ignored"});
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

}  // namespace
