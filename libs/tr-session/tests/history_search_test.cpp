// Search over past conversations: snippets, the line readers of the three agents on real
// files, the search's limit and truncation rules, the manager's candidates from its recent
// sessions, and transcripts written by the real Claude Code.
#include "tr_session/agents/history_search.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_model.hpp"
#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = tr_session::history_search;
using Json = nlohmann::json;
using tr_session::cli::Engine;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One JSON line per record, as the agents write them.
void write_lines(const fs::path& p, const std::vector<Json>& lines) {
  std::string text;
  for (const Json& line : lines) text += line.dump() + "\n";
  tr_test::write_file(p, text);
}

Json claude_line(std::string_view type, Json content) {
  return Json{{"type", type}, {"message", {{"role", type}, {"content", std::move(content)}}}};
}

void set_mtime(const fs::path& p, std::int64_t secs) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds(secs)}));
}

std::optional<hs::Match> scan(const fs::path& p, Engine reader, std::string_view needle) {
  std::atomic<bool> stop{false};
  return hs::scan_file(p, reader, needle, hs::json_escaped(needle), stop);
}

hs::Candidate titled(std::string id, std::string title) {
  hs::Candidate c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.cwd = "/work";
  return c;
}

TEST(HistorySnippet, CutsSixtyCharactersBeforeAndAHundredFortyAfter) {
  const std::string y140 = repeat("y", 140);
  struct Case {
    std::string text;
    std::string needle;
    std::string snippet;
    std::size_t start;
    std::size_t len;
  };
  const std::vector<Case> cases = {
      // Ten characters in, in a text of 500: the text's own start, "…" at the end.
      {repeat("x", 10) + "needle" + repeat("y", 484), "needle", repeat("x", 10) + "needle" + y140 + "…", 10, 6},
      // In the middle of a long text: "…" and 60 characters.
      {repeat("x", 200) + "needle" + repeat("y", 300), "needle", "…" + repeat("x", 60) + "needle" + y140 + "…", 61, 6},
      // Exactly 60 before and 140 after: nothing cut.
      {repeat("x", 60) + "needle" + y140, "needle", repeat("x", 60) + "needle" + y140, 60, 6},
      {repeat("x", 61) + "needle" + y140 + "z", "needle", "…" + repeat("x", 60) + "needle" + y140 + "…", 61, 6},
      // White space at the snippet's start goes; the "…" stays.
      {"   hello needle", "needle", "hello needle", 6, 6},
      {repeat("x", 100) + " \t" + repeat("x", 58) + "needle", "needle", "…" + repeat("x", 58) + "needle", 59, 6},
      // Trailing white space goes before the "…" is added.
      {"needle and then   \n", "needle", "needle and then", 0, 6},
      // Characters are counted, not bytes; white space of every width becomes one blank.
      {"é€😀 needle", "needle", "é€😀 needle", 4, 6},
      {repeat("é", 70) + "needle", "needle", "…" + repeat("é", 60) + "needle", 61, 6},
      {"a\nb\tneed\u00a0le\r\nc\u3000d", "need\u00a0le", "a b need le  c d", 4, 7},
      // ASCII case only; the text keeps its own letters.
      {"Find the NEEDLE here", "needle", "Find the NEEDLE here", 9, 6},
  };
  for (const auto& c : cases) {
    auto s = hs::snippet(c.text, c.needle);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->text, c.snippet) << c.text;
    EXPECT_EQ(s->start, c.start) << c.text;
    EXPECT_EQ(s->len, c.len) << c.text;
  }
}

TEST(HistorySnippet, NoMatchGivesNothing) {
  for (auto [text, needle] : std::vector<std::pair<std::string, std::string>>{
           {"", "a"}, {"abc", "abd"}, {"café", "cafÉ"}, {"CAFÉ", "café"}, {"needl", "needle"}})
    EXPECT_FALSE(hs::snippet(text, needle)) << text;
  // É and é differ; A and a do not.
  EXPECT_TRUE(hs::snippet("CAFÉ", "cafÉ"));
}

