// Every command and action parses into its typed record, with the defaults
// applied; bad command lines are refused with the parser's error.
#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "tr_cli/cli.hpp"

namespace {

using cli_test::parse;
using cli_test::refusal;
using tr_cli::Command;
using Kind = tr_cli::ParseError::Kind;
using std::nullopt;
using Path = std::filesystem::path;
using Words = std::vector<std::string>;

// Hands argument lists to the parser and checks either the typed record that comes back or the
// error it raises; no command is carried out. Each test fills a table and passes it to
// check_parses() or check_refused(), so covering a new option means adding a row. The words are
// those after the program name. The expected value is a whole Command, so options a row doesn't
// mention are compared too, through their defaults. Rows share no state and can stand in any
// order.
struct Case {
  Words words;
  Command expected;
};

// A row may leave detail out, and then just the kind and the exit code are really tested. Details
// such as "  <ID>\n" keep their two leading spaces and newline on purpose: they match the
// argument's own indented line, not a mention of <ID> elsewhere in the error.
struct Refused {
  Words words;
  Kind kind;
  std::string detail = {};  // a text the rendered error must hold
};

// Commands are compared with == inside EXPECT_TRUE, so a mismatch reports which row failed but not
// which field differs.
void check_parses(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row's words to each failure raised until the end of this iteration. It has to sit
    // inside the loop, or failures couldn't be told apart.
    SCOPED_TRACE(cli_test::joined(c.words));
    try {
      EXPECT_TRUE(parse(c.words).command == c.expected);
    } catch (const tr_cli::ParseError& e) {
      // Catching the error here turns it into an ordinary failure with the parser's own text, and
      // the remaining rows still run.
      ADD_FAILURE() << e.rendered();
    }
  }
}

void check_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_test::joined(c.words));
    auto e = refusal(c.words);
    EXPECT_EQ(e.kind(), c.kind) << e.rendered();
    // Every refusal in these tables must exit with 2. A command line that parses but fails when
    // carried out, such as editing an unknown pattern, exits with 1 instead.
    EXPECT_EQ(e.exit_code(), 2);
    // A substring check, so a detail pins one telling part of the message and leaves the rest free
    // to change.
    EXPECT_NE(e.rendered().find(c.detail), std::string::npos) << e.rendered();
  }
}

// ---- goals and tasks ---------------------------------------------------------

TEST(GoalCommandsTest, Parse) {
  using C = Command;
  using tr_cli::Rating;
  using tr_cli::ResultArg;
  // Options may stand before or after positionals. A short option takes its value as -n 7, -n7 or
  // -n=7, so "-d=" means an empty description, not the text "=". In `add --description=x list` the
  // last word is the title, although it also names a command. Counts accept a plus sign, so +3 is
  // 3, and 0 parses. After "--" nothing is read as an option, which lets notify carry
  // "--not-an-option". The scope of learn is kept as typed: "anything at all" is accepted here.
  check_parses({
      {{"add", "Ship it"}, {C::Add{.title = "Ship it", .description = "", .plan = false}}},
      {{"add", "-d", "the why", "--plan", "Ship it"},
       {C::Add{.title = "Ship it", .description = "the why", .plan = true}}},
      {{"add", "--description=x", "list"}, {C::Add{.title = "list", .description = "x", .plan = false}}},
      {{"add", "--description=", "t"}, {C::Add{.title = "t", .description = "", .plan = false}}},
      {{"add", "-d=", "t"}, {C::Add{.title = "t", .description = "", .plan = false}}},
      {{"plan", "g1", "--replace"}, {C::Plan{.goal_id = "g1", .replace = true, .reason = ""}}},
      {{"plan", "g1", "--reason", "too big", "--replace"},
       {C::Plan{.goal_id = "g1", .replace = true, .reason = "too big"}}},
      {{"next"}, {C::Next{.count = 1, .goal = nullopt, .json = false}}},
      {{"next", "-n", "0"}, {C::Next{.count = 0, .goal = nullopt, .json = false}}},
      {{"next", "-n", "+3", "--goal", "g2", "--json"}, {C::Next{.count = 3, .goal = "g2", .json = true}}},
      {{"next", "-n7"}, {C::Next{.count = 7, .goal = nullopt, .json = false}}},
      {{"next", "-n=7"}, {C::Next{.count = 7, .goal = nullopt, .json = false}}},
      {{"done", "t1"}, {C::Done{.id = "t1", .result = ResultArg::pass, .notes = "", .no_reflect = false}}},
      {{"done", "--result", "fail", "t1", "--notes", "flaky", "--no-reflect"},
       {C::Done{.id = "t1", .result = ResultArg::fail, .notes = "flaky", .no_reflect = true}}},
      {{"start", "t1"}, {C::Start{.id = "t1"}}},
      {{"block", "t1"}, {C::Block{.id = "t1"}}},
      {{"unblock", "t1"}, {C::Unblock{.id = "t1"}}},
      {{"cancel", "t1"}, {C::Cancel{.id = "t1"}}},
      {{"show", "t1"}, {C::Show{.id = "t1"}}},
      {{"list"}, {C::List{.all = false}}},
      {{"list", "--all"}, {C::List{.all = true}}},
      {{"feedback", "t1", "up"}, {C::Feedback{.id = "t1", .rating = Rating::up, .notes = "", .no_reflect = false}}},
      {{"feedback", "--no-reflect", "g1", "down", "--notes", "wrong order"},
       {C::Feedback{.id = "g1", .rating = Rating::down, .notes = "wrong order", .no_reflect = true}}},
      {{"learn", "When testing, wait"}, {C::Learn{.rule = "When testing, wait", .when = nullopt, .scope = "global"}}},
      {{"learn", "--scope", "anything at all", "wait", "--when", "testing"},
       {C::Learn{.rule = "wait", .when = "testing", .scope = "anything at all"}}},
      {{"reflect"}, {C::Reflect{}}},
      {{"episodes"}, {C::Episodes{.count = 10}}},
      {{"episodes", "--count", "25"}, {C::Episodes{.count = 25}}},
      {{"notify", "--", "--not-an-option"}, {C::Notify{.message = "--not-an-option", .title = nullopt}}},
  });
}

