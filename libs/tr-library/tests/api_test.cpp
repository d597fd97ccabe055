/*
 * Drives the library and team commands by name through one dispatch function, with JSON arguments
 * and JSON answers, as a caller from outside would. Each test gets a fresh temporary home, so
 * collections and settings made by one call are seen by the next call of the same test only. The
 * tests check the exact keys, defaults and error texts of the answers. The last one also runs
 * against a fake team service, to see when changes are uploaded and when they stay pending.
 */
#include "tr_library/api.hpp"

#include <gtest/gtest.h>

#include "fake_team_service.hpp"
#include "fixture.hpp"
#include "tr_core/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using tr_core::json::Value;
using tr_library_test::put;
using tr_test::message_of;

// A home folder with its library inside, the lexical embedder (no model files) and the user's home folder.
struct ApiTest : ::testing::Test {
  // Declared first, since the members below build their paths from it and members are initialised
  // in order of declaration.
  tr_test::TempDir dir;
  tr_test::EnvGuard models{"TR_MODELS_DIR", (dir / "no-models").string()};
  tr_test::EnvGuard lib_home{"TR_LIBRARY_HOME", std::nullopt};
  tr_test::EnvGuard old_home{"EG_LIBRARY_HOME", std::nullopt};
  tr_test::EnvGuard user{"TR_USER_ID", "alice"};
  // The user's home folder is set to the temporary folder, which is what "~" stands for in the
  // paths that the tests pass.
  tr_core::Home home = tr_core::Home::at(dir / ".tr", [this] {
    tr_core::UserFolders user;
    user.home = dir.path();
    return user;
  }());
  Value call(std::string_view name, const Value& args = Value::object()) {
    return tr_library::api::dispatch(home, name, args);
  }
};

TEST_F(ApiTest, AddListSearchReadRemove) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "line " + std::to_string(i) + " about harbour cranes\n";
  put(dir / "notes" / "cranes.md", text);
  // The path is trimmed and its "~" expanded. An id of blanks counts as none, so the collection
  // takes the folder's name, "notes".
  Value added = call("library_add", {{"path", "  ~/notes  "}, {"id", "   "}});
  // No team is configured here, so nothing is pushed and the collection is listed as pending
  // below.
  EXPECT_EQ(added["pushed"], nullptr);
  EXPECT_EQ(added["added"]["collection"], "notes");
  // Compares the full set of keys, so a field added to the answer or dropped from it fails here.
  EXPECT_EQ(tr_test::keys_of(added["added"]),
            (std::vector<std::string>{"bytes", "chunks", "collection", "files", "newly_indexed", "skipped"}));
  Value list = call("library_list");
  EXPECT_EQ(list["chunks"], 1);
  EXPECT_EQ(list["home"], (dir / ".tr" / "library").string());
  ASSERT_EQ(list["collections"].size(), 1u);
  EXPECT_EQ(list["collections"][0]["pending"], true);
  EXPECT_EQ(list["collections"][0]["source"], fs::canonical(dir / "notes").string());

  Value hits = call("library_search", {{"query", " cranes "}, {"collection", " notes "}});
  ASSERT_EQ(hits["hits"].size(), 1u);
  EXPECT_EQ(tr_test::keys_of(hits["hits"][0]),
            (std::vector<std::string>{"collection", "end_line", "path", "score", "snippet", "start_line"}));
  Value read =
      call("library_read", {{"collection", "notes"}, {"path", "cranes.md"}, {"start_line", 2}, {"end_line", 3}});
  // The text of a window has no line end after its last line, and the file's final newline does
  // not count as a 13th line.
  EXPECT_EQ(read["text"], "line 1 about harbour cranes\nline 2 about harbour cranes");
  EXPECT_EQ(read["total_lines"], 12);

  // The destination takes "~" as well. The file has to come back byte for byte, final newline
  // included.
  Value pulled = call("library_pull", {{"dest", "~/out"}, {"collection", "notes"}});
  EXPECT_EQ(pulled["written"], 1);
  EXPECT_EQ(tr_test::read_file(dir / "out" / "cranes.md"), text);

  Value removed = call("library_remove", {{"id", "notes"}});
  EXPECT_EQ(removed, (Value{{"pushed", nullptr}, {"removed", "notes"}}));
  EXPECT_EQ(call("library_list")["collections"].size(), 0u);
}

