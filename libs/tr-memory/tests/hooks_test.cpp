#include "tr_memory/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "tr_core/base/json.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using testing::StartsWith;
using tr_memory::hooks::HookInput;

std::string error_of(const std::string& text) {
  try {
    HookInput::from_text(text);
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "(read)";
}

TEST(HookInput, ReadsFiveKeysAndSkipsTheRest) {
  EXPECT_EQ(HookInput::from_text("{}"), HookInput{});
  HookInput h =
      HookInput::from_text(R"({"session_id":"s1","transcript_path":"/t/s1.jsonl","cwd":"/w","tool_name":"Bash",)"
                           R"("tool_input":{"command":"ls","nested":[1,{"a":null}]},"is_interrupt":false})");
  EXPECT_EQ(h.session_id, "s1");
  EXPECT_EQ(h.transcript_path, "/t/s1.jsonl");
  EXPECT_EQ(h.cwd, "/w");
  EXPECT_FALSE(h.prompt);
  EXPECT_FALSE(h.source);
  h = HookInput::from_text(R"(["s", null, "/w"])");
  EXPECT_EQ(h.session_id, "s");
  EXPECT_FALSE(h.transcript_path);
  EXPECT_EQ(h.cwd, "/w");
  EXPECT_EQ(HookInput::from_text("[]"), HookInput{});
  EXPECT_EQ(HookInput::from_text(R"({"cwd":null,"source":"startup"})").source, "startup");
  EXPECT_EQ(HookInput::from_value(tr_core::json::parse(R"({"prompt":"hi","x":1})")).prompt, "hi");
}

TEST(HookInput, Refusals) {
  EXPECT_THAT(error_of(R"({"session_id":null})"), StartsWith("invalid type: unit value, expected a string"));
  EXPECT_THAT(error_of(R"({"prompt":"a","prompt":"b"})"), StartsWith("duplicate field `prompt`"));
  EXPECT_THAT(error_of(R"({"source":5})"), StartsWith("invalid type: integer `5`, expected a string"));
  EXPECT_THAT(error_of(R"(["a","b","c","d","e","f"])"), StartsWith("trailing characters"));
  EXPECT_THAT(error_of(R"("text")"), StartsWith("invalid type: string \"text\", expected struct HookInput"));
  EXPECT_THAT(error_of("12"), StartsWith("invalid type: integer `12`, expected struct HookInput"));
  EXPECT_THAT(error_of("{} {}"), StartsWith("trailing characters"));
  EXPECT_THAT(error_of(""), StartsWith("EOF while parsing a value"));
}

// Every line: "YYYY-MM-DDTHH:MM:SSZ message".
bool well_formed(const std::string& line) {
  if (line.size() < 21 || line[20] != ' ' || line[19] != 'Z' || line[10] != 'T') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
    if (line[i] < '0' || line[i] > '9') return false;
  return line[4] == '-' && line[7] == '-' && line[13] == ':' && line[16] == ':';
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(tr_test::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(MemoryLog, OneLinePerEventWithAUtcStamp) {
  tr_test::TempDir dir;
  auto settings = tr_memory::config::Config::from_vars(dir / "memory" / "home", dir / ".env", {});
  tr_memory::hooks::log(settings, "worker: started");
  tr_memory::hooks::log_error(settings, "guidance", tr_core::Error("reading x", {"disk full", "really"}));
  auto lines = lines_of(dir / "memory" / "home" / "memory.log");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(well_formed(l)) << l;
  EXPECT_EQ(lines[0].substr(21), "worker: started");
  EXPECT_EQ(lines[1].substr(21), "guidance: reading x: disk full: really");

  // A log that cannot be written loses the line and reports nothing.
  tr_test::write_file(dir / "blocked", "x");
  auto blocked = tr_memory::config::Config::from_vars(dir / "blocked" / "memory", dir / ".env", {});
  EXPECT_NO_THROW(tr_memory::hooks::log(blocked, "lost"));
}

// The failures of the settings code that callers log never carry a secret value.
TEST(MemoryLog, NoSecretValueReachesALogLine) {
  tr_test::TempDir dir;
  const std::string secret = "sk-ant-VERYSECRET-123";
  auto env_file = dir / "memory" / ".env";
  tr_memory::config::write_env(env_file, {{"LLM_API_KEY", secret}, {"TR_MEMORY_TOKEN", secret}});
  auto settings = tr_memory::config::Config::from_vars(dir / "memory", env_file,
                                                       tr_memory::config::parse_env(tr_test::read_file(env_file)));
  ASSERT_EQ(settings.llm.api_key, secret);
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"settings",
       [&] {
         tr_memory::config::write_env(env_file, {{"LLM_API_KEY", secret + "\nmore"}});
       }},
      {"settings",
       [&] {
         tr_memory::config::update_env_file(env_file, {{"SOME_KEY", secret}});
       }},
      {"settings", [&] { tr_memory::config::save_setting(env_file, "api_key", secret); }},
      {"settings",
       [&] {
         tr_memory::config::write_env(dir / "memory" / ".env" / "x", {{"LLM_API_KEY", secret}});
       }},
  };
  for (const auto& [step, f] : failures) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const tr_core::Error& e) {
      tr_memory::hooks::log_error(settings, step, e);
    }
  }
  tr_memory::hooks::log(settings, tr_core::json::write(tr_memory::config::team_settings(env_file)));
  auto lines = lines_of(dir / "memory" / "memory.log");
  ASSERT_EQ(lines.size(), failures.size() + 1);
  for (const auto& l : lines) {
    EXPECT_TRUE(well_formed(l)) << l;
    std::string lower = l;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("verysecret"), std::string::npos) << l;
  }
}