// A missing positional is reported by its placeholder: `feedback t1` fills the id, so <RATING> is
// what the error lists. A surplus word is quoted as an unknown argument, like 'b' after the one id
// that show takes.
TEST(GoalCommandsTest, Refused) {
  // Choices are case-sensitive, so UP is refused. The byte \xff is not valid UTF-8, so the message
  // shows the replacement character (bytes EF BF BD) in its place. Integers allow no space or
  // decimal point, hence " 3" and "1.5" fail. A flag refuses any attached value, even the empty
  // one in --plan=, while --count= does take the empty value and then fails to read it as a
  // number. Giving -d twice is an error; neither value wins.
  check_refused({
      {{"add"}, Kind::missing_required_argument, "  <TITLE>\n"},
      {{"plan"}, Kind::missing_required_argument, "  <GOAL_ID>\n"},
      {{"done"}, Kind::missing_required_argument, "  <ID>\n"},
      {{"feedback", "t1"}, Kind::missing_required_argument, "  <RATING>\n"},
      {{"learn"}, Kind::missing_required_argument, "  <RULE>\n"},
      {{"show", "a", "b"}, Kind::unknown_argument, "'b'"},
      {{"feedback", "t1", "thumbs-up"}, Kind::invalid_value, "[possible values: up, down]"},
      {{"feedback", "t1", "UP"}, Kind::invalid_value, "'UP'"},
      {{"feedback", "t1", "u\xffp"}, Kind::invalid_value, "invalid value 'u\xEF\xBF\xBDp' for '<RATING>'"},
      {{"next", "-n", "x"}, Kind::invalid_value, "invalid digit found in string"},
      {{"next", "-n", "1.5"}, Kind::invalid_value, "invalid digit found in string"},
      {{"episodes", "--count", " 3"}, Kind::invalid_value, "invalid digit found in string"},
      {{"add", "t", "--plan=false"}, Kind::too_many_values, "--plan"},
      {{"add", "t", "--plan="}, Kind::too_many_values, "unexpected value '' for '--plan'"},
      {{"next", "--count="}, Kind::invalid_value, "cannot parse integer from empty string"},
      {{"add", "-d", "a", "-d", "b", "t"}, Kind::argument_conflict, "cannot be used multiple times"},
      {{"reflect", "now"}, Kind::unknown_argument, "'now'"},
  });
}

TEST(PatternActionsTest, Parse) {
  using P = tr_cli::PatternAction;
  // Wraps an action in the two layers that a parsed line yields: first the PatternAction, then
  // Command::Patterns. The generic parameter lets all the action structs share it.
  auto pat = [](auto action) { return Command{Command::Patterns{.action = P{action}}}; };
  // An edit without options leaves its three fields at nullopt, which keeps "not given" apart from
  // an empty text. "not-a-form" parses as a scope because its form is checked when the command
  // runs, not here. 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; its
  // literal needs the ull suffix because it doesn't fit a signed type. A relative --dir is kept as
  // typed.
  check_parses({
      {{"patterns", "list"}, pat(P::List{.all = false})},
      {{"patterns", "list", "--all"}, pat(P::List{.all = true})},
      {{"patterns", "inbox"}, pat(P::Inbox{})},
      {{"patterns", "edit", "p1a2b3"},
       pat(P::Edit{.id = "p1a2b3", .when = nullopt, .then = nullopt, .scope = nullopt})},
      {{"patterns", "edit", "--scope", "not-a-form", "p1", "--when", "w", "--then", "t"},
       pat(P::Edit{.id = "p1", .when = "w", .then = "t", .scope = "not-a-form"})},
      {{"patterns", "approve", "p1"}, pat(P::Approve{.id = "p1"})},
      {{"patterns", "reject", "p1"}, pat(P::Reject{.id = "p1"})},
      {{"patterns", "delete", "p1"}, pat(P::Delete{.id = "p1"})},
      {{"patterns", "search", "flaky login"}, pat(P::Search{.query = "flaky login", .count = 5})},
      {{"patterns", "search", "q", "-n", "12"}, pat(P::Search{.query = "q", .count = 12})},
      {{"patterns", "search", "q", "--count", "+12"}, pat(P::Search{.query = "q", .count = 12})},
      {{"patterns", "search", "q", "-n", "0"}, pat(P::Search{.query = "q", .count = 0})},
      {{"patterns", "search", "q", "-n", "18446744073709551615"},
       pat(P::Search{.query = "q", .count = 18446744073709551615ull})},
      {{"patterns", "export-skill", "p1"}, pat(P::ExportSkill{.id = "p1", .dir = nullopt, .force = false})},
      {{"patterns", "export-skill", "p1", "--dir", "rel/skills", "--force"},
       pat(P::ExportSkill{.id = "p1", .dir = Path("rel/skills"), .force = true})},
  });
}