TEST(HistorySteps, FlattenSpacesMakesEveryWhiteSpaceOneBlank) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a b", "a b"},
      {"\t\n\v\f\r", "     "},
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k", "a b c d e f g h i j k"},
      // Not white space: zero-width space, and bytes that are not UTF-8.
      {"a\u200bb", "a\u200bb"},
      {"a\x85"
       "b",
       "a\x85"
       "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hs::flatten_spaces(in), out) << in;
}

TEST(HistorySteps, DropInjectedRemovesTagsAndCaveats) {
  std::vector<hs::Piece> pieces = {{"prompt", "<command-name>/clear</command-name>"},
                                   {"prompt", "keep me"},
                                   {"prompt", " \t\n<local-command-stdout>"},
                                   {"prompt", "\u3000Caveat: the messages below"},
                                   {"prompt", "caveat: small letters stay"},
                                   {"reply", "a < b"},
                                   {"reply", "Caveat without colon"}};
  hs::drop_injected(pieces);
  std::vector<std::string> left;
  for (const auto& p : pieces) left.emplace_back(p.text);
  EXPECT_EQ(left, (std::vector<std::string>{"keep me", "caveat: small letters stay", "a < b", "Caveat without colon"}));
}

TEST(HistorySteps, ContentTextsTakeTextsAndTextElementsOnly) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {R"("plain")", {"plain"}},
      {R"([{"type":"text","text":"a"},{"text":"b"},{"type":null,"text":"c"},{"type":"tool_use","text":"d"},
           {"type":"tool_result","content":"e"},{"type":"text","text":5},"f",{"type":"image"}])",
       {"a", "b", "c"}},
      {"null", {}},
      {"7", {}},
      {R"({"text":"x"})", {}},
  };
  for (const auto& [content, texts] : cases) {
    const Json value = Json::parse(content);
    std::vector<hs::Piece> out = {{"reply", "before"}};
    hs::content_texts(value, "prompt", out);
    ASSERT_EQ(out.size(), texts.size() + 1) << content;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(out[i + 1].text, texts[i]) << content;
      EXPECT_EQ(out[i + 1].source, "prompt") << content;
    }
  }
}

TEST(HistorySteps, RawNeedleIsTheTextAsAJsonStringWritesIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"a\\b", R"(a\\b)"},
      {"a\tb\nc\rd\be\ff", R"(a\tb\nc\rd\be\ff)"},
      {std::string("\x01\x1f\x00", 3), R"(\u0001\u001f\u0000)"},
      {"a/b é €", "a/b é €"},
  };
  for (const auto& [needle, raw] : cases) {
    EXPECT_EQ(hs::json_escaped(needle), raw) << needle;
    // What the writer puts between the quotes.
    EXPECT_EQ(Json(needle).dump(), "\"" + raw + "\"") << needle;
  }
}

class HistoryFiles : public ::testing::Test {
 protected:
  tr_test::TempDir dir_;
  fs::path file(std::string_view name) const { return dir_ / std::string(name); }
};

TEST_F(HistoryFiles, ClaudeLinesGivePromptsAndReplies) {
  const fs::path p = file("t.jsonl");
  write_lines(p, {Json{{"type", "summary"}, {"summary", "zebra summary"}}, claude_line("user", "where is the zebra?"),
                  claude_line("assistant", Json::array({{{"type", "text"}, {"text", "the giraffe is here"}}}))});
  auto prompt = scan(p, Engine::claude, "zebra");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->source, "prompt");
  EXPECT_EQ(prompt->snippet, (hs::Snippet{"where is the zebra?", 13, 5}));
  auto reply = scan(p, Engine::claude, "giraffe");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->source, "reply");
  EXPECT_EQ(reply->snippet.text, "the giraffe is here");
  EXPECT_FALSE(scan(p, Engine::claude, "summary"));
  EXPECT_FALSE(scan(file("missing.jsonl"), Engine::claude, "zebra"));
}

TEST_F(HistoryFiles, EscapedCharactersAreFoundAsTheFileWritesThem) {
  const fs::path p = file("t.jsonl");
  write_lines(p, {claude_line("user", "he said \"stop\" twice"), claude_line("user", "col1\tcol2"),
                  claude_line("user", "first line\nsecond line"), claude_line("user", "C:\\Temp\\x")});
  for (std::string needle : {"\"stop\"", "col1\tcol2", "line\nsecond", "c:\\temp"}) {
    auto m = scan(p, Engine::claude, needle);
    ASSERT_TRUE(m) << needle;
    EXPECT_EQ(m->source, "prompt");
  }
  // The line break of the text is one blank in the snippet.
  EXPECT_EQ(scan(p, Engine::claude, "line\nsecond")->snippet.text, "first line second line");
}