HookInput input(std::string session, std::optional<std::string> transcript, std::optional<std::string> cwd,
                std::optional<std::string> prompt, std::optional<std::string> source) {
  return HookInput{std::move(session), std::move(transcript), std::move(cwd), std::move(prompt), std::move(source)};
}

TEST(HookInputReading, UnreadableInputGivesTheEmptyInput) {
  struct Case {
    std::string text;
    HookInput want;
  };
  const std::vector<Case> cases = {
      {R"({"session_id":"s1","transcript_path":"/t/s1.jsonl","cwd":"/w","prompt":"fix it","source":"startup"})",
       input("s1", "/t/s1.jsonl", "/w", "fix it", "startup")},
      {R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"},"is_interrupt":false})",
       input("s1", {}, {}, {}, {})},
      {R"({"session_id":null,"cwd":"/w","transcript_path":null})", input("", {}, "/w", {}, {})},
      {R"({"cwd":"/w"})", input("", {}, "/w", {}, {})},
      {R"({"session_id":42,"cwd":"/w"})", {}},
      {R"({"session_id":"s1","cwd":["/w"]})", {}},
      {R"({"session_id":"s1","prompt":{"text":"x"}})", {}},
      {R"({"session_id":"s1","source":true})", {}},
      {R"({"session_id":"s1","transcript_path":7})", {}},
      {R"(["s1", null, "/w"])", {}},
      {R"("s1")", {}},
      {"null", {}},
      {"{\"session_id\":\"s1\"", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_memory::hooks::read_input(c.text), c.want) << c.text;
}

TEST(HookFolder, CwdElseTheCurrentFolderElseRoot) {
  using tr_memory::hooks::hook_cwd;
  tr_test::TempDir dir;
  EXPECT_EQ(hook_cwd(input("s", {}, "/some/where", {}, {})), fs::path("/some/where"));
  fs::create_directories(dir / "here");
  {
    tr_test::CwdGuard cwd(dir / "here");
    EXPECT_EQ(fs::canonical(hook_cwd(HookInput{})), fs::canonical(dir / "here"));
  }
  fs::create_directories(dir / "gone");
  {
    tr_test::CwdGuard cwd(dir / "gone");
    fs::remove(dir / "gone");
    EXPECT_EQ(hook_cwd(HookInput{}), fs::path("/"));
    // Could the current folder have been removed, the git walk above still ends.
    EXPECT_NO_THROW(tr_memory::hooks::hook_project(HookInput{}, tr_core::Environment{}));
  }
}

TEST(HookFolder, ProjectOfTheWorkTreeElseOfClaudeProjectDir) {
  using tr_memory::hooks::hook_project;
  tr_test::TempDir dir;
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "repo" / "src" / "deep");
  fs::create_directories(dir / "linked" / "sub");
  tr_test::write_file(dir / "linked" / ".git", "gitdir: /elsewhere\n");
  fs::create_directories(dir / "plain" / "here");
  fs::create_directories(dir / "other-project");
  const std::string elsewhere = (dir / "other-project").string();
  struct Case {
    fs::path cwd;
    std::optional<std::string> project_dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir / "repo" / "src" / "deep", elsewhere, tr_memory::project_name(dir / "repo" / "src" / "deep")},
      {dir / "repo", std::nullopt, tr_memory::project_name(dir / "repo")},
      {dir / "linked" / "sub", elsewhere, tr_memory::project_name(dir / "linked" / "sub")},
      {dir / "plain" / "here", elsewhere, "other-project"},
      {dir / "plain" / "here", std::nullopt, "here"},
  };
  ASSERT_EQ(tr_memory::project_name(dir / "repo" / "src" / "deep"), "repo");
  for (const auto& c : cases) {
    tr_core::Environment env;
    env.claude_project_dir = c.project_dir;
    EXPECT_EQ(hook_project(input("s", {}, c.cwd.string(), {}, {}), env), c.want) << c.cwd;
  }
}