TEST(PatternActionsTest, Refused) {
  // In `edit --when w` the w belongs to the option, so the id is still missing. An unquoted query
  // of two words fails on the second, since search takes one. The -3 after -n is read as its value
  // and not as another option, so the error is about a digit. 18446744073709551616 is one past the
  // limit and must say "too large", which keeps overflow apart from bad digits.
  check_refused({
      {{"patterns", "list", "--all", "--all"}, Kind::argument_conflict, "'--all'"},
      {{"patterns", "inbox", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"patterns", "edit", "--when", "w"}, Kind::missing_required_argument, "  <ID>\n"},
      {{"patterns", "approve"}, Kind::missing_required_argument, "  <ID>\n"},
      {{"patterns", "search", "flaky", "login"}, Kind::unknown_argument, "'login'"},
      {{"patterns", "search", "q", "-n", "-3"}, Kind::invalid_value, "invalid digit"},
      {{"patterns", "search", "q", "-n", "0.5"}, Kind::invalid_value, "invalid digit"},
      {{"patterns", "search", "q", "-n", "18446744073709551616"}, Kind::invalid_value, "too large"},
  });
}

// ---- web tests ---------------------------------------------------------------

TEST(WebTestCommandsTest, Parse) {
  using C = Command;
  // Fields left out of C::Test{...} are compared with the struct's own defaults, so changing a
  // default there doesn't fail these rows, while the counts for runs are spelled out. Designated
  // initializers must follow the order in which the fields are declared, not that of the words:
  // --shared-browser comes first on its command line but after .target in the record. A bare
  // `test` parses, so the parser doesn't insist on a URL. Giving runs an id leaves its count at
  // 10.
  check_parses({
      {{"test"}, {C::Test{}}},
      {{"test", "https://example.com", "the cart shows 2 items"},
       {C::Test{.url = "https://example.com", .verify = "the cart shows 2 items"}}},
      {{"test", "--side", "flow.side", "--test", "checkout"},
       {C::Test{.side = Path("flow.side"), .test_name = "checkout"}}},
      {{"test", "--no-save"}, {C::Test{.no_save = true}}},
      {{"test", "--save-to", "out"}, {C::Test{.save_to = Path("out")}}},
      {{"test", "--target", "external"}, {C::Test{.target = "external"}}},
      {{"test", "--platform", "windows"}, {C::Test{.platform = "windows"}}},
      {{"test", "--shared-browser", "--target", "headless"}, {C::Test{.target = "headless", .shared_browser = true}}},
      {{"test", "u", "--task", "t1", "--no-visual", "--headed", "--no-reflect", "--mobile", "--appium", "http://a",
        "--app", "x.apk", "--device", "Pixel"},
       {C::Test{.url = "u",
                .task = "t1",
                .no_visual = true,
                .headed = true,
                .no_reflect = true,
                .mobile = true,
                .appium = "http://a",
                .app = "x.apk",
                .device = "Pixel"}}},
      {{"test", "--browser", "code-123"}, {C::Test{.browser = "code-123"}}},
      {{"runs"}, {C::Runs{.id = nullopt, .count = 10}}},
      {{"runs", "-n", "3"}, {C::Runs{.id = nullopt, .count = 3}}},
      {{"runs", "--count", "+3"}, {C::Runs{.id = nullopt, .count = 3}}},
      {{"runs", "abc"}, {C::Runs{.id = "abc", .count = 10}}},
  });
}

TEST(WebTestCommandsTest, Refused) {
  // test takes two positionals, so the third word is the unknown one. --test depends on --side,
  // and its absence is reported as a missing argument, not as a conflict. The target row pins the
  // full list of six choices in order, so adding or reordering a target means changing that text.
  // "Remote" fails on its capital letter alone.
  check_refused({
      {{"test", "a", "b", "c"}, Kind::unknown_argument, "'c'"},
      {{"test", "--test", "checkout"}, Kind::missing_required_argument, "--side <SIDE>"},
      {{"test", "--no-save", "--save-to", "d"}, Kind::argument_conflict, "--save-to <SAVE_TO>"},
      {{"test", "--app", "a", "--browser", "b"}, Kind::argument_conflict, "--browser <BROWSER>"},
      {{"test", "--target", "Remote"},
       Kind::invalid_value,
       "[possible values: microbrowser, headless, remote, external, android, ios]"},
      {{"test", "--target", "chrome"}, Kind::invalid_value, "'chrome'"},
      {{"runs", "--count", "x"}, Kind::invalid_value, "invalid digit"},
      {{"runs", "a", "b"}, Kind::unknown_argument, "'b'"},
  });
}

// ---- services and integrations -----------------------------------------------