TEST_F(HistoryFiles, CaseFoldsOnlyAsciiLetters) {
  const fs::path p = file("t.jsonl");
  write_lines(p, {claude_line("user", "The Café is OPEN")});
  EXPECT_TRUE(scan(p, Engine::claude, "the café is open"));
  EXPECT_FALSE(scan(p, Engine::claude, "the cafÉ is open"));
}

TEST_F(HistoryFiles, InjectedSidechainAndToolLinesNeverMatch) {
  struct Case {
    const char* what;
    Json line;
  };
  const std::vector<Case> cases = {
      {"meta",
       [] {
         Json l = claude_line("user", "zebra");
         l["isMeta"] = true;
         return l;
       }()},
      {"sidechain",
       [] {
         Json l = claude_line("assistant", Json::array({{{"type", "text"}, {"text", "zebra"}}}));
         l["isSidechain"] = true;
         return l;
       }()},
      {"tag", claude_line("user", "  <command-message>zebra</command-message>")},
      {"caveat", claude_line("user", "Caveat: zebra")},
      {"tool_use",
       claude_line(
           "assistant",
           Json::array(
               {{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "echo zebra"}}}}}))},
      {"tool_result",
       claude_line("user", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "zebra"}}}))},
      {"other type", Json{{"type", "system"}, {"message", {{"content", "zebra"}}}}},
      {"not json", "zebra {"},
  };
  for (const auto& c : cases) {
    const fs::path p = file("case.jsonl");
    tr_test::write_file(p, (c.line.is_string() ? c.line.get<std::string>() : c.line.dump()) + "\n");
    EXPECT_FALSE(scan(p, Engine::claude, "zebra")) << c.what;
  }
  // The same words in a plain message do match, also after pieces that were dropped.
  const fs::path p = file("ok.jsonl");
  write_lines(
      p, {claude_line("user", Json::array({{{"type", "text"}, {"text", "<tag>zebra"}}, {{"text", "a zebra"}}})), [] {
            Json l = claude_line("user", "meta false zebra");
            l["isMeta"] = false;
            return l;
          }()});
  auto m = scan(p, Engine::claude, "zebra");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->snippet.text, "a zebra");
}

TEST_F(HistoryFiles, KiroAndAntigravityLinesHaveTheirOwnShape) {
  const fs::path kiro = file("messages.jsonl");
  write_lines(kiro, {Json{{"payload", {{"type", "tool_result"}, {"content", "zebra"}}}},
                     Json{{"payload", {{"type", "user"}, {"content", Json::array({{{"text", "find the zebra"}}})}}}},
                     Json{{"payload", {{"type", "assistant"}, {"operationType", "Say"}, {"content", "a giraffe"}}}}});
  EXPECT_EQ(scan(kiro, Engine::kiro, "zebra")->source, "prompt");
  EXPECT_EQ(scan(kiro, Engine::kiro, "giraffe")->source, "reply");
  // Claude's reading of the same lines finds nothing.
  EXPECT_FALSE(scan(kiro, Engine::claude, "zebra"));

  const fs::path ag = file("transcript.jsonl");
  write_lines(
      ag, {Json{{"type", "USER_INPUT"}, {"content", Json::array({"zebra"})}},
           Json{{"type", "TOOL_CALL"}, {"content", "zebra"}}, Json{{"type", "USER_INPUT"}, {"content", "the zebra"}},
           Json{{"type", "PLANNER_RESPONSE"}, {"content", "a giraffe"}}});
  auto m = scan(ag, Engine::antigravity, "zebra");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "prompt");
  EXPECT_EQ(m->snippet.text, "the zebra");
  EXPECT_EQ(scan(ag, Engine::antigravity, "giraffe")->source, "reply");
}