TEST_F(ApiTest, SearchLimits) {
  std::map<std::string, std::string> files;
  // Sixty matching files are more than the highest limit of 50, so the limit and not the supply of
  // hits sets each count.
  for (int i = 0; i < 60; ++i)
    put(dir / "many" / ("f" + std::to_string(i) + ".md"), "walrus fact " + std::to_string(i));
  call("library_add", {{"path", (dir / "many").string()}});
  struct Case {
    Value limit;
    std::size_t hits;
  };
  // Whole numbers from 0 up are brought into 1 to 50: 0 gives 1 and 500 gives 50. A string, a
  // negative number or a fraction is not taken as a limit and gives the default of 10.
  for (const auto& c : std::vector<Case>{{0, 1}, {500, 50}, {"5", 10}, {-3, 10}, {2.5, 10}, {nullptr, 10}, {7, 7}}) {
    Value args = {{"query", "walrus"}};
    // The null case leaves the key out, so it covers a call without any limit.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(call("library_search", args)["hits"].size(), c.hits) << c.limit.dump();
  }
}

TEST_F(ApiTest, ArgumentErrors) {
  struct Case {
    std::string name;
    Value args;
    std::string error;
  };
  // Blank text, a wrong type and arguments that are not an object give the same message as a
  // missing field. An unknown command is reported with the name as it was typed.
  for (const auto& c : std::vector<Case>{{"library_search", {{"query", "  "}}, "`query` is required"},
                                         {"library_search", Value::array(), "`query` is required"},
                                         {"library_add", {{"path", 5}}, "`path` is required"},
                                         {"library_read", {{"collection", "c"}}, "`path` is required"},
                                         {"library_pull", {{"collection", "c"}}, "`dest` is required"},
                                         {"library_remove", Value::object(), "`id` is required"},
                                         {"library_remove", {{"id", "ghost"}}, "no collection ghost"},
                                         {"library_sync", Value::object(), "TR_TEAM_ID is not set"},
                                         {"library_serch", Value::object(), "unknown team command `library_serch`"},
                                         {"team_set", {{"values", "x"}}, "`values` is required"},
                                         {"team_whoami", Value::object(), "TR_MEMORY_WORKER_URL is not set"}})
    EXPECT_EQ(message_of([&] { call(c.name, c.args); }), c.error) << c.name;
}

TEST_F(ApiTest, TeamSettings) {
  Value fresh = call("team_get");
  // The token itself is not shown; the answer only says whether one is set.
  EXPECT_EQ(fresh["settings"]["TR_MEMORY_TOKEN"], (Value{{"set", false}}));
  EXPECT_EQ(fresh["settings"]["TR_TEAM_ID"], "");
  EXPECT_EQ(fresh["env_file"], home.memory_env.string());

  // The team name is stored in lower case with a dash for the space. Plain http is accepted for
  // this loopback address, while example.com is refused below.
  Value set = call(
      "team_set",
      {{"values",
        {{"TR_TEAM_ID", "My Team"}, {"TR_MEMORY_TOKEN", "tok-1"}, {"TR_MEMORY_WORKER_URL", "http://127.0.0.1:9"}}}});
  EXPECT_EQ(set["settings"]["TR_TEAM_ID"], "my-team");
  EXPECT_EQ(set["settings"]["TR_MEMORY_TOKEN"], (Value{{"set", true}}));
  // An empty token keeps the stored one, unlike an empty Worker URL, which clears the setting at
  // the end of this test.
  call("team_set", {{"values", {{"TR_MEMORY_TOKEN", ""}}}});
  EXPECT_EQ(call("team_get")["settings"]["TR_MEMORY_TOKEN"], (Value{{"set", true}}));
  // The refused call also carries a valid team name. The unchanged file shows that one bad value
  // stops the whole update.
  std::string before = tr_test::read_file(home.memory_env);
  EXPECT_EQ(message_of([&] {
              call("team_set", {{"values", {{"TR_TEAM_ID", "b"}, {"TR_MEMORY_WORKER_URL", "http://example.com"}}}});
            }),
            "the Worker URL must use https");
  EXPECT_EQ(tr_test::read_file(home.memory_env), before);
  EXPECT_EQ(message_of([&] {
              call("team_set", {{"values", {{"NOT_A_SETTING", "x"}}}});
            }),
            "`NOT_A_SETTING` is not a team setting");
  call("team_set", {{"values", {{"TR_MEMORY_WORKER_URL", ""}}}});
  EXPECT_EQ(call("team_get")["settings"]["TR_MEMORY_WORKER_URL"], "");
}