TEST(ServiceCommandsTest, Parse) {
  using C = Command;
  using R = tr_cli::RelayAction;
  using A = tr_cli::agent::AgentAction;
  using S = tr_cli::skills::SkillsAction;
  using Y = tr_cli::sync::SyncAction;
  using Au = tr_cli::AuthAction;
  // relay and agent may stand alone; their action is then nullopt, which is not the same record as
  // `relay show` or `agent list`. Feature names take all the words that follow, so in `agent on
  // recall list no-such-feature` even "list" is a feature, and unknown names pass. "plain-word"
  // likewise passes as a relay URL. Ports are tried at both ends, 0 and 65535. --every is signed:
  // -5 is read as its value, and the lowest 64-bit number parses too.
  check_parses({
      {{"relay"}, {C::Relay{.action = nullopt}}},
      {{"relay", "show"}, {C::Relay{.action = R{R::Show{}}}}},
      {{"relay", "set", "https://relay.example.com"},
       {C::Relay{.action = R{R::Set{
                     .url = "https://relay.example.com", .token = nullopt, .ca_file = nullopt, .no_check = false}}}}},
      {{"relay", "set", "--token", "s3", "plain-word", "--ca-file", "ca.pem", "--no-check"},
       {C::Relay{.action =
                     R{R::Set{.url = "plain-word", .token = "s3", .ca_file = Path("ca.pem"), .no_check = true}}}}},
      {{"relay", "default"}, {C::Relay{.action = R{R::Default{}}}}},
      {{"relay", "check"}, {C::Relay{.action = R{R::Check{}}}}},
      {{"auth", "set-key"}, {C::Auth{.action = Au{Au::SetKey{}}}}},
      {{"auth", "clear-key"}, {C::Auth{.action = Au{Au::ClearKey{}}}}},
      {{"auth", "status"}, {C::Auth{.action = Au{Au::Status{}}}}},
      {{"llm"}, {C::Llm{}}},
      {{"mcp"}, {C::Mcp{}}},
      {{"serve"}, {C::Serve{.port = 4870, .static_dir = nullopt, .no_sync = false}}},
      {{"serve", "--port", "0"}, {C::Serve{.port = 0, .static_dir = nullopt, .no_sync = false}}},
      {{"serve", "--port", "65535", "--static", "apps/desktop/dist", "--no-sync"},
       {C::Serve{.port = 65535, .static_dir = Path("apps/desktop/dist"), .no_sync = true}}},
      {{"sync", "pair"}, {C::Sync{.action = Y{Y::Pair{}}}}},
      {{"sync", "join", "AbC-12.x"}, {C::Sync{.action = Y{Y::Join{.code = "AbC-12.x"}}}}},
      {{"sync", "now"}, {C::Sync{.action = Y{Y::Now{}}}}},
      {{"sync", "devices"}, {C::Sync{.action = Y{Y::Devices{}}}}},
      {{"sync", "revoke", "dev1"}, {C::Sync{.action = Y{Y::Revoke{.id = "dev1"}}}}},
      {{"sync", "listen"}, {C::Sync{.action = Y{Y::Listen{.every = 300}}}}},
      {{"sync", "listen", "--every", "60"}, {C::Sync{.action = Y{Y::Listen{.every = 60}}}}},
      {{"sync", "listen", "--every", "-5"}, {C::Sync{.action = Y{Y::Listen{.every = -5}}}}},
      {{"sync", "listen", "--every=-9223372036854775808"}, {C::Sync{.action = Y{Y::Listen{.every = INT64_MIN}}}}},
      {{"browser-link", "install"}, {C::BrowserLink{.action = {tr_cli::BrowserLinkAction::Install{}}}}},
      {{"notify", "Tests passed"}, {C::Notify{.message = "Tests passed", .title = nullopt}}},
      {{"notify", "--title", "CI", "Tests passed"}, {C::Notify{.message = "Tests passed", .title = "CI"}}},
      {{"agent"}, {C::Agent{.action = nullopt}}},
      {{"agent", "list"}, {C::Agent{.action = A{A::List{.json = false}}}}},
      {{"agent", "list", "--json"}, {C::Agent{.action = A{A::List{.json = true}}}}},
      {{"agent", "on", "recall", "goals"}, {C::Agent{.action = A{A::On{.features = {"recall", "goals"}}}}}},
      {{"agent", "on", "recall", "list", "no-such-feature"},
       {C::Agent{.action = A{A::On{.features = {"recall", "list", "no-such-feature"}}}}}},
      {{"agent", "off", "library"}, {C::Agent{.action = A{A::Off{.features = {"library"}}}}}},
      {{"skills", "install"}, {C::Skills{.action = S{S::Install{.dir = nullopt, .force = false}}}}},
      {{"skills", "install", "--dir", "./skills", "--force"},
       {C::Skills{.action = S{S::Install{.dir = Path("./skills"), .force = true}}}}},
      {{"skills", "list"}, {C::Skills{.action = S{S::List{.dir = nullopt}}}}},
      {{"skills", "list", "--dir", "d"}, {C::Skills{.action = S{S::List{.dir = Path("d")}}}}},
  });
}

TEST(ServiceCommandsTest, UsageParse) {
  using U = tr_cli::usage::UsageArgs;
  // UsageArgs converts to a Command directly, so these rows need no wrapper around it. -n is short
  // for --top, whose default of 15 is written out in the first row. --days is signed and accepts
  // -2, while --top is not and refuses -1 in the table below.
  check_parses({
      {{"usage"}, {U{.project = nullopt, .all = false, .session = nullopt, .days = nullopt, .top = 15, .json = false}}},
      {{"usage", "-n", "5"}, {U{.top = 5}}},
      {{"usage", "--top", "5"}, {U{.top = 5}}},
      {{"usage", "--top", "0"}, {U{.top = 0}}},
      {{"usage", "--days", "7", "--session", "3f2a", "--json"},
       {U{.session = "3f2a", .days = 7, .top = 15, .json = true}}},
      {{"usage", "--days", "-2"}, {U{.days = -2, .top = 15}}},
      {{"usage", "--project", "../web"}, {U{.project = Path("../web"), .top = 15}}},
      {{"usage", "--all"}, {U{.all = true, .top = 15}}},
  });
}

