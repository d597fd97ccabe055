// The shared JSON forms of goals, tasks, criteria, attempts and patterns.
#include <gtest/gtest.h>

#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/model.hpp"

using namespace tr_core;

namespace {

// Pins the exact JSON text of goals, tasks, attempts and patterns, so that a renamed key, a
// changed order or another number format shows up as a failure. Each test first writes an object
// with its optional fields unset, and most then fill them in and look at single keys. Times go in
// through at(), which parses the store's format and dereferences the result unchecked, so its text
// must be valid; they come out in ISO form with a "T" and a "Z".
model::Time at(const char* text) { return *tr_core::time::parse_store(text); }

model::Task sample_task() {
  model::Task t;
  t.id = "t23456";
  t.goal_id = "g23456";
  t.title = "Write \"tests\"";
  t.status = model::TaskStatus::in_progress;
  // A negative position is written as it is.
  t.position = -1;
  // One time with a fraction and one without: the first keeps its three digits, the second gets
  // none.
  t.created_at = at("2025-03-04 05:06:07.250+00:00");
  t.updated_at = at("2025-03-04 05:06:07+00:00");
  return t;
}

}  // namespace

TEST(Forms, GoalWithoutRepoOrPlanner) {
  model::Goal g;
  g.id = "g23456";
  g.title = "Ship";
  g.status = model::GoalStatus::planned;
  g.created_at = at("2025-03-04 05:06:07.250+00:00");
  // A microsecond needs all six digits, so the length of the fraction follows the value.
  g.updated_at = at("2025-03-04 05:06:07.000001+00:00");
  EXPECT_EQ(
      json::write(json::Value(g)),
      R"({"created_at":"2025-03-04T05:06:07.250Z","description":"","id":"g23456","languages":[],)"
      R"("planned_by":null,"repo":null,"status":"planned","title":"Ship","updated_at":"2025-03-04T05:06:07.000001Z"})");
  g.repo = "shop";
  g.languages = {"rust"};
  g.planned_by = "cache";
  // A Value is a snapshot of the goal, so it has to be built again after the fields change.
  auto v = json::Value(g);
  EXPECT_EQ(v["repo"], "shop");
  EXPECT_EQ(v["languages"], json::Value::array({"rust"}));
  EXPECT_EQ(v["planned_by"], "cache");
}

TEST(Forms, TaskTree) {
  auto t = sample_task();
  EXPECT_EQ(json::write(json::Value(t)),
            R"({"completed_at":null,"created_at":"2025-03-04T05:06:07.250Z","criteria":[],"depends_on":[],)"
            R"("description":"","estimate_minutes":null,"goal_id":"g23456","id":"t23456","parent_id":null,)"
            R"("position":-1,"started_at":null,"status":"in_progress","title":"Write \"tests\"",)"
            R"("updated_at":"2025-03-04T05:06:07Z"})");

  // Three states are possible here: an unset "met" is written as null, which differs from false.
  t.criteria = {{"builds", std::nullopt}, {"passes", true}};
  t.depends_on = {"a23456"};
  t.estimate_minutes = 15;
  auto v = json::Value(t);
  EXPECT_EQ(json::write(v["criteria"]), R"([{"met":null,"text":"builds"},{"met":true,"text":"passes"}])");
  EXPECT_EQ(v["depends_on"], json::Value::array({"a23456"}));
  EXPECT_EQ(v["estimate_minutes"], 15);
}

TEST(Forms, Attempt) {
  model::Attempt a{"t23456", model::Outcome::fail, "", at("2025-03-04 05:06:07+00:00")};
  EXPECT_EQ(json::write(json::Value(a)),
            R"({"created_at":"2025-03-04T05:06:07Z","notes":"","outcome":"fail","task_id":"t23456"})");
}

TEST(Forms, Pattern) {
  learn::Pattern p;
  p.id = "p23456";
  p.trigger = "tests flake";
  p.guidance = "rerun once";
  // Written as "1.0" and not "1", so a whole confidence still reads as a fraction.
  p.confidence = 1.0;
  p.status = learn::PatternStatus::approved;
  p.origin = learn::Origin::user;
  p.created_at = at("2025-03-04 05:06:07+00:00");
  p.updated_at = p.created_at;
  EXPECT_EQ(json::write(json::Value(p)),
            R"({"confidence":1.0,"created_at":"2025-03-04T05:06:07Z","guidance":"rerun once","id":"p23456",)"
            R"("last_used_at":null,"origin":"user","scope":"global","scope_value":"","source_episode_ids":[],)"
            R"("status":"approved","trigger":"tests flake","updated_at":"2025-03-04T05:06:07Z","uses":0})");
  p.confidence = 0.8;
  p.source_episode_ids = {3, 17};
  p.last_used_at = p.created_at;
  auto v = json::Value(p);
  // The shortest form that reads back to the same number, without trailing digits.
  EXPECT_EQ(json::write(v["confidence"]), "0.8");
  EXPECT_EQ(json::write(v["source_episode_ids"]), "[3,17]");
  EXPECT_EQ(v["last_used_at"], "2025-03-04T05:06:07Z");
  // JSON has no NaN, so null takes its place.
  p.confidence = std::nan("");
  EXPECT_TRUE(json::Value(p)["confidence"].is_null());
}
