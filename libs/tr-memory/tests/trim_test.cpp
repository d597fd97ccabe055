#include "tr_memory/hooks/trim.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json bash_call(std::string command, json extra_input = json::object(), std::string mode = "bypassPermissions") {
  json input = std::move(extra_input);
  input["command"] = std::move(command);
  return json{{"tool_name", "Bash"},
              {"permission_mode", std::move(mode)},
              {"tool_input", std::move(input)},
              {"tool_use_id", "toolu_01"},
              {"session_id", "s1"}};
}

struct Fixture {
  tr_test::TempDir dir;
  tr_memory::config::Config settings = tr_memory::config::Config::from_vars(dir / "memory", dir / ".env", {});
  fs::path logs() const { return tr_memory::trim::log_dir(settings); }
};

TEST(TrimSimpleCommand, OnlyOnePlainCommand) {
  struct Case {
    const char* command;
    bool simple;
  };
  const std::vector<Case> cases = {
      {"make test", true},
      {"CI=1 npm run test:unit -- --watch=false", true},
      {"pytest -k 'a or b'", true},
      {"make test | tail", false},
      {"make test > out.txt", false},
      {"make test < in.txt", false},
      {"make && make test", false},
      {"make test || true", false},
      {"make; make test", false},
      {"make test &", false},
      {"echo `make test`", false},
      {"echo $(make test)", false},
      {"make test\nmake lint", false},
      {"make test 2>&1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_memory::trim::simple_command(c.command), c.simple) << c.command;
}

TEST(TrimIsCheck, ChecksByProgramAndWords) {
  struct Case {
    const char* command;
    bool check;
  };
  const std::vector<Case> cases = {
      {"make", true},
      {"cd app && CI=1 npm run test:unit | tee log", true},
      {"npm test; echo done", false},
      {"./node_modules/.bin/jest", true},
      {"./mvnw verify", true},
      {"python3 -m pytest", true},
      {"python -m unittest discover", true},
      {"python -m", false},
      {"python script.py", false},
      {"cargo run", false},
      {"cargo clippy --all", true},
      {"go mod tidy", false},
      {"go vet ./...", true},
      {"yarn t", true},
      {"pnpm run build:prod", true},
      {"pnpm run dev", false},
      {"bun", false},
      {"dotnet build", true},
      {"mix compile", true},
      {"deno fmt", false},
      {"Make", false},
      {"FOO=1 BAR=2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_memory::procedure::is_check(c.command), c.check) << c.command;
}

TEST(TrimRewrite, OnlyBypassedBashChecksThatAreSimple) {
  Fixture f;
  struct Case {
    std::string name;
    json hook;
    bool rewritten;
  };
  json background_true = bash_call("make test", {{"run_in_background", true}});
  json background_false = bash_call("make test", {{"run_in_background", false}});
  json background_text = bash_call("make test", {{"run_in_background", "true"}});
  json not_bash = bash_call("make test");
  not_bash["tool_name"] = "bash";
  json number_command = bash_call("make test");
  number_command["tool_input"]["command"] = 5;
  json no_input = bash_call("make test");
  no_input.erase("tool_input");
  json input_text = bash_call("make test");
  input_text["tool_input"] = "make test";
  json no_mode = bash_call("make test");
  no_mode.erase("permission_mode");
  const std::vector<Case> cases = {
      {"make test", bash_call("make test"), true},
      {"padded", bash_call("  make test \n"), true},
      {"default mode", bash_call("make test", json::object(), "default"), false},
      {"accept edits", bash_call("make test", json::object(), "acceptEdits"), false},
      {"no mode", no_mode, false},
      {"pipe", bash_call("make test | tail -5"), false},
      {"redirect", bash_call("make test > log"), false},
      {"and", bash_call("make && make test"), false},
      {"substitution", bash_call("echo $(make test)"), false},
      {"background &", bash_call("make test &"), false},
      {"second line", bash_call("make test\nmake lint"), false},
      {"no check", bash_call("ls -la"), false},
      {"in background", background_true, false},
      {"background false", background_false, true},
      {"background as text", background_text, true},
      {"other tool", not_bash, false},
      {"command a number", number_command, false},
      {"no tool input", no_input, false},
      {"tool input a text", input_text, false},
      {"not an object", json::array({"Bash"}), false},
  };
  for (const auto& c : cases) {
    const auto reply = tr_memory::trim::rewrite(c.hook, f.settings);
    EXPECT_EQ(reply.has_value(), c.rewritten) << c.name;
  }
}

TEST(TrimRewrite, TheReplyKeepsTheOtherInputKeys) {
  Fixture f;
  const auto reply = tr_memory::trim::rewrite(
      bash_call("  make test  ", {{"description", "Run the tests"}, {"timeout", 600000}}), f.settings);
  ASSERT_TRUE(reply);
  const std::string log = (f.logs() / "tr-out-toolu_01.log").string();
  const std::string want_command = fmt::format(
      "( set -o pipefail; make test 2>&1 | tee {0} | tail -n 100; s=$?; n=$(wc -l < {0} | tr -d ' '); "
      "[ \"$n\" -gt 100 ] && echo \"[Tallowreach: showing the last 100 of $n lines; full output in {0}]\"; "
      "exit $s )",
      log);
  const json want = {
      {"hookSpecificOutput",
       {{"hookEventName", "PreToolUse"},
        {"updatedInput", {{"command", want_command}, {"description", "Run the tests"}, {"timeout", 600000}}}}}};
  EXPECT_EQ(*reply, want);
}

TEST(TrimRewrite, LogNamesFromTheCallId) {
  const fs::path dir = "/logs";
  struct Case {
    json id;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"toolu_01ABC-x", "tr-out-toolu_01ABC-x.log"},
      {"a:b/c", "tr-out-abc.log"},
      {"../../etc/passwd", "tr-out-etcpasswd.log"},
      {std::string(70, 'x'), "tr-out-" + std::string(64, 'x') + ".log"},
      {std::string(10, '/') + std::string(64, 'y') + "z", "tr-out-" + std::string(64, 'y') + ".log"},
      {"::", "tr-out-.log"},
      {json(), "tr-out-run.log"},
      {json(17), "tr-out-run.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_memory::trim::log_path(dir, c.id), dir / c.name) << c.id.dump();
  Fixture f;
  json no_id = bash_call("make test");
  no_id.erase("tool_use_id");
  const auto reply = tr_memory::trim::rewrite(no_id, f.settings);
  ASSERT_TRUE(reply);
  const std::string command = (*reply)["hookSpecificOutput"]["updatedInput"]["command"];
  EXPECT_NE(command.find("tee " + (f.logs() / "tr-out-run.log").string() + " |"), std::string::npos) << command;
}

struct Ran {
  int status;
  std::vector<std::string> lines;
  std::string log;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Rewrites `make -s <target>` and runs it with bash, the Bash tool's shell.
Ran run_target(Fixture& f, const std::string& target, const std::string& id = "toolu_run") {
  json hook = bash_call("make -s " + target);
  hook["tool_use_id"] = id;
  const auto reply = tr_memory::trim::rewrite(hook, f.settings);
  if (!reply) return {-1, {}, {}};
  const std::string command = (*reply)["hookSpecificOutput"]["updatedInput"]["command"];
  tr_test::RunOptions opts;
  opts.cwd = f.dir.path();
  const auto r = tr_test::run({"/bin/bash", "-c", command}, opts);
  EXPECT_EQ(r.err, "");
  const fs::path log = tr_memory::trim::log_path(f.logs(), id);
  return {r.status, lines_of(r.out), fs::exists(log) ? tr_test::read_file(log) : std::string("(no log)")};
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(TrimRun, ShowsTheLastLinesAndKeepsTheStatus) {
  Fixture f;
  tr_test::write_file(f.dir / "Makefile",
                      "few:\n\tfor i in $$(seq 1 100); do echo \"line $$i\"; done\n"
                      "many:\n\tfor i in $$(seq 1 250); do echo \"line $$i\"; done\n"
                      "fail:\n\tfor i in $$(seq 1 149); do echo \"line $$i\"; done; echo 'line 150' >&2; exit 3\n"
                      "failshort:\n\techo 'line 1'; exit 4\n");
  const std::string note_250 = fmt::format("[Tallowreach: showing the last 100 of 250 lines; full output in {}]",
                                           (f.logs() / "tr-out-toolu_run.log").string());
  const auto few = run_target(f, "few");
  EXPECT_EQ(few.status, 0);
  EXPECT_EQ(few.lines, numbered(1, 100));

  auto many = run_target(f, "many");
  EXPECT_EQ(many.status, 0);
  auto want = numbered(151, 250);
  want.push_back(note_250);
  EXPECT_EQ(many.lines, want);
  EXPECT_EQ(lines_of(many.log), numbered(1, 250));

  // Standard error goes through the log too; the status is make's own.
  const auto fail = run_target(f, "fail", "toolu_fail");
  EXPECT_EQ(fail.status, 2);
  ASSERT_GE(fail.lines.size(), 101u);
  const auto fail_log = lines_of(fail.log);
  ASSERT_GE(fail_log.size(), 151u);
  EXPECT_EQ(fail.lines.back(), fmt::format("[Tallowreach: showing the last 100 of {} lines; full output in {}]",
                                           fail_log.size(), (f.logs() / "tr-out-toolu_fail.log").string()));
  EXPECT_EQ(std::vector<std::string>(fail_log.begin(), fail_log.begin() + 150), numbered(1, 150));
  EXPECT_EQ(std::vector<std::string>(fail.lines.end() - 101, fail.lines.end() - 1),
            std::vector<std::string>(fail_log.end() - 100, fail_log.end()));

  const auto short_fail = run_target(f, "failshort", "toolu_short");
  EXPECT_EQ(short_fail.status, 2);
  EXPECT_EQ(short_fail.lines.front(), "line 1");
  for (const auto& l : short_fail.lines) EXPECT_EQ(l.find("[Tallowreach"), std::string::npos) << l;
}

TEST(TrimRun, AHomeWithQuotesAndBlanksStillWorks) {
  tr_test::TempDir dir;
  Fixture f;
  f.settings = tr_memory::config::Config::from_vars(dir / "it's my \"memory\" $HOME", dir / ".env", {});
  tr_test::write_file(f.dir / "Makefile", "many:\n\tfor i in $$(seq 1 120); do echo \"line $$i\"; done\n");
  const auto many = run_target(f, "many");
  EXPECT_EQ(many.status, 0);
  ASSERT_EQ(many.lines.size(), 101u);
  EXPECT_EQ(many.lines.back(), fmt::format("[Tallowreach: showing the last 100 of 120 lines; full output in {}]",
                                           (f.logs() / "tr-out-toolu_run.log").string()));
  EXPECT_EQ(lines_of(many.log), numbered(1, 120));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(TrimLogFolder, PrivateAndNeverThroughALink) {
  Fixture f;
  tr_test::write_file(f.dir / "precious", "keep me\n");
  fs::create_directories(f.logs());
  fs::permissions(f.logs(), fs::perms::all);
  // A link planted where the log goes is replaced, and what it pointed at stays.
  fs::create_symlink(f.dir / "precious", f.logs() / "tr-out-toolu_01.log");
  ASSERT_TRUE(tr_memory::trim::rewrite(bash_call("make test"), f.settings));
  EXPECT_EQ(mode_of(f.logs()) & 0777, 0700u);
  const fs::path log = f.logs() / "tr-out-toolu_01.log";
  EXPECT_TRUE(S_ISREG(mode_of(log)));
  EXPECT_EQ(mode_of(log) & 0777, 0600u);
  EXPECT_EQ(tr_test::read_file(f.dir / "precious"), "keep me\n");

  // A log folder that is itself a link is not used.
  Fixture g;
  fs::create_directories(g.dir / "elsewhere");
  fs::create_directories(g.settings.home);
  fs::create_directory_symlink(g.dir / "elsewhere", g.logs());
  EXPECT_FALSE(tr_memory::trim::rewrite(bash_call("make test"), g.settings));
  EXPECT_TRUE(fs::is_empty(g.dir / "elsewhere"));

  // Nor is a memory home that cannot hold it.
  Fixture h;
  tr_test::write_file(h.settings.home, "a file");
  EXPECT_FALSE(tr_memory::trim::rewrite(bash_call("make test"), h.settings));
}

}  // namespace
