// Pattern and screenshot actions of the dispatcher.
#include <unistd.h>

#include <gmock/gmock.h>

#include "learn_fixture.hpp"
#include "tr_core/api.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/learn/episode.hpp"

using namespace learn_test;
using namespace tr_core;
using learn::PatternStatus;
using learn::Scope;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the dispatcher by action name and JSON arguments, against the fixture's store and a
// router built from no_model(), and offers helpers for replies, error messages and pattern ids.
class PatternActionsTest : public LearnTest {
 protected:
  PatternActionsTest() : router_(no_model()) {}

  Value call(std::string_view name, const Value& args = Value::object()) {
    return api::dispatch(store(), router_, where_, name, args);
  }
  std::string fails(std::string_view name, const Value& args = Value::object()) {
    // Gives the message of the error the action raises. A call that succeeds gives an empty
    // string, so comparing with a message also proves that the action failed.
    return error_of([&] { api::dispatch(store(), router_, where_, name, args); });
  }
  std::vector<std::string> ids(const Value& reply) {
    std::vector<std::string> out;
    // Keeps the order of the reply, which lets the tests check sorting as well as selection.
    for (const auto& p : reply["patterns"]) out.push_back(p["id"].get<std::string>());
    return out;
  }

  // Three statuses, each with two confidences; scopes keep the store from merging them.
  void three_statuses() {
    // The statuses and confidences are interleaved so that neither the order of insertion nor
    // confidence alone (0.9, 0.6, 0.4, 0.3) would produce the expected listing.
    approved_low = add_pattern("a1", "g", Scope::repo, "r1", 0.4, PatternStatus::approved).id;
    pending_low = add_pattern("p1", "g", Scope::repo, "r2", 0.3, PatternStatus::pending).id;
    approved_high = add_pattern("a2", "g", Scope::repo, "r3", 0.9, PatternStatus::approved).id;
    pending_high = add_pattern("p2", "g", Scope::repo, "r4", 0.6, PatternStatus::pending).id;
    rejected = add_pattern("x1", "g", Scope::repo, "r5", 0.5, PatternStatus::pending).id;
    // Added as pending and rejected in a second step through the store.
    store().set_pattern_status(rejected, PatternStatus::rejected);
  }

  llm::Router router_;
  std::string approved_low, approved_high, pending_low, pending_high, rejected;
};