TEST_F(ApiTest, TeamMembersThroughTheService) {
  tr_test::FakeTeamService service{{{"tok-alice", {"blue", "alice"}}}};
  call("team_set",
       {{"values",
         {{"TR_TEAM_ID", "blue"}, {"TR_MEMORY_TOKEN", "tok-alice"}, {"TR_MEMORY_WORKER_URL", service.url()}}}});
  EXPECT_EQ(call("team_whoami"), (Value{{"team", "blue"}, {"user", "alice"}}));
  // The admin flag is the string "yes" and not a boolean, so the new member gets the plain role.
  Value added = call("team_member_add", {{"user", "  Bob Smith "}, {"admin", "yes"}});
  EXPECT_EQ(added["added"]["user"], "bob-smith");
  EXPECT_EQ(added["added"]["role"], "member");
  call("team_member_remove", {{"user", " Bob Smith "}});
  ASSERT_FALSE(service.seen("DELETE", "/v1/team/members/").empty());
  // The name is trimmed and its inner space percent-encoded, since it is a part of the request
  // path.
  EXPECT_EQ(service.seen("DELETE", "/v1/team/members/").back().path, "/v1/team/members/Bob%20Smith");
  // With a full service configuration a new collection goes up at once, and so does its removal.
  put(dir / "kept" / "a.md", "a");
  const Value pushed = call("library_add", {{"path", (dir / "kept").string()}})["pushed"];
  EXPECT_EQ(pushed["collections"], (Value{"kept"}));
  // The collection has one file, so one blob goes up. It is stored under the team's prefix by the
  // hash of its content.
  EXPECT_EQ(pushed["blobs_uploaded"], 1);
  EXPECT_EQ(call("library_list")["collections"][0]["pending"], false);
  EXPECT_TRUE(service.objects().contains("team/blue/library/blobs/" + tr_library::sha256_hex("a")));
  EXPECT_EQ(call("library_remove", {{"id", "kept"}})["pushed"]["collections"], (Value{"kept"}));
  // A service that fails every upload leaves the removal pending, and says so.
  service.fail({.method = "POST", .path = "/v1/put", .status = 500, .times = 100});
  put(dir / "later" / "b.md", "b");
  const Value queued = call("library_add", {{"path", (dir / "later").string()}})["pushed"];
  // The add itself succeeds although the upload fails: the collection is queued, with its id
  // before the reason, and stays in the list as pending.
  EXPECT_EQ(queued["collections"], Value::array());
  ASSERT_EQ(queued["queued"].size(), 1U);
  EXPECT_TRUE(queued["queued"][0].get<std::string>().starts_with("later: ")) << queued;
  const Value listed = call("library_list")["collections"];
  // Only "later" is left, because "kept" was removed above.
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["id"], "later");
  EXPECT_EQ(listed[0]["pending"], true);
}

}  // namespace
