/*
 * Checks how failed shell commands in a chat are turned into short lessons. The function
 * command_key reduces a command to its program and first word, and lessons uses such a kind to
 * pair a failed call with a later, different one that worked. Most cases build a chat with run,
 * which adds a call and its result under one id, and compare the exact sentences. The last test
 * pins the text in which offer hands the lessons on.
 */
#include "tr_session/agents/observe.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tr_session::observe {
namespace {

using chat::ChatItem;
using nlohmann::json;

// A shell call and its result, as a chat item pair.
void run(std::vector<ChatItem>& items, const std::string& id, const json& input, bool failed,
         const std::string& output = "") {
  // The shared id is what ties the result to its call, and the call comes first, as in a real
  // chat.
  items.emplace_back(chat::ToolUse{id, "Bash", input});
  items.emplace_back(chat::ToolResult{id, output, failed});
}

TEST(Lessons, CommandKeysNameTheProgramAndItsFirstWord) {
  // Set-up segments such as cd, export or source are skipped, a program's folder is dropped, and
  // options are passed over when looking for the second word. If every segment is set-up, the
  // whole text is used: "set -e" then "cd /tmp" skips -e and gives "set cd". A leading assignment
  // is not skipped, so FOO=1 counts as the program.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cd app && npm test", "npm test"},
      {"npm run test", "npm run"},
      {"npm test --watch=false", "npm test"},
      {"/usr/local/bin/pytest -x", "pytest"},
      {"pytest -q", "pytest"},
      {"export A=1; source env.sh; . x; pushd d | popd\n  cargo  build --release", "cargo build"},
      {"set -e\ncd /tmp\n", "set cd"},  // only set-up segments: the whole command
      {"", ""},
      {" \t\n", ""},
      {"make", "make"},
      {"FOO=1 make all", "FOO=1 make"},
  };
  for (const auto& [command, key] : cases) EXPECT_EQ(command_key(command), key) << command;
}

TEST(Lessons, AFailureFollowedByAWorkingCommandOfTheSameKind) {
  std::string long_line(250, 'e');
  struct Case {
    const char* name;
    std::vector<ChatItem> items;
    std::vector<std::string> lessons;
  };
  std::vector<Case> cases;
  {
    // The keys are "npm test" and "npm run", so the success does not answer the failure.
    Case c{"a different kind of command is no lesson", {}, {}};
    run(c.items, "1", {{"command", "cd app && npm test"}}, true, "Error: missing script\nnpm ERR! code 1\n");
    run(c.items, "2", {{"command", "npm run test"}}, false);
    cases.push_back(std::move(c));
  }
  {
    // The command is trimmed. Of the output, the line starting with > and the empty lines are left
    // out, and the remaining two are trimmed and joined with a slash.
    Case c{"the same kind with its detail",
           {},
           {"`cd app && npm test` failed (Error: missing script / npm ERR! code 1); then `npm test --watch=false` "
            "worked"}};
    run(c.items, "1", {{"command", "  cd app && npm test\n"}}, true,
        "> app@1 test\n\n  Error: missing script  \n\nnpm ERR! code 1\n");
    run(c.items, "2", {{"command", "npm test --watch=false"}}, false);
    cases.push_back(std::move(c));
  }
  {
    Case c{"options only", {}, {"`/usr/local/bin/pytest -x` failed (1 failed); then `pytest -q` worked"}};
    run(c.items, "1", {{"command", "/usr/local/bin/pytest -x"}}, true, "1 failed");
    run(c.items, "2", {{"command", "pytest -q"}}, false);
    cases.push_back(std::move(c));
  }
  {
    Case c{"an identical retry is passed over", {}, {}};
    run(c.items, "1", {{"command", "make test"}}, true, "boom");
    run(c.items, "2", {{"command", "make test"}}, false);
    cases.push_back(std::move(c));
  }
  {
    // The identical retry neither makes a lesson nor ends the search, so the failure of call 1 is
    // still paired with call 3.
    Case c{"a different command after the identical retry",
           {},
           {"`make test` failed (boom); then `make test -j1` worked"}};
    run(c.items, "1", {{"command", "make test"}}, true, "boom");
    run(c.items, "2", {{"command", "make test"}}, false);
    run(c.items, "3", {{"command", "make test -j1"}}, false);
    cases.push_back(std::move(c));
  }
  {
    // The line has 250 characters; 200 are kept and an ellipsis marks the cut.
    Case c{"a long output line is cut",
           {},
           {"`go vet` failed (" + std::string(200, 'e') + "\u2026); then `go vet ./...` worked"}};
    run(c.items, "1", {{"command", "go vet"}}, true, long_line);
    run(c.items, "2", {{"command", "go vet ./..."}}, false);
    cases.push_back(std::move(c));
  }
  {
    // Calls 1 and 2 both pair with call 3 and would give the same sentence.
    Case c{"the same lesson twice is kept once", {}, {"`ls -z` failed (bad option); then `ls -a` worked"}};
    run(c.items, "1", {{"command", "ls -z"}}, true, "bad option");
    run(c.items, "2", {{"command", "ls -z"}}, true, "bad option");
    run(c.items, "3", {{"command", "ls -a"}}, false);
    cases.push_back(std::move(c));
  }
  {
    Case c{"no failure, no lesson", {}, {}};
    run(c.items, "1", {{"command", "ls"}}, false);
    run(c.items, "2", {{"command", "ls -a"}}, false);
    cases.push_back(std::move(c));
  }
  {
    // Only calls after the failure are searched, so the order of the two decides.
    Case c{"a success before the failure does not count", {}, {}};
    run(c.items, "1", {{"command", "ls -a"}}, false);
    run(c.items, "2", {{"command", "ls -z"}}, true, "bad option");
    cases.push_back(std::move(c));
  }
  {
    // In call 2 the command is a number, not text, so cmd is read instead. Call 3 has no command,
    // the orphan result has no call, and the blank command of call 4 counts as none.
    Case c{"cmd inputs count; other tools and unmatched results do not",
           {},
           {"`cargo build` failed (error[E0425]); then `cargo build --offline` worked"}};
    run(c.items, "1", {{"cmd", "cargo build"}}, true, "error[E0425]");
    run(c.items, "2", {{"command", 5}, {"cmd", "cargo build --offline"}}, false);
    run(c.items, "3", {{"file_path", "/x"}}, true, "not a command");
    c.items.emplace_back(chat::ToolResult{"nobody", "orphan", true});
    run(c.items, "4", {{"command", "   "}}, true);
    cases.push_back(std::move(c));
  }
  {
    // Two calls share the id 1. The first has no command, so the failure goes to git push, and its
    // empty output leaves the brackets empty.
    Case c{"a result goes with the first call of its id that has a command",
           {},
           {"`git push` failed (); then `git push -f` worked"}};
    c.items.emplace_back(chat::ToolUse{"1", "Read", json{{"path", "a"}}});
    run(c.items, "1", {{"command", "git push"}}, true);
    run(c.items, "2", {{"command", "git push -f"}}, false);
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) EXPECT_EQ(lessons(c.items), c.lessons) << c.name;
}

TEST(Lessons, TheOfferListsTheLessonsAndAsksToRecordThem) {
  // Each lesson gets a line of its own between the fixed opening and closing sentences.
  EXPECT_EQ(offer({"one", "two"}),
            "Tallowreach noticed in your last turn:\n- one\n- two\nIf any is worth keeping, record it with the "
            "memory_record tool (kind failed, with why and instead) in your own words. Then carry on with the message "
            "below.");
}

}  // namespace
}  // namespace tr_session::observe