TEST_F(PatternActionsTest, PatternsListsByStatusPendingFirst) {
  three_statuses();
  // Status first, then falling confidence: pending 0.6 and 0.3, then approved 0.9 and 0.4. The
  // rejected pattern is left out by default.
  const std::vector<std::string> default_order{pending_high, pending_low, approved_high, approved_low};
  EXPECT_EQ(ids(call("patterns")), default_order);
  // The order of the requested statuses does not affect the order of the reply.
  EXPECT_EQ(ids(call("patterns", json::parse(R"({"statuses":["approved","pending"]})"))), default_order);
  // A value that is not a list counts as no filter, whereas an empty list is a filter that matches
  // nothing.
  EXPECT_EQ(ids(call("patterns", json::parse(R"({"statuses":"rejected"})"))), default_order);
  EXPECT_EQ(json::write(call("patterns", json::parse(R"({"statuses":[]})"))), R"({"patterns":[]})");
  // Entries that are not strings are skipped, and a repeated status does not repeat its patterns.
  EXPECT_EQ(ids(call("patterns", json::parse(R"({"statuses":[1,null,"rejected","rejected"]})"))),
            std::vector<std::string>{rejected});
  // An unknown word is an error even beside a valid one, and case matters.
  EXPECT_EQ(fails("patterns", json::parse(R"({"statuses":["pending","PENDING"]})")), "invalid PatternStatus: PENDING");

  const auto written = json::write(call("patterns")["patterns"][0]);
  // Offsets of the keys in the written text; rising offsets show that the keys come out in
  // alphabetical order.
  std::vector<std::size_t> at;
  for (const char* key : {"confidence", "created_at", "guidance", "id", "last_used_at", "origin", "scope",
                          "scope_value", "source_episode_ids", "status", "trigger", "updated_at", "uses"})
    at.push_back(written.find(std::string("\"") + key + "\":"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << written;
  // A missing key gives npos, the largest value, which would still count as sorted at the end of
  // the list, so absence needs its own check.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
}

TEST_F(PatternActionsTest, EditPatternRewritesAndApproves) {
  auto p = add_pattern("deploying docs", "run make docs", Scope::repo, "org/app", 0.5, PatternStatus::pending);

  // An edit with no new text still approves the pattern. A scope value sent without a scope is
  // ignored, so "org/app" stays.
  const Value same = call("edit_pattern", Value{{"id", p.id}, {"scope_value", "other"}})["pattern"];
  EXPECT_EQ(same["trigger"], "deploying docs");
  EXPECT_EQ(same["scope"], "repo");
  EXPECT_EQ(same["scope_value"], "org/app");
  EXPECT_EQ(same["status"], "approved");
  // The reply must match what was stored, not merely echo the request.
  EXPECT_EQ(same, Value(store().pattern(p.id)));

  // Shows the clean-up of edited text: the leading "When", the final full stop and outer spaces
  // go, and a site's scope value is also put in lower case.
  const Value changed = call("edit_pattern", Value{{"id", p.id},
                                                   {"trigger", "  When releasing the docs. "},
                                                   {"guidance", " tag first "},
                                                   {"scope", "site"},
                                                   {"scope_value", " Docs.Example.COM "}})["pattern"];
  EXPECT_EQ(changed["trigger"], "releasing the docs");
  EXPECT_EQ(changed["guidance"], "tag first");
  EXPECT_EQ(changed["scope"], "site");
  EXPECT_EQ(changed["scope_value"], "docs.example.com");

  // Changing the scope needs a new value with it; the stored "docs.example.com" is not carried
  // over.
  EXPECT_EQ(fails("edit_pattern", Value{{"id", p.id}, {"scope", "repo"}}), "a repo pattern needs a scope value");
  EXPECT_EQ(fails("edit_pattern", Value{{"id", p.id}, {"scope", "Repo"}, {"scope_value", "x"}}), "invalid Scope: Repo");
  // The text is not empty as sent, only after the clean-up has removed "when" and the dots.
  EXPECT_EQ(fails("edit_pattern", Value{{"id", p.id}, {"trigger", "when ..."}}),
            "pattern trigger and guidance must not be empty");
  EXPECT_THAT(fails("edit_pattern", Value{{"id", "nope"}}), StartsWith("no pattern with id"));
  EXPECT_EQ(fails("edit_pattern", Value{{"scope", "global"}}), "missing argument \"id\"");
  // None of the refused edits may leave a partial change behind.
  EXPECT_EQ(Value(store().pattern(p.id)), changed);
}

TEST_F(PatternActionsTest, PatternActionApprovesRejectsAndDeletes) {
  auto p = add_pattern("t", "g", Scope::global, "", 0.5, PatternStatus::pending);
  // Action words must match exactly: a capital letter or a trailing space is enough to be refused.
  for (const char* word : {"Approve", "approve ", "remove"}) {
    EXPECT_EQ(fails("pattern_action", Value{{"id", p.id}, {"action", word}}),
              "unknown pattern action " + tr_core::text::debug_quote(word));
    // With an unknown id as well, the complaint is still about the action, so the word is checked
    // before the pattern is looked up.
    EXPECT_EQ(fails("pattern_action", Value{{"id", "nope"}, {"action", word}}),
              "unknown pattern action " + tr_core::text::debug_quote(word));
  }
  EXPECT_EQ(store().pattern(p.id).status, PatternStatus::pending);
  // A missing id is reported ahead of the unknown action, which puts the argument check first of
  // all.
  EXPECT_EQ(fails("pattern_action", Value{{"action", "zap"}}), "missing argument \"id\"");

  const Value approved = call("pattern_action", Value{{"id", p.id}, {"action", "approve"}});
  EXPECT_EQ(approved["pattern"]["status"], "approved");
  // Approving changes the status and leaves the confidence at its 0.5.
  EXPECT_EQ(approved["pattern"]["confidence"], 0.5);
  EXPECT_EQ(call("pattern_action", Value{{"id", p.id}, {"action", "reject"}})["pattern"]["status"], "rejected");
  // A rejected pattern can still be deleted, and the reply then carries only its id.
  EXPECT_EQ(json::write(call("pattern_action", Value{{"id", p.id}, {"action", "delete"}})),
            R"({"deleted":")" + p.id + R"("})");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM patterns"), std::vector<std::string>{"0"});
  // The pattern's vector sits in a table of its own and must go with it.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pattern_vec"), std::vector<std::string>{"0"});
  EXPECT_THAT(fails("pattern_action", Value{{"id", p.id}, {"action", "delete"}}), StartsWith("no pattern with id"));
}

// ---- Screenshots -----------------------------------------------------------------------------

class ScreenshotTest : public PatternActionsTest {
 protected:
  fs::path shots() const { return home_.path() / "screenshots"; }
  std::string shot(const fs::path& p) { return fails("screenshot", Value{{"path", p.string()}}); }
};

TEST_F(ScreenshotTest, NothingBeforeTheFolderExists) {
  // No path is given, yet the missing folder is what gets reported. Once the folder exists, the
  // same call complains of the missing argument, as a later test shows.
  EXPECT_THAT(fails("screenshot"), StartsWith("no screenshots yet: "));
  EXPECT_THAT(shot(home_.path() / "x.png"), StartsWith("no screenshots yet: "));
}

TEST_F(ScreenshotTest, ServesPngFilesBelowTheFolder) {
  fs::create_directories(shots() / "run1" / "deep");
  tr_test::write_file(shots() / "run1" / "deep" / "step-1.png", "abc");
  tr_test::write_file(shots() / "empty.png", "");
  // "YWJj" is the base64 form of the three bytes "abc".
  EXPECT_EQ(json::write(call("screenshot", Value{{"path", (shots() / "run1" / "deep" / "step-1.png").string()}})),
            R"({"data_url":"data:image/png;base64,YWJj"})");
  // An empty file is served too, as a data URL with nothing after the comma.
  EXPECT_EQ(call("screenshot", Value{{"path", (shots() / "empty.png").string()}})["data_url"],
            "data:image/png;base64,");
  // A path that wanders out and back in still names a file below the folder.
  EXPECT_EQ(call("screenshot", Value{{"path", (shots() / "run1" / ".." / "empty.png").string()}})["data_url"],
            "data:image/png;base64,");
  // A link elsewhere that leads into the folder is served too.
  fs::create_symlink(shots() / "run1" / "deep" / "step-1.png", home_.path() / "link.png");
  EXPECT_EQ(call("screenshot", Value{{"path", (home_.path() / "link.png").string()}})["data_url"],
            "data:image/png;base64,YWJj");
}

TEST_F(ScreenshotTest, RefusesEverythingOutsideTheFolderOrNotPng) {
  fs::create_directories(shots() / "run1" / "folder.png");
  // Its path begins with the same characters as the real folder's, so a plain comparison of text
  // prefixes would wrongly accept the file in it.
  fs::create_directories(home_.path() / "screenshots-old");
  // Differs from an accepted file only in the case of its extension.
  tr_test::write_file(shots() / "run1" / "big.PNG", "x");
  // A name made only of ".png" has no extension in the terms of std::filesystem, so it does not
  // count as a PNG file.
  tr_test::write_file(shots() / "run1" / ".png", "x");
  tr_test::write_file(home_.path() / "screenshots-old" / "a.png", "secret");
  tr_test::write_file(home_.path() / "secret.png", "secret");
  tr_test::write_file(home_.path() / "tallowreach.txt", "secret");
  // Both links lie below the folder but lead out of it, one directly to a file and one through a
  // parent folder, so the check has to follow links before comparing.
  fs::create_symlink(home_.path() / "secret.png", shots() / "run1" / "escape.png");
  fs::create_symlink(home_.path(), shots() / "run1" / "up");

  EXPECT_EQ(fails("screenshot"), "missing argument \"path\"");
  // A path that does not exist has its own message, separate from the refusal below.
  EXPECT_THAT(shot(shots() / "run1" / "missing.png"), StartsWith("screenshot not found: "));
  const std::vector<fs::path> refused = {
      shots(),
      shots() / "run1" / "big.PNG",
      shots() / "run1" / ".png",
      home_.path() / "screenshots-old" / "a.png",
      shots() / ".." / "secret.png",
      shots() / "run1" / ".." / ".." / "secret.png",
      home_.path() / "secret.png",
      shots() / "run1" / "escape.png",
      shots() / "run1" / "up" / "secret.png",
      shots() / "run1" / "up" / "tallowreach.txt",
  };
  // One message covers all the reasons for refusal, and the path is printed to tell the cases
  // apart.
  for (const auto& p : refused) EXPECT_EQ(shot(p), "not a screenshot") << p;
  // The name and place are acceptable here, so the request gets as far as reading and ends with
  // the system's own error text.
  EXPECT_EQ(shot(shots() / "run1" / "folder.png"), "Is a directory");
}

TEST_F(ScreenshotTest, RelativePathsResolveAgainstTheCurrentFolder) {
  fs::create_directories(shots());
  tr_test::write_file(shots() / "a.png", "hi");
  // The current folder belongs to the whole process, so it is put back before the expectations and
  // later tests do not inherit it.
  const auto before = fs::current_path();
  fs::current_path(shots());
  const auto inside = error_of([&] { call("screenshot", Value{{"path", "a.png"}}); });
  const auto outside = shot("../../../etc/passwd");
  fs::current_path(before);
  // An empty message means that the relative path was found and served.
  EXPECT_EQ(inside, "");
  EXPECT_EQ(outside, "not a screenshot");
}