// A chain of `levels` folders named "a" below `top`, made and removed one level at a time, so
// that no call is given a path longer than the system takes.
class DeepFolder {
 public:
  DeepFolder(const fs::path& top, int levels) : top_(top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int k = 0; k < levels && fd >= 0; ++k) {
      ::mkdirat(fd, "a", 0755);
      const int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    EXPECT_GE(fd, 0) << "could not make the folders";
    if (fd >= 0) ::close(fd);
    path_ = top.native();
    for (int k = 0; k < levels; ++k) path_ += "/a";
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;
  ~DeepFolder() {
    // Each round moves the second level up in place of the first.
    const fs::path a = top_ / "a";
    const fs::path b = top_ / "a" / "a";
    const fs::path t = top_ / "t";
    while (::rename(b.c_str(), t.c_str()) == 0) {
      ::rmdir(a.c_str());
      ::rename(t.c_str(), a.c_str());
    }
    ::rmdir(a.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  fs::path top_;
  std::string path_;
};

TEST(HookFolder, AVeryDeepFolderFindsItsProjectInLinearTime) {
  using tr_memory::hooks::hook_project;
  tr_test::TempDir dir;
  fs::create_directories(dir / "top" / ".git");
  const tr_core::Environment env;
  const auto best_seconds = [&](int levels) {
    DeepFolder deep(dir / "top", levels);
    // The walk's own processor time (its system calls included), which other work on a busy
    // machine does not stretch as it stretches the clock on the wall.
    const auto thread_seconds = [] {
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const double start = thread_seconds();
      EXPECT_EQ(hook_project(input("s", {}, deep.path(), {}, {}), env), "top") << levels << " levels";
      best = std::min(best, thread_seconds() - start);
    }
    return best;
  };
  const double shallow = best_seconds(1000);
  const double deep = best_seconds(10000);
  // Ten times the levels take about ten times as long when the walk is linear, and a hundred
  // times when it is quadratic.
  EXPECT_LT(deep, 30 * shallow + 0.5) << shallow << " s for 1,000 levels, " << deep << " s for 10,000";
  EXPECT_FALSE(fs::exists(dir / "top" / "a"));
}

TEST(HookReplies, CompactWithSortedKeysAndEscapes) {
  EXPECT_EQ(tr_memory::hooks::context_reply("SessionStart", "say \"hi\"\\ then\nnext\ttab"),
            R"({"hookSpecificOutput":{"additionalContext":"say \"hi\"\\ then\nnext\ttab",)"
            R"("hookEventName":"SessionStart"}})");
  EXPECT_EQ(tr_memory::hooks::context_reply("UserPromptSubmit", ""),
            R"({"hookSpecificOutput":{"additionalContext":"","hookEventName":"UserPromptSubmit"}})");
  // Bytes that are not UTF-8 cannot reach the harness as they are.
  const auto odd = tr_core::json::parse(tr_memory::hooks::context_reply("SubagentStart",
                                                                        "a\xff"
                                                                        "b"));
  EXPECT_EQ(odd["hookSpecificOutput"]["additionalContext"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(tr_memory::hooks::deny_reply("use the \"notes\""),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"use the \"notes\""}})");
  EXPECT_EQ(tr_memory::hooks::updated_input_reply(tr_core::json::parse(R"({"timeout":5,"command":"ls"})")),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"command":"ls","timeout":5}}})");
}