// The same mistake is reported differently depending on the number's type. A port is read as a
// wider signed integer and then checked against its range, so -1 and 65536 give the range message.
// --top has no sign, so its -1 already fails as an invalid digit. For --every, 9223372036854775808
// is 2^63, one more than a signed 64-bit value can hold, hence "too large".
TEST(ServiceCommandsTest, Refused) {
  // `relay reset` is an invalid subcommand because relay has actions, whereas `usage report` is an
  // unknown argument because usage has none. In `relay set --token t` the t is the token, so the
  // URL is still missing. set-key takes no words, so a key typed after it is refused. --all and
  // --project conflict in either order with the same text, --project named first.
  check_refused({
      {{"serve", "--port", "65536"}, Kind::invalid_value, "65536 is not in 0..=65535"},
      {{"serve", "--port", "-1"}, Kind::invalid_value, "-1 is not in 0..=65535"},
      {{"serve", "--port", "http"}, Kind::invalid_value, "invalid digit"},
      {{"serve", "--static-dir", "d"}, Kind::unknown_argument, "'--static-dir'"},
      {{"notify"}, Kind::missing_required_argument, "  <MESSAGE>\n"},
      {{"notify", "--title", "CI"}, Kind::missing_required_argument, "  <MESSAGE>\n"},
      {{"notify", "a", "b"}, Kind::unknown_argument, "'b'"},
      {{"relay", "reset"}, Kind::invalid_subcommand, "'reset'"},
      {{"relay", "set"}, Kind::missing_required_argument, "  <URL>\n"},
      {{"relay", "set", "--token", "t"}, Kind::missing_required_argument, "  <URL>\n"},
      {{"relay", "show", "x"}, Kind::unknown_argument, "'x'"},
      {{"llm", "--json"}, Kind::unknown_argument, "'--json'"},
      {{"mcp", "x"}, Kind::unknown_argument, "'x'"},
      {{"auth", "set-key", "sk-secret"}, Kind::unknown_argument, "'sk-secret'"},
      {{"browser-link", "install", "x"}, Kind::unknown_argument, "'x'"},
      {{"agent", "on"}, Kind::missing_required_argument, "  <FEATURES>...\n"},
      {{"agent", "off"}, Kind::missing_required_argument, "  <FEATURES>...\n"},
      {{"agent", "foo"}, Kind::invalid_subcommand, "'foo'"},
      {{"skills", "list", "--force"}, Kind::unknown_argument, "'--force'"},
      {{"skills", "install", "--dir", "a", "--dir", "b"}, Kind::argument_conflict, "'--dir <DIR>'"},
      {{"usage", "--top", "-1"}, Kind::invalid_value, "invalid digit"},
      {{"usage", "--top", "x"}, Kind::invalid_value, "invalid digit"},
      {{"usage", "--days", "x"}, Kind::invalid_value, "invalid digit"},
      {{"usage", "--project", "p", "--all"},
       Kind::argument_conflict,
       "'--project <PROJECT>' cannot be used with '--all'"},
      {{"usage", "--all", "--project", "p"},
       Kind::argument_conflict,
       "'--project <PROJECT>' cannot be used with '--all'"},
      {{"usage", "report"}, Kind::unknown_argument, "'report'"},
      {{"sync", "listen", "--every", "abc"}, Kind::invalid_value, "invalid digit"},
      {{"sync", "listen", "--every", "9223372036854775808"}, Kind::invalid_value, "too large"},
      {{"sync", "join"}, Kind::missing_required_argument, "  <CODE>\n"},
      {{"sync", "revoke"}, Kind::missing_required_argument, "  <ID>\n"},
      {{"sync", "join", "A", "B"}, Kind::unknown_argument, "'B'"},
      {{"sync", "pair", "x"}, Kind::unknown_argument, "'x'"},
      {{"sync", "devices", "--all"}, Kind::unknown_argument, "'--all'"},
  });
}

// ---- memory --------------------------------------------------------------------

