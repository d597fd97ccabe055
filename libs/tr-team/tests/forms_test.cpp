// The JSON forms of the team file and its records: what is written and what a reader takes.
#include "tr_team/lib/forms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::TeamFile;
using tr_team::forms::read_entry;
using tr_team::forms::read_team_file;
using tr_team::forms::team_file_text;
namespace op = tr_team::log::op;

constexpr const char* kFormsTeam = "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab";

// The error text of a read, without its position.
std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const tr_core::json::ReadError& e) {
    return e.text();
  }
  return "(no error)";
}

TEST(TeamForms, ATeamFileWithOnlyItsLogReadsWithEverythingElseEmptyAndWritesAllSixMembers) {
  const TeamFile f = read_team_file(R"({"log":{"team":"3f2a9c10-aaaa-4bbb-8ccc-0123456789ab","entries":[]}})");
  EXPECT_EQ(f.log.team, kFormsTeam);
  EXPECT_TRUE(f.addrs.empty() && f.peers.empty() && f.keys.empty() && f.projects.empty());
  EXPECT_FALSE(f.backup.has_value());
  EXPECT_EQ(team_file_text(f), R"({
  "log": {
    "team": "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab",
    "entries": []
  },
  "addrs": {},
  "peers": {},
  "keys": {},
  "projects": {},
  "backup": null
})");
}

TEST(TeamForms, AFullTeamFileReadsBackEqual) {
  TeamFile f;
  const auto a = key_of(1);
  f.log = tr_team::log::Log::create(a, "Web", "A");
  f.log.append(a, op::Rename{"Ops \"\t\x01 \xC3\xA9"});
  f.addrs.emplace(
      id_of(a),
      tr_net::EndpointAddr::parse_json(fmt::format(
          R"({{"id":"{}","addrs":[{{"Ip":"127.0.0.1:4000"}},{{"Relay":"https://relay.example/"}}]}})", id_of(a))));
  f.peers[id_of(key_of(2))] = {"2025-03-01T10:00:00Z", std::nullopt};
  f.keys["5d7e3a40-8c1b-4f2a-9e6d-7b0c1a2f3e4d"] = {"QkJC", "2025-03-01T10:00:00Z", {id_of(key_of(2))}, 3};
  f.projects[id_of(a)] = {"b", "a"};
  f.backup = tr_team::backup::BackupConf{"/tmp/b", "2025-03-01T10:00:00Z", std::nullopt, "30406ea523c53def"};
  const std::string text = team_file_text(f);
  EXPECT_EQ(read_team_file(text), f);
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  EXPECT_NE(text.find("\xC3\xA9"), std::string::npos);
  EXPECT_NE(text.find("\"a\",\n"), std::string::npos);  // a set in ascending order
  EXPECT_EQ(text.back(), '}');
}

TEST(TeamForms, ReadingRulesOfTheTeamFile) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const std::string log = R"("log":{"team":"3f2a9c10-aaaa-4bbb-8ccc-0123456789ab","entries":[]})";
  const std::vector<Case> cases = {
      {"trailing", "{" + log + "} x", "trailing characters"},
      {"trailing blanks", "{" + log + "} \n\t", "(no error)"},
      {"repeated member", "{" + log + "," + log + "}", "duplicate field `log`"},
      {"missing log", R"({"addrs":{}})", "missing field `log`"},
      {"null default", "{" + log + R"(,"peers":null})", "invalid type: unit value, expected a map"},
      {"unknown member", "{" + log + R"(,"whatever":[1,{"x":2}]})", "(no error)"},
      {"negative generation", "{" + log + R"(,"keys":{"k":{"key":"x","created_at":"","generation":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {"key without created_at", "{" + log + R"(,"keys":{"k":{"key":"x"}}})", "missing field `created_at`"},
      {"deep", std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error([&] { read_team_file(c.text); }), c.error) << c.what;

  const TeamFile twice =
      read_team_file("{" + log + R"(,"peers":{"p":{"last_sync_at":"1","last_error":null},"p":{"last_sync_at":"2"}}})");
  EXPECT_EQ(twice.peers.at("p").last_sync_at, "2");
  const TeamFile key = read_team_file("{" + log + R"(,"keys":{"k":{"key":"x","created_at":""}}})");
  EXPECT_EQ(key.keys.at("k").generation, 0U);
  EXPECT_TRUE(key.keys.at("k").excludes.empty());
}

TEST(TeamForms, EntriesReadTheirFlattenedOperation) {
  const std::string head = R"("team":"t","id":"i","at":"a","by":"b","after":[],)";
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"set_role without role", "{" + head + R"("op":"set_role","member":"m","sig":"s"})", "missing field `role`"},
      {"leave with a stray name", "{" + head + R"("op":"leave","name":"x","sig":"s"})", "(no error)"},
      {"no op", "{" + head + R"("sig":"s"})", "missing field `op`"},
      {"two ops", "{" + head + R"("op":"leave","op":"leave","sig":"s"})", "duplicate field `op`"},
      {"unknown op", "{" + head + R"("op":"kick","sig":"s"})",
       "unknown variant `kick`, expected one of `create`, `join`, `remove`, `set_role`, `rename`, `leave`"},
      {"capital role", "{" + head + R"("op":"set_role","member":"m","role":"Admin","sig":"s"})",
       "unknown variant `Admin`, expected `admin` or `member`"},
      {"no sig", "{" + head + R"("op":"leave"})", "missing field `sig`"},
      {"twice an own member", "{" + head + R"("id":"j","op":"leave","sig":"s"})", "duplicate field `id`"},
      {"as a list", R"(["t","i","a","b",[],"leave","s"])", "invalid type: sequence, expected struct Entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error([&] { read_entry(c.text); }), c.error) << c.what;
  EXPECT_EQ(read_entry("{" + head + R"("op":"leave","name":"x","sig":"s"})").op, tr_team::log::Op{op::Leave{}});
}

TEST(TeamForms, ARenameEntryIsWrittenInFieldOrder) {
  const auto a = key_of(1);
  const Entry e = signed_entry(a, kFormsTeam, eid(1), "2025-03-01T10:00:00Z", {eid(0)}, op::Rename{"N"});
  EXPECT_EQ(
      tr_team::forms::entry_json(e),
      fmt::format(
          R"({{"team":"{}","id":"{}","at":"2025-03-01T10:00:00Z","by":"{}","after":["{}"],"op":"rename","name":"N","sig":"{}"}})",
          kFormsTeam, eid(1), id_of(a), eid(0), e.sig));
}

}  // namespace