TEST_F(HistoryFiles, OverlongLinesAreSkippedAndTheNextLineIsRead) {
  const fs::path p = file("t.jsonl");
  const std::string big = claude_line("user", "zebra " + repeat("x", 8 * 1024 * 1024)).dump();
  tr_test::write_file(p, big + "\n" + claude_line("user", "last zebra").dump());  // no final line feed
  auto m = scan(p, Engine::claude, "zebra");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->snippet.text, "last zebra");
}

TEST_F(HistoryFiles, TheStopFlagEndsTheScan) {
  const fs::path p = file("t.jsonl");
  write_lines(p, {claude_line("user", "zebra")});
  std::atomic<bool> stop{true};
  EXPECT_FALSE(hs::scan_file(p, Engine::claude, "zebra", "zebra", stop));
}

TEST_F(HistoryFiles, MapsFindEachAgentsFiles) {
  // Claude: <projects>/<folder>/<id>.jsonl; other names are passed over.
  const fs::path projects = file("projects");
  for (const char* name : {"-a/one.jsonl", "-a/two.jsonl", "-a/.jsonl", "-a/notes.txt", "-a/three.jsonl.bak",
                           "-b/two.jsonl", "-b/x.y.jsonl"})
    tr_test::write_file(projects / name, "{}\n");
  tr_test::write_file(projects / "stray.jsonl", "{}\n");
  hs::Files claude = hs::claude_transcripts(projects);
  std::vector<std::string> ids;
  for (const auto& [id, path] : claude) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two", "x.y"}));
  // Of two transcripts with one id, the folder listed first wins.
  std::string first_listed;
  for (const auto& entry : fs::directory_iterator(projects))
    if (entry.path().filename() == "-a" || entry.path().filename() == "-b") {
      first_listed = entry.path().filename().string();
      break;
    }
  EXPECT_EQ(claude["two"], projects / first_listed / "two.jsonl");
  EXPECT_TRUE(hs::claude_transcripts(file("nowhere")).empty());

  // Kiro: <sessions>/<group>/<id>/messages.jsonl.
  const fs::path sessions = file("sessions");
  tr_test::write_file(sessions / "g1" / "k1" / "messages.jsonl", "");
  tr_test::write_file(sessions / "g1" / "k2" / "session.json", "{}");
  fs::create_directories(sessions / "g2" / "k3" / "messages.jsonl");  // a folder, not a file
  hs::Files kiro = hs::kiro_conversations(sessions);
  ASSERT_EQ(kiro.size(), 1U);
  EXPECT_EQ(kiro["k1"], sessions / "g1" / "k1" / "messages.jsonl");

  // Antigravity: the "antigravity-cli" variant wins over the others.
  const fs::path gemini = file(".gemini");
  const fs::path logs = fs::path(".system_generated") / "logs" / "transcript.jsonl";
  for (const char* variant : {"antigravity-ide", "antigravity", "antigravity-cli"})
    tr_test::write_file(gemini / variant / "brain" / "c1" / logs, "");
  tr_test::write_file(gemini / "antigravity-ide" / "brain" / "c2" / logs, "");
  hs::Files ag = hs::antigravity_transcripts(gemini);
  ASSERT_EQ(ag.size(), 2U);
  EXPECT_EQ(ag["c1"], gemini / "antigravity-cli" / "brain" / "c1" / logs);
  EXPECT_EQ(ag["c2"], gemini / "antigravity-ide" / "brain" / "c2" / logs);
}

TEST_F(HistoryFiles, ModifiedIsTheFilesTimeInSeconds) {
  const fs::path p = file("t.jsonl");
  tr_test::write_file(p, "");
  set_mtime(p, 1700000000);
  EXPECT_EQ(hs::modified(p), 1700000000U);
  set_mtime(p, -5);
  EXPECT_EQ(hs::modified(p), std::nullopt);
  EXPECT_EQ(hs::modified(file("missing")), std::nullopt);
}

TEST(HistorySearch, AnEmptyQueryAnswersAtOnce) {
  const std::vector<hs::Candidate> candidates = {titled("a", "   ")};
  for (std::string query : {"", "   ", " \t\n\u3000"}) {
    const hs::Results r = hs::search(candidates, query, 30);
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.scanned, 0U);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.ms, 0U);
  }
}