TEST(MemoryActionsTest, Parse) {
  using M = tr_cli::memory::MemoryAction;
  using tr_cli::memory::HookEvent;
  using tr_cli::memory::HookEventArg;
  using tr_cli::memory::PhaseArg;
  using tr_cli::memory::SpaceArg;
  // Wraps an action in MemoryAction and then in Command::Memory, as a parsed line would.
  auto mem = [](auto action) { return Command{Command::Memory{.action = M{action}}}; };
  // Builds the record for a hook word that matches no event: known is empty and word holds the
  // text as typed. Rows for real events assign a HookEvent directly instead.
  auto unknown = [](std::string word) {
    HookEventArg event;
    event.known = nullopt;
    event.word = std::move(word);
    return event;
  };
  // --supersedes and --usage may be repeated and collect their values in order, a1 before b2.
  // graph falls back to the team space, while record, search and episodes leave the space at
  // nullopt. The constant is private_ because private is a C++ keyword. sync starts in the start
  // phase unless told otherwise. Event names match just in lower case with hyphens: session-start
  // is known, Session-Start and tool_failure are not. recall takes its query through --query,
  // unlike search.
  check_parses({
      {{"memory", "up"}, mem(M::Up{})},
      {{"memory", "down"}, mem(M::Down{})},
      {{"memory", "status"}, mem(M::Status{})},
      {{"memory", "record", "use the staging database"},
       mem(M::Record{.text = "use the staging database", .space = nullopt, .kind = "note"})},
      {{"memory", "record", "--kind", "failed", "x"}, mem(M::Record{.text = "x", .kind = "failed"})},
      {{"memory", "record", "--kind", "procedure", "x"}, mem(M::Record{.text = "x", .kind = "procedure"})},
      {{"memory", "record", "--supersedes", "a1", "--supersedes", "b2", "x"},
       mem(M::Record{.text = "x", .kind = "note", .supersedes = {"a1", "b2"}})},
      {{"memory", "record", "x", "--space", "private", "--project", "web", "--why", "timeouts", "--instead", "retry",
        "--team", "core"},
       mem(M::Record{.text = "x",
                     .space = SpaceArg::private_,
                     .kind = "note",
                     .project = "web",
                     .why = "timeouts",
                     .instead = "retry",
                     .team = "core"})},
      {{"memory", "search", "flaky test"}, mem(M::Search{.query = "flaky test", .count = 8, .space = nullopt})},
      {{"memory", "search", "q", "-n", "3"}, mem(M::Search{.query = "q", .count = 3})},
      {{"memory", "search", "q", "--count", "+5", "--space", "team"},
       mem(M::Search{.query = "q", .count = 5, .space = SpaceArg::team})},
      {{"memory", "research"}, mem(M::Research{.query = nullopt, .stats = false, .tokens = false, .tabs = 25})},
      {{"memory", "research", "--tabs", "5"}, mem(M::Research{.tabs = 5})},
      {{"memory", "research", "auth flow", "--stats", "--tokens", "--only", "web", "--usage", "a/usage.jsonl",
        "--usage", "b/usage.jsonl"},
       mem(M::Research{.query = "auth flow",
                       .stats = true,
                       .tokens = true,
                       .tabs = 25,
                       .only = "web",
                       .usage = {Path("a/usage.jsonl"), Path("b/usage.jsonl")}})},
      {{"memory", "maintain"}, mem(M::Maintain{})},
      {{"memory", "recall"}, mem(M::Recall{.query = nullopt})},
      {{"memory", "recall", "--query", "deploy"}, mem(M::Recall{.query = "deploy"})},
      {{"memory", "episodes"}, mem(M::Episodes{.space = nullopt, .json = false})},
      {{"memory", "episodes", "--space", "private", "--json"},
       mem(M::Episodes{.space = SpaceArg::private_, .json = true})},
      {{"memory", "graph"}, mem(M::Graph{.space = SpaceArg::team})},
      {{"memory", "graph", "--space", "private"}, mem(M::Graph{.space = SpaceArg::private_})},
      {{"memory", "sync"}, mem(M::Sync{.phase = PhaseArg::start})},
      {{"memory", "sync", "--phase", "end"}, mem(M::Sync{.phase = PhaseArg::end})},
      {{"memory", "snapshot"}, mem(M::Snapshot{})},
      {{"memory", "writeback", "s1"}, mem(M::Writeback{.session_id = "s1", .transcript = nullopt, .cwd = nullopt})},
      {{"memory", "writeback", "--cwd", "proj", "s1", "--transcript", "t.jsonl"},
       mem(M::Writeback{.session_id = "s1", .transcript = Path("t.jsonl"), .cwd = Path("proj")})},
      {{"memory", "summarise-turn", "--session", "s1", "--transcript", "t.jsonl", "--cwd", "proj"},
       mem(M::SummariseTurn{.session = "s1", .transcript = Path("t.jsonl"), .cwd = Path("proj")})},
      {{"memory", "hook", "prompt"}, mem(M::Hook{.event = HookEvent::prompt, .plain = false, .antigravity = false})},
      {{"memory", "hook", "--plain", "session-start"}, mem(M::Hook{.event = HookEvent::session_start, .plain = true})},
      {{"memory", "hook", "session-start", "--plain"}, mem(M::Hook{.event = HookEvent::session_start, .plain = true})},
      {{"memory", "hook", "stop", "--plain", "--antigravity"},
       mem(M::Hook{.event = HookEvent::stop, .plain = true, .antigravity = true})},
      {{"memory", "hook", "tool-failure"}, mem(M::Hook{.event = HookEvent::tool_failure})},
      {{"memory", "hook", "subagent-start"}, mem(M::Hook{.event = HookEvent::subagent_start})},
      // Words that name no event are kept as typed, for the hook to log.
      {{"memory", "hook", "Session-Start"}, mem(M::Hook{.event = unknown("Session-Start")})},
      {{"memory", "hook", "tool_failure", "--plain"}, mem(M::Hook{.event = unknown("tool_failure"), .plain = true})},
      {{"memory", "hook", "PreCompact"}, mem(M::Hook{.event = unknown("PreCompact")})},
      {{"memory", "worker", "--phase", "end"}, mem(M::Worker{.phase = PhaseArg::end})},
      {{"memory", "claude-config"}, mem(M::ClaudeConfig{})},
  });
}

TEST(MemoryActionsTest, Refused) {
  // hook accepts unknown words but not a missing one. --phase has a default for sync but is
  // required for worker, so the bare worker is refused; a missing option is listed with its name,
  // as "--phase <PHASE>". summarise-turn needs all three of its options, and the row leaves out
  // --cwd. Unlike --supersedes, --kind can't be repeated. `recall deploy` fails because the query
  // isn't a positional there.
  check_refused({
      {{"memory", "record"}, Kind::missing_required_argument, "  <TEXT>\n"},
      {{"memory", "record", "--space", "shared", "x"}, Kind::invalid_value, "[possible values: private, team]"},
      {{"memory", "record", "--space", "Team", "x"}, Kind::invalid_value, "'Team'"},
      {{"memory", "record", "--kind", "a", "--kind", "b", "x"}, Kind::argument_conflict, "multiple times"},
      {{"memory", "search"}, Kind::missing_required_argument, "  <QUERY>\n"},
      {{"memory", "search", "q", "-n", "-1"}, Kind::invalid_value, "invalid digit"},
      {{"memory", "research", "--tabs", "many"}, Kind::invalid_value, "invalid digit"},
      {{"memory", "recall", "deploy"}, Kind::unknown_argument, "'deploy'"},
      {{"memory", "up", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"memory", "sync", "--phase", "middle"}, Kind::invalid_value, "[possible values: start, end]"},
      {{"memory", "hook"}, Kind::missing_required_argument, "  <EVENT>\n"},
      {{"memory", "worker"}, Kind::missing_required_argument, "  --phase <PHASE>\n"},
      {{"memory", "summarise-turn", "--session", "s1", "--transcript", "t.jsonl"},
       Kind::missing_required_argument,
       "  --cwd <CWD>\n"},
      {{"memory", "writeback"}, Kind::missing_required_argument, "  <SESSION_ID>\n"},
      {{"memory", "claude-config", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"memory", "forget"}, Kind::invalid_subcommand, "'forget'"},
  });
}