TEST(TranscriptForm, ReadsEntriesAndSkipsTheRest) {
  using tr_memory::hooks::Block;
  using tr_memory::hooks::read_line;
  const auto typed = read_line(R"({"type":"user","timestamp":"2026-01-02T03:04:05Z","message":{"content":"hi"}})");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->type, "user");
  EXPECT_EQ(typed->timestamp, "2026-01-02T03:04:05Z");
  EXPECT_EQ(typed->text, "hi");
  EXPECT_TRUE(typed->blocks.empty());

  const auto mixed = read_line(
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Running"},)"
      R"({"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"make test"}},)"
      R"({"type":"thinking","thinking":"..."},{"type":"text","text":3},{"type":"tool_use","id":"tu2"},)"
      R"({"type":"tool_result","tool_use_id":"tu1","is_error":true,"content":[{"type":"text","text":"boom"}]},)"
      R"({"type":"tool_result","tool_use_id":"tu3","is_error":"yes","content":"ok"}]}})");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->blocks.size(), 4u);
  EXPECT_EQ(mixed->blocks[0].kind, Block::Kind::text);
  EXPECT_EQ(mixed->blocks[0].text, "Running");
  EXPECT_EQ(mixed->blocks[1].kind, Block::Kind::tool_use);
  EXPECT_EQ(mixed->blocks[1].id, "tu1");
  EXPECT_EQ(mixed->blocks[1].name, "Bash");
  EXPECT_EQ(mixed->blocks[1].input["command"], "make test");
  EXPECT_EQ(mixed->blocks[2].kind, Block::Kind::tool_result);
  EXPECT_TRUE(mixed->blocks[2].is_error);
  EXPECT_EQ(mixed->blocks[2].content[0]["text"], "boom");
  EXPECT_FALSE(mixed->blocks[3].is_error);
  EXPECT_EQ(mixed->blocks[3].content, "ok");

  for (const char* skipped :
       {R"({"type":"summary","message":{"content":"x"}})", R"({"type":"user"})",
        R"({"type":"user","message":{"content":5}})", R"({"type":1,"message":{}})", R"(["user"])", "not json", ""})
    EXPECT_FALSE(read_line(skipped)) << skipped;
}