TEST(HistorySearch, TitleHitsNeedNoFileAndCarryTheCandidate) {
  hs::Candidate c = titled("s1", "Fix the Login page");
  c.engine = "kiro";
  c.modified_at = 42;
  c.path = "/nonexistent/file.jsonl";
  const hs::Results r = hs::search({titled("s0", "other"), c}, "  login ", 30);
  ASSERT_EQ(r.hits.size(), 1U);
  EXPECT_EQ(r.scanned, 2U);
  EXPECT_FALSE(r.truncated);
  const Json reply = to_json(r);
  EXPECT_EQ(reply["hits"][0], (Json{{"id", "s1"},
                                    {"title", "Fix the Login page"},
                                    {"cwd", "/work"},
                                    {"engine", "kiro"},
                                    {"last_active", 42},
                                    {"source", "title"},
                                    {"snippet", "Fix the Login page"},
                                    {"start", 8},
                                    {"len", 5}}));
  EXPECT_EQ(tr_core::json::write(reply).rfind("{\"hits\":[{\"cwd\":\"/work\",\"engine\":\"kiro\",\"id\":\"s1\",", 0),
            0U);
  EXPECT_TRUE(reply.contains("ms") && reply["ms"].is_number_unsigned());
  // A candidate without engine or time writes null for them.
  const Json plain = to_json(hs::search({titled("s2", "login")}, "login", 30))["hits"][0];
  EXPECT_TRUE(plain["engine"].is_null());
  EXPECT_TRUE(plain["last_active"].is_null());
}

TEST(HistorySearch, LimitAndTruncation) {
  std::vector<hs::Candidate> many;
  for (int i = 0; i < 150; ++i) many.push_back(titled("s" + std::to_string(i), "match"));
  struct Case {
    std::size_t limit;
    std::size_t hits;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {30, 30}, {100, 100}, {500, 100}}) {
    const hs::Results r = hs::search(many, "match", c.limit);
    ASSERT_EQ(r.hits.size(), c.hits) << c.limit;
    // The newest candidates, in their order, whichever worker found them.
    for (std::size_t i = 0; i < r.hits.size(); ++i) EXPECT_EQ(r.hits[i].id, "s" + std::to_string(i)) << c.limit;
    EXPECT_TRUE(r.truncated) << c.limit;
    EXPECT_GE(r.scanned, c.hits);
    EXPECT_LT(r.scanned, many.size());
  }

  // The limit's hit from the last candidate: every candidate was looked at, not truncated.
  std::vector<hs::Candidate> last_only;
  for (int i = 0; i < 20; ++i) last_only.push_back(titled("s" + std::to_string(i), "nothing"));
  last_only.back().title = "match";
  hs::Results r = hs::search(last_only, "match", 1);
  ASSERT_EQ(r.hits.size(), 1U);
  EXPECT_EQ(r.hits[0].id, "s19");
  EXPECT_EQ(r.scanned, 20U);
  EXPECT_FALSE(r.truncated);

  // Fewer hits than the limit: everything looked at.
  r = hs::search(many, "no such words", 30);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(r.scanned, 150U);
  EXPECT_FALSE(r.truncated);
  EXPECT_TRUE(hs::search({}, "match", 30).hits.empty());
}

TEST_F(HistoryFiles, FileHitsComeInTheCandidatesOrder) {
  std::vector<hs::Candidate> candidates;
  for (int i = 0; i < 40; ++i) {
    hs::Candidate c = titled("s" + std::to_string(i), "session " + std::to_string(i));
    c.path = file("t" + std::to_string(i) + ".jsonl");
    std::vector<Json> lines(50, claude_line("user", "filler text"));
    if (i % 3 == 0)
      lines.push_back(claude_line("assistant", Json::array({{{"type", "text"}, {"text", "Found ZEBRA"}}})));
    write_lines(*c.path, lines);
    candidates.push_back(std::move(c));
  }
  const hs::Results r = hs::search(candidates, "zebra", 100);
  ASSERT_EQ(r.hits.size(), 14U);
  for (std::size_t i = 0; i < r.hits.size(); ++i) {
    EXPECT_EQ(r.hits[i].id, "s" + std::to_string(i * 3));
    EXPECT_EQ(r.hits[i].source, "reply");
    EXPECT_EQ(r.hits[i].snippet, "Found ZEBRA");
    EXPECT_EQ(r.hits[i].start, 6U);
  }
  EXPECT_EQ(r.scanned, 40U);
  EXPECT_FALSE(r.truncated);
}