// ---- teams ---------------------------------------------------------------------

TEST(TeamActionsTest, Parse) {
  using T = tr_cli::teams::TeamAction;
  using B = tr_cli::teams::BackupAction;
  using Cl = tr_cli::team::CloudAction;
  // Wraps an action in TeamAction and then in Command::Team.
  auto team = [](auto action) { return Command{Command::Team{.action = T{action}}}; };
  // Cloud actions sit one level deeper: the action goes into T::Cloud, which is itself a team
  // action. Using team() for them would leave that layer out.
  auto cloud = [](auto action) { return Command{Command::Team{.action = T{T::Cloud{.action = Cl{action}}}}}; };
  // --team belongs to backup and not to its nested action, so it is accepted before `now`, after
  // it, and after the folder in `backup on dir`; all three fill the same field. --as fills
  // member_name. Folders aren't looked up, so /no/such/folder parses. The arguments of api stay a
  // single text, "{}" when left out. --token-stdin and --llm-key-stdin are plain flags without a
  // value. `cloud set` parses with no options at all, and listen accepts 0 seconds next to its
  // default of 300.
  check_parses({
      {{"team", "create", "core"}, team(T::Create{.name = "core", .member_name = nullopt})},
      {{"team", "create", "core", "--as", "ana"}, team(T::Create{.name = "core", .member_name = "ana"})},
      {{"team", "list"}, team(T::List{})},
      {{"team", "invite"}, team(T::Invite{.team = nullopt, .role = "member", .no_wait = false})},
      {{"team", "invite", "--role", "owner", "--team", "core", "--no-wait"},
       team(T::Invite{.team = "core", .role = "owner", .no_wait = true})},
      {{"team", "join", "tallowreach://join/x", "--as", "ana"},
       team(T::Join{.link = "tallowreach://join/x", .member_name = "ana"})},
      {{"team", "remove", "bob", "--team", "core"}, team(T::Remove{.member = "bob", .team = "core"})},
      {{"team", "role", "bob", "admin"}, team(T::Role{.member = "bob", .role = "admin", .team = nullopt})},
      {{"team", "rename", "platform", "--team", "core"}, team(T::Rename{.name = "platform", .team = "core"})},
      {{"team", "leave"}, team(T::Leave{.team = nullopt})},
      {{"team", "share"}, team(T::Share{.team = nullopt, .yes = false})},
      {{"team", "share", "--yes"}, team(T::Share{.team = nullopt, .yes = true})},
      {{"team", "sync", "--team", "core"}, team(T::Sync{.team = "core"})},
      {{"team", "backup", "on", "/no/such/folder"},
       team(T::Backup{.action = B{B::On{.dir = Path("/no/such/folder")}}, .team = nullopt})},
      {{"team", "backup", "--team", "T", "now"}, team(T::Backup{.action = B{B::Now{}}, .team = "T"})},
      {{"team", "backup", "now", "--team", "T"}, team(T::Backup{.action = B{B::Now{}}, .team = "T"})},
      {{"team", "backup", "on", "dir", "--team", "T"},
       team(T::Backup{.action = B{B::On{.dir = Path("dir")}}, .team = "T"})},
      {{"team", "backup", "off"}, team(T::Backup{.action = B{B::Off{}}, .team = nullopt})},
      {{"team", "backup", "key"}, team(T::Backup{.action = B{B::Key{}}, .team = nullopt})},
      {{"team", "restore", "backups", "--key", "trkey1.abc"},
       team(T::Restore{.path = Path("backups"), .key = "trkey1.abc", .member_name = nullopt})},
      {{"team", "restore", "--key", "k", "one.trbackup", "--as", "ana"},
       team(T::Restore{.path = Path("one.trbackup"), .key = "k", .member_name = "ana"})},
      {{"team", "listen"}, team(T::Listen{.every = 300})},
      {{"team", "listen", "--every", "5"}, team(T::Listen{.every = 5})},
      {{"team", "listen", "--every", "0"}, team(T::Listen{.every = 0})},
      {{"team", "api", "teams_list"}, team(T::Api{.name = "teams_list", .args = "{}"})},
      {{"team", "api", "team_get", "{\"id\":1}"}, team(T::Api{.name = "team_get", .args = "{\"id\":1}"})},
      {{"team", "cloud", "show"}, cloud(Cl::Show{})},
      {{"team", "cloud", "set"}, cloud(Cl::Set{})},
      {{"team", "cloud", "set", "--token-stdin", "--llm-key-stdin"},
       cloud(Cl::Set{.token_stdin = true, .llm_key_stdin = true})},
      {{"team", "cloud", "set", "--team", "t1", "--user", "u1", "--worker", "https://w.example.com", "--llm-provider",
        "mistral", "--llm-model", "m1"},
       cloud(Cl::Set{.team = "t1",
                     .user = "u1",
                     .worker = "https://w.example.com",
                     .llm_provider = "mistral",
                     .llm_model = "m1"})},
      {{"team", "cloud", "whoami"}, cloud(Cl::Whoami{})},
      {{"team", "cloud", "members"}, cloud(Cl::Members{})},
      {{"team", "cloud", "add-member", "--admin", "u7"}, cloud(Cl::AddMember{.user = "u7", .admin = true})},
      {{"team", "cloud", "add-member", "u7", "--admin"}, cloud(Cl::AddMember{.user = "u7", .admin = true})},
      {{"team", "cloud", "add-member", "u7"}, cloud(Cl::AddMember{.user = "u7", .admin = false})},
      {{"team", "cloud", "remove-member", "u7"}, cloud(Cl::RemoveMember{.user = "u7"})},
      {{"team", "cloud", "api", "team_get"}, cloud(Cl::Api{.name = "team_get", .args = "{}"})},
  });
}