TEST(TranscriptForm, WrittenLinesReadBack) {
  using tr_memory::hooks::read_line;
  using tr_memory::hooks::write_line;
  const std::string text = R"({"message":{"content":[{"text":"a \"q\"","type":"text"},)"
                           R"({"id":"t1","input":{"command":"ls"},"name":"Bash","type":"tool_use"},)"
                           R"({"content":"done","is_error":false,"tool_use_id":"t1","type":"tool_result"}]},)"
                           R"("timestamp":"2026-01-02T03:04:05Z","type":"assistant"})";
  const auto line = read_line(text);
  ASSERT_TRUE(line);
  EXPECT_EQ(write_line(*line), text);
  const auto plain = read_line(R"({"type":"user","message":{"content":"hello\nthere"}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(write_line(*plain), R"({"message":{"content":"hello\nthere"},"type":"user"})");
  EXPECT_EQ(read_line(write_line(*plain)), plain);
}

TEST(TranscriptForm, FoundUnderTheConfigFolderElseTheHome) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "config" / "projects" / "-work-app" / "s-1.jsonl", "{}\n");
  tr_test::write_file(dir / "home" / ".claude" / "projects" / "-w" / "s-2.jsonl", "{}\n");
  tr_test::write_file(dir / "config" / "outside.jsonl", "{}\n");
  const auto find_transcript = [](const std::map<std::string, std::string>& env, std::string_view id) {
    const auto user = tr_core::UserFolders::from(
        [&](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        "");
    return tr_memory::hooks::find_transcript(user, id);
  };
  {
    const std::map<std::string, std::string> env{{"CLAUDE_CONFIG_DIR", (dir / "config").string()},
                                                 {"HOME", (dir / "home").string()}};
    EXPECT_EQ(find_transcript(env, "s-1"), dir / "config" / "projects" / "-work-app" / "s-1.jsonl");
    EXPECT_FALSE(find_transcript(env, "s-2"));
    for (const char* id : {"", ".", "..", "../outside", "-work-app/s-1", "missing"})
      EXPECT_FALSE(find_transcript(env, id)) << id;
  }
  // An empty CLAUDE_CONFIG_DIR names no folder, as an unset one.
  for (const std::optional<std::string>& config : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::map<std::string, std::string> env{{"HOME", (dir / "home").string()}};
    if (config) env["CLAUDE_CONFIG_DIR"] = *config;
    EXPECT_EQ(find_transcript(env, "s-2"), dir / "home" / ".claude" / "projects" / "-w" / "s-2.jsonl");
  }
  EXPECT_FALSE(find_transcript({}, "s-2"));
}

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionCache, PromptKeptPerCleanedIdAndReadBack) {
  tr_test::TempDir dir;
  auto settings = tr_memory::config::Config::from_vars(dir / "memory", dir / ".env", {});
  using tr_memory::hooks::last_prompt;
  using tr_memory::hooks::save_prompt;
  EXPECT_FALSE(last_prompt(settings, std::nullopt));
  EXPECT_FALSE(last_prompt(settings, "s1"));

  save_prompt(settings, "sess-1", "fix the build");
  EXPECT_EQ(tr_test::read_file(dir / "memory" / "cache" / "prompt" / "sess-1.txt"), "fix the build");
  EXPECT_EQ(last_prompt(settings, "sess-1"), "fix the build");
  // Ids that only clean alike are other sessions.
  save_prompt(settings, "Sess 1", "fix the tests");
  EXPECT_EQ(last_prompt(settings, "Sess 1"), "fix the tests");
  EXPECT_EQ(last_prompt(settings, "sess-1"), "fix the build");
  EXPECT_FALSE(last_prompt(settings, " SESS 1 "));

  // 500 characters, counted as characters: a two-byte letter is never cut in half.
  std::string long_prompt;
  for (int i = 0; i < 600; ++i) long_prompt += "\xC3\xA9";
  save_prompt(settings, "s2", long_prompt);
  EXPECT_EQ(*last_prompt(settings, "s2"), long_prompt.substr(0, 1000));

  for (const char* blank : {"", "  \n\t "}) {
    tr_test::write_file(dir / "memory" / "cache" / "prompt" / "s3.txt", blank);
    EXPECT_FALSE(last_prompt(settings, "s3")) << '"' << blank << '"';
  }
  fs::create_directories(dir / "memory" / "cache" / "prompt" / "s4.txt");
  EXPECT_FALSE(last_prompt(settings, "s4"));
}