// The manager's candidates from its recent sessions.
class HistoryManager : public session_test::ManagerTest {
 protected:
  void write_state(const Json& recent) {
    tr_test::write_file(data() / "sessions.json",
                        Json{{"settings", Json::object()}, {"sessions", Json::array()}, {"recent", recent}}.dump());
  }
  static Json recent(std::string id, std::string title, std::uint64_t closed_at, std::optional<std::string> engine = {},
                     std::optional<std::string> engine_session = {}) {
    Json r{{"id", id}, {"title", title}, {"cwd", "/work/" + id}, {"closed_at", closed_at}, {"agent", true}};
    if (engine) r["engine"] = *engine;
    if (engine_session) r["engine_session"] = *engine_session;
    return r;
  }
  fs::path claude_projects() const { return home() / ".claude" / "projects"; }
  static std::vector<std::string> ids(const hs::Results& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.id);
    return out;
  }
};

TEST_F(HistoryManager, CandidatesComeFromTheRecentSessionsNewestFirst) {
  // Claude transcripts, one of them in two project folders.
  write_lines(claude_projects() / "-work-a" / "c-old.jsonl", {claude_line("user", "the zebra, long ago")});
  set_mtime(claude_projects() / "-work-a" / "c-old.jsonl", 1000);
  write_lines(claude_projects() / "-work-b" / "c-new.jsonl", {claude_line("user", "a zebra today")});
  set_mtime(claude_projects() / "-work-b" / "c-new.jsonl", 5000);
  // Kiro and Antigravity conversations.
  const fs::path kiro = home() / ".kiro" / "sessions" / "g" / "k-1" / "messages.jsonl";
  write_lines(kiro, {Json{{"payload", {{"type", "assistant"}, {"content", "zebra from kiro"}}}}});
  set_mtime(kiro, 3000);
  const fs::path ag =
      home() / ".gemini" / "antigravity" / "brain" / "a-1" / ".system_generated" / "logs" / "transcript.jsonl";
  write_lines(ag, {Json{{"type", "USER_INPUT"}, {"content", "zebra for antigravity"}}});
  set_mtime(ag, 2000);

  write_state(Json::array({
      recent("c-old", "old claude", 9000),
      recent("c-gone", "zebra whose transcript is gone", 9000),
      recent("c-new", "new claude", 10),
      recent("k", "kiro tab", 9000, "kiro", "k-1"),
      recent("k-gone", "zebra kiro, its file gone", 4000, "kiro", "k-missing"),
      recent("a", "antigravity tab", 9000, "antigravity", "a-1"),
      recent("other", "zebra in another engine", 2500, "goose", "g-1"),
      recent("unlearned", "zebra before its conversation was known", 9999, "kiro"),
  }));
  tr_session::Manager& m = open();

  const hs::Results r = m.history_search("Zebra", 30);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"c-new", "k-gone", "k", "other", "a", "c-old"}));
  EXPECT_EQ(r.scanned, 6U);
  EXPECT_FALSE(r.truncated);
  const auto hit = [&](std::string_view id) {
    for (const auto& h : r.hits)
      if (h.id == id) return h;
    return hs::Hit{};
  };
  EXPECT_EQ(hit("c-new").source, "prompt");
  EXPECT_EQ(hit("c-new").last_active, 5000U);  // the file's time, not the closing time
  EXPECT_EQ(hit("c-new").cwd, "/work/c-new");
  EXPECT_EQ(hit("k").source, "reply");
  EXPECT_EQ(hit("k").engine, "kiro");
  EXPECT_EQ(hit("k-gone").source, "title");
  EXPECT_EQ(hit("k-gone").last_active, 4000U);  // no file: the closing time
  EXPECT_EQ(hit("a").source, "prompt");
  EXPECT_EQ(hit("other").source, "title");
  EXPECT_EQ(hit("c-old").snippet, "the zebra, long ago");

  // The limit keeps the newest.
  const hs::Results one = m.history_search("zebra", 1);
  EXPECT_EQ(ids(one), (std::vector<std::string>{"c-new"}));
}