TEST(TeamActionsTest, Refused) {
  // backup needs a nested action, unlike relay and agent, so leaving it out is a missing
  // subcommand. --team before and after that action is one option given twice, so A and B conflict
  // instead of the inner one winning. In `cloud set --token-stdin secret` the flag takes no value,
  // which leaves "secret" as a stray word. The key for restore is a required option, not a
  // positional.
  check_refused({
      {{"team", "create"}, Kind::missing_required_argument, "  <NAME>\n"},
      {{"team", "role", "bob"}, Kind::missing_required_argument, "  <ROLE>\n"},
      {{"team", "restore", "backups"}, Kind::missing_required_argument, "  --key <KEY>\n"},
      {{"team", "listen", "--every", "soon"}, Kind::invalid_value, "invalid digit"},
      {{"team", "list", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"team", "share", "--yes", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"team", "backup", "--team", "T"}, Kind::missing_subcommand, "requires a subcommand"},
      {{"team", "backup", "on"}, Kind::missing_required_argument, "  <DIR>\n"},
      {{"team", "backup", "key", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"team", "backup", "--team", "A", "now", "--team", "B"}, Kind::argument_conflict, "multiple times"},
      {{"team", "api"}, Kind::missing_required_argument, "  <NAME>\n"},
      {{"team", "cloud", "add-member", "--admin"}, Kind::missing_required_argument, "  <USER>\n"},
      {{"team", "cloud", "set", "--token-stdin", "secret"}, Kind::unknown_argument, "'secret'"},
      {{"team", "cloud", "whoami", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"team", "cloud", "nosuch"}, Kind::invalid_subcommand, "'nosuch'"},
  });
}

// ---- library -------------------------------------------------------------------

TEST(LibraryActionsTest, Parse) {
  using L = tr_cli::team::LibraryAction;
  // Wraps an action in LibraryAction and then in Command::Library.
  auto lib = [](auto action) { return Command{Command::Library{.action = L{action}}}; };
  // The path given to add may hold bytes that are not UTF-8, and "\xff-latin1" arrives unchanged.
  // A hex escape in C++ runs on through all following hex digits, so the character after \xff must
  // not be one; the hyphen ends it here. --lines is kept as text, so "x" parses just as "40:80"
  // does. search returns 8 results unless told otherwise, and a count of 0 is accepted.
  check_parses({
      {{"library", "add", "./docs"},
       lib(L::Add{.path = Path("./docs"), .id = nullopt, .title = nullopt, .team = nullopt})},
      {{"library", "add", "./docs", "--id", "handbook", "--title", "Handbook", "--team", "core"},
       lib(L::Add{.path = Path("./docs"), .id = "handbook", .title = "Handbook", .team = "core"})},
      {{"library", "add", "--id", "handbook", "./docs"}, lib(L::Add{.path = Path("./docs"), .id = "handbook"})},
      {{"library", "add", "\xff-latin1"}, lib(L::Add{.path = Path("\xff-latin1")})},
      {{"library", "list"}, lib(L::List{})},
      {{"library", "sync"}, lib(L::Sync{})},
      {{"library", "search", "deploy"}, lib(L::Search{.query = "deploy", .count = 8, .collection = nullopt})},
      {{"library", "search", "deploy", "-n", "3"}, lib(L::Search{.query = "deploy", .count = 3})},
      {{"library", "search", "deploy", "-n", "+5"}, lib(L::Search{.query = "deploy", .count = 5})},
      {{"library", "search", "deploy", "-n", "0"}, lib(L::Search{.query = "deploy", .count = 0})},
      {{"library", "search", "deploy", "--collection", "handbook"},
       lib(L::Search{.query = "deploy", .count = 8, .collection = "handbook"})},
      {{"library", "read", "handbook", "guide/intro.md", "--lines", "40:80"},
       lib(L::Read{.collection = "handbook", .path = "guide/intro.md", .lines = "40:80"})},
      {{"library", "read", "handbook", "a.md", "--lines", "x"},
       lib(L::Read{.collection = "handbook", .path = "a.md", .lines = "x"})},
      {{"library", "pull", "handbook", "./out", "--subdir", "guide"},
       lib(L::Pull{.collection = "handbook", .dest = Path("./out"), .subdir = "guide"})},
      {{"library", "remove", "handbook"}, lib(L::Remove{.id = "handbook"})},
  });
}

TEST(LibraryActionsTest, Refused) {
  // The byte that add accepts in its path is refused in the path for read, with the kind
  // invalid_utf8. A rating with the same byte is an invalid_value instead, because it is compared
  // with a list of choices. read and pull each need two positionals, so a collection alone leaves
  // the second one, <PATH> or <DEST>, to be reported.
  check_refused({
      {{"library", "add"}, Kind::missing_required_argument, "  <PATH>\n"},
      {{"library", "search", "deploy", "--count", "ten"}, Kind::invalid_value, "invalid digit"},
      {{"library", "search", "deploy", "-n", "-1"}, Kind::invalid_value, "invalid digit"},
      {{"library", "read", "handbook"}, Kind::missing_required_argument, "  <PATH>\n"},
      {{"library", "read", "handbook", "\xff.md"}, Kind::invalid_utf8, "invalid UTF-8"},
      {{"library", "pull", "handbook"}, Kind::missing_required_argument, "  <DEST>\n"},
      {{"library", "list", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"library", "sync", "extra"}, Kind::unknown_argument, "'extra'"},
      {{"library", "remove"}, Kind::missing_required_argument, "  <ID>\n"},
  });
}

}  // namespace