TEST(SessionCache, IdsThatCleanToNothingGetNoFile) {
  tr_test::TempDir dir;
  auto settings = tr_memory::config::Config::from_vars(dir / "memory", dir / ".env", {});
  for (const char* id : {"", "../..", "///", " - ", "..", "***"}) {
    EXPECT_FALSE(tr_memory::hooks::cache_file(settings, "prompt", id, ".txt")) << id;
    tr_memory::hooks::save_prompt(settings, id, "secret of " + std::string(id));
    tr_memory::hooks::write_cache(settings, "shown", id, ".json", "[]");
    EXPECT_FALSE(tr_memory::hooks::last_prompt(settings, std::string(id))) << id;
  }
  EXPECT_EQ(files_under(dir.path()), std::vector<fs::path>{});
  const fs::path cleaned = *tr_memory::hooks::cache_file(settings, "shown", "../A/b", ".json");
  EXPECT_EQ(cleaned.parent_path(), dir / "memory" / "cache" / "shown");
  EXPECT_TRUE(cleaned.filename().string().starts_with("a-b-")) << cleaned;
}

TEST(SessionCache, IdsThatCleanAlikeKeepFilesOfTheirOwn) {
  tr_test::TempDir dir;
  auto settings = tr_memory::config::Config::from_vars(dir / "memory", dir / ".env", {});
  const std::vector<std::string> ids = {"abc-1", "ABC-1", "Abc-1", "abc_1", "abc.1", "abc/1", " abc-1"};
  std::vector<fs::path> files;
  for (const std::string& id : ids) {
    files.push_back(*tr_memory::hooks::cache_file(settings, "prompt", id, ".txt"));
    tr_memory::hooks::save_prompt(settings, id, "prompt of " + id);
  }
  // A clean id keeps the name it always had.
  EXPECT_EQ(files[0], dir / "memory" / "cache" / "prompt" / "abc-1.txt");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end());
  for (const std::string& id : ids) EXPECT_EQ(tr_memory::hooks::last_prompt(settings, id), "prompt of " + id) << id;
}

TEST(SessionCache, ReadersNeverSeeAHalfFile) {
  tr_test::TempDir dir;
  auto settings = tr_memory::config::Config::from_vars(dir / "memory", dir / ".env", {});
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  const fs::path file = *tr_memory::hooks::cache_file(settings, "shown", "s1", ".json");
  tr_memory::hooks::write_cache(settings, "shown", "s1", ".json", a);
  std::atomic<int> writers{2};
  auto write_many = [&](const std::string& text) {
    for (int i = 0; i < 150; ++i) tr_memory::hooks::write_cache(settings, "shown", "s1", ".json", text);
    --writers;
  };
  std::thread w1(write_many, a);
  std::thread w2(write_many, b);
  int reads = 0;
  std::vector<std::string> torn;
  while (writers.load() > 0 || reads == 0) {
    const std::string seen = tr_test::read_file(file);
    ++reads;
    if (seen != a && seen != b) torn.push_back(seen.substr(0, 8) + "... (" + std::to_string(seen.size()) + ")");
  }
  w1.join();
  w2.join();
  EXPECT_EQ(torn, std::vector<std::string>{});
  EXPECT_EQ(files_under(dir / "memory" / "cache" / "shown"), std::vector<fs::path>{"s1.json"});
}

TEST(SessionCache, AFailedWriteIsReported) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "memory", "a file where the home should be");
  auto settings = tr_memory::config::Config::from_vars(dir / "memory", dir / ".env", {});
  EXPECT_THROW(tr_memory::hooks::save_prompt(settings, "s1", "x"), tr_core::Error);
  EXPECT_EQ(tr_test::read_file(dir / "memory"), "a file where the home should be");
}

}  // namespace