TEST_F(HistoryManager, AClaudeSessionWithoutItsTranscriptIsLeftOut) {
  write_lines(home() / ".kiro" / "sessions" / "g" / "k-1" / "messages.jsonl",
              {Json{{"payload", {{"type", "user"}, {"content", "zebra"}}}}});
  // A Claude session with the Kiro conversation's id finds no Claude transcript.
  write_state(Json::array({recent("k-1", "claude tab", 100)}));
  tr_session::Manager& m = open();
  EXPECT_TRUE(m.history_search("zebra", 30).hits.empty());
  EXPECT_TRUE(m.history_search("claude", 30).hits.empty());
}

TEST_F(HistoryManager, AClosedTabIsSearched) {
  tr_session::Manager& m = open();
  const tr_session::SessionView v = m.create_agent(work().string());
  m.rename(v.id, "Zebra hunt");
  m.close(v.id);
  write_lines(claude_projects() / "-x" / (v.id + ".jsonl"), {claude_line("user", "where are the stripes")});
  const hs::Results r = m.history_search("stripes", 30);
  ASSERT_EQ(ids(r), (std::vector<std::string>{v.id}));
  EXPECT_EQ(r.hits[0].title, "Zebra hunt");
  EXPECT_EQ(r.hits[0].source, "prompt");
  EXPECT_EQ(ids(m.history_search("zebra", 30)), (std::vector<std::string>{v.id}));
}

// Transcripts written by the real Claude Code, against a fake model service on loopback.
class RealClaudeHistory : public HistoryManager {};

TEST_F(RealClaudeHistory, FindsThePromptAndTheReplyInItsTranscript) {
  auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
  tr_test::FakeModelService model([](const Json& body) -> tr_test::FakeModelService::Reply {
    if (tr_core::json::write(body).find("quokka") != std::string::npos)
      return {Json::array({{{"type", "text"}, {"text", "The answer involves a narwhal, naturally."}}})};
    return {Json::array({{{"type", "text"}, {"text", "ok"}}})};
  });
  const std::string key = "sk-ant-test-0123456789abcdefghij";
  const std::string config = tr_core::json::write(
      Json{{"hasCompletedOnboarding", true},
           {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}}});
  tr_test::write_file(home() / ".claude.json", config);
  tr_test::write_file(home() / ".claude" / ".claude.json", config);

  const std::string id = "3f6c1a2e-9b7d-4c1e-8a5f-0d2b4e6f8a1c";
  tr_test::RunOptions opts;
  opts.cwd = work();
  opts.timeout_secs = 120;
  opts.env = {{"ANTHROPIC_BASE_URL", model.base_url()},
              {"ANTHROPIC_API_KEY", key},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  const tr_test::RunResult run =
      tr_test::run({program->string(), "-p", "Tell me about the quokka please", "--session-id", id}, opts);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_NE(run.out.find("narwhal"), std::string::npos) << run.out;

  const hs::Files files = hs::claude_transcripts(claude_projects());
  ASSERT_TRUE(files.contains(id));
  EXPECT_EQ(files.at(id).parent_path().filename(), tr_session::cli::claude_slug(work().string()));

  // Through the manager, as the session command reaches it.
  write_state(Json::array({recent(id, "a real session", 100)}));
  tr_session::Manager& m = open();
  const hs::Results prompt = m.history_search("QUOKKA", 30);
  ASSERT_EQ(prompt.hits.size(), 1U);
  EXPECT_EQ(prompt.hits[0].source, "prompt");
  EXPECT_EQ(prompt.hits[0].snippet, "Tell me about the quokka please");
  EXPECT_EQ(prompt.hits[0].start, 18U);
  EXPECT_EQ(prompt.hits[0].last_active, hs::modified(files.at(id)));
  const hs::Results reply = m.history_search("narwhal", 30);
  ASSERT_EQ(reply.hits.size(), 1U);
  EXPECT_EQ(reply.hits[0].source, "reply");
  EXPECT_EQ(reply.hits[0].snippet, "The answer involves a narwhal, naturally.");
}

}  // namespace
