// The root of `tr`: help, version, the parser's errors and suggestions, and
// the conversion of matches into records.
#include "tr_cli/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "args/builder.hpp"
#include "args/tree.hpp"
#include "cli_support.hpp"
#include "tr_core/version.hpp"

namespace {

using cli_test::help_of;
using cli_test::listed_commands;
using cli_test::parse;
using cli_test::refusal;
using tr_cli::Cli;
using tr_cli::Command;
using Kind = tr_cli::ParseError::Kind;

const std::vector<std::string> kCommandOrder = {
    "add",  "plan",    "next",     "done",         "start",    "block",   "unblock",  "cancel",
    "list", "show",    "feedback", "learn",        "patterns", "reflect", "episodes", "test",
    "runs", "relay",   "auth",     "llm",          "mcp",      "serve",   "sync",     "memory",
    "team", "library", "usage",    "browser-link", "notify",   "agent",   "skills"};

TEST(RootTest, HelpListsTheCommandsInOrderWithTheirAbouts) {
  auto e = refusal({"--help"});
  EXPECT_EQ(e.kind(), Kind::display_help);
  EXPECT_EQ(e.exit_code(), 0);
  EXPECT_FALSE(e.use_stderr());
  auto expected = kCommandOrder;
  expected.push_back("help");
  EXPECT_EQ(listed_commands(e.rendered()), expected);

  const std::string& help = e.rendered();
  EXPECT_EQ(help.rfind("Local-first task agent that learns from past work\n\nUsage: tr <COMMAND>\n", 0), 0u) << help;
  for (const char* line : {"  add           Add a goal (and optionally plan it right away)\n",
                           "  browser-link  Browser Link: let the extension open the SSH tunnel for \"Over SSH\" "
                           "(once per computer)\n",
                           "  help          Print this message or the help of the given subcommand(s)\n",
                           "Options:\n  -h, --help     Print help\n  -V, --version  Print version\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\nin\n" << help;
  }
  EXPECT_EQ(refusal({"-h"}).rendered(), help);
  EXPECT_EQ(refusal({"help"}).rendered(), help);
}

TEST(RootTest, EmptyCommandLinePrintsHelpAsAnError) {
  auto e = refusal({});
  EXPECT_EQ(e.kind(), Kind::display_help_on_missing_argument_or_subcommand);
  EXPECT_TRUE(e.use_stderr());
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_EQ(e.rendered(), help_of({}));
}

TEST(RootTest, VersionOnlyAtTheRoot) {
  for (const char* flag : {"--version", "-V"}) {
    auto e = refusal({flag});
    EXPECT_EQ(e.kind(), Kind::display_version);
    EXPECT_EQ(e.rendered(), fmt::format("tr {}\n", tr_core::kVersion));
    EXPECT_EQ(e.exit_code(), 0);
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"add", "--version"}, {"add", "t", "-V"}, {"team", "backup", "--version"}}) {
    auto e = refusal(words);
    EXPECT_EQ(e.kind(), Kind::unknown_argument) << cli_test::joined(words);
    EXPECT_EQ(e.exit_code(), 2);
  }
  EXPECT_EQ(refusal({"add", "--version"}).message(), "unexpected argument '--version' found");
}

TEST(RootTest, MistypedNamesGetSuggestions) {
  EXPECT_EQ(refusal({"ad"}).rendered(),
            "error: unrecognized subcommand 'ad'\n"
            "\n"
            "  tip: a similar subcommand exists: 'add'\n"
            "\n"
            "Usage: tr <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");

  struct Case {
    std::vector<std::string> words;
    Kind kind;
    std::string tip;  // empty: no tip at all
  };
  const std::vector<Case> cases = {
      {{"Add"}, Kind::invalid_subcommand, "tip: a similar subcommand exists: 'add'"},
      {{"patterns", "lst"}, Kind::invalid_subcommand, "tip: a similar subcommand exists: 'list'"},
      {{"team", "backup", "of"}, Kind::invalid_subcommand, "tip: a similar subcommand exists: 'off'"},
      {{"relay", "reset"}, Kind::invalid_subcommand, ""},
      {{"zzzz"}, Kind::invalid_subcommand, ""},
      {{"memory", "sync", "--phase", "End"}, Kind::invalid_value, "tip: a similar value exists: 'end'"},
      {{"skills", "install", "--forc"}, Kind::unknown_argument, "tip: a similar argument exists: '--force'"},
      {{"show", "--verbose", "x"}, Kind::unknown_argument, "tip: to pass '--verbose' as a value, use '-- --verbose'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_test::joined(c.words));
    auto e = refusal(c.words);
    EXPECT_EQ(e.kind(), c.kind);
    if (c.tip.empty()) {
      EXPECT_EQ(e.rendered().find("tip:"), std::string::npos) << e.rendered();
    } else {
      EXPECT_NE(e.rendered().find(c.tip), std::string::npos) << e.rendered();
    }
  }
}

TEST(RootTest, AnUnknownCommandIsReportedWhateverFlagsFollowIt) {
  struct Case {
    std::vector<std::string> words;
    std::string word;
    std::string similar;  // empty: no tip
  };
  const std::vector<Case> cases = {
      {{"lst", "--help"}, "lst", "list"},
      {{"lst", "-h"}, "lst", "list"},
      {{"foo", "--version"}, "foo", ""},
      {{"foo", "-V"}, "foo", ""},
      {{"ad", "--bogus", "--help", "--version"}, "ad", "add"},
      {{"patterns", "lst", "--help"}, "lst", "list"},
      {{"team", "backup", "of", "-h"}, "of", "off"},
      {{"help", "-h"}, "", ""},  // the parser's own command is known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_test::joined(c.words));
    auto e = refusal(c.words);
    if (c.word.empty()) {
      EXPECT_EQ(e.kind(), Kind::display_help);
      continue;
    }
    EXPECT_EQ(e.kind(), Kind::invalid_subcommand);
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_TRUE(e.use_stderr());
    EXPECT_EQ(e.message(), "unrecognized subcommand '" + c.word + "'");
    // The same report as without the flags.
    std::vector<std::string> bare(c.words.begin(), std::find(c.words.begin(), c.words.end(), c.word) + 1);
    EXPECT_EQ(e.rendered(), refusal(bare).rendered());
    if (c.similar.empty()) {
      EXPECT_EQ(e.rendered().find("tip:"), std::string::npos) << e.rendered();
    } else {
      EXPECT_NE(e.rendered().find("  tip: "), std::string::npos) << e.rendered();
      EXPECT_NE(e.rendered().find("'" + c.similar + "'"), std::string::npos) << e.rendered();
    }
  }

  // Help or version given before the unknown word is answered, as the line is read from the left.
  EXPECT_EQ(refusal({"--help", "lst"}).rendered(), help_of({}));
  EXPECT_EQ(refusal({"patterns", "--help", "lst"}).rendered(), help_of({"patterns"}));
  EXPECT_EQ(refusal({"-V", "foo"}).kind(), Kind::display_version);
}

TEST(RootTest, NamesAreMatchedExactly) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"LIST"},
                                                {"browser_link"},
                                                {"patterns", "List"},
                                                {"patterns", "export_skill", "x"},
                                                {"auth", "set_key"},
                                                {"browser-link", "Install"}}) {
    EXPECT_EQ(refusal(words).kind(), Kind::invalid_subcommand) << cli_test::joined(words);
  }
}

TEST(SuggestTest, JaroSimilarity) {
  EXPECT_NEAR(tr_cli::tree::jaro("ad", "add"), 0.8889, 1e-4);
  EXPECT_NEAR(tr_cli::tree::jaro("MARTHA", "MARHTA"), 0.9444, 1e-4);
  EXPECT_NEAR(tr_cli::tree::jaro("DIXON", "DICKSONX"), 0.7667, 1e-4);
  EXPECT_DOUBLE_EQ(tr_cli::tree::jaro("abc", "xyz"), 0.0);
  EXPECT_DOUBLE_EQ(tr_cli::tree::jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(tr_cli::tree::jaro("a", ""), 0.0);
  // Above 0.7 only, closest first.
  EXPECT_EQ(tr_cli::tree::similar("lisen", {"list", "listen", "leave"}), (std::vector<std::string>{"listen", "list"}));
  EXPECT_TRUE(tr_cli::tree::similar("q", {"add", "plan"}).empty());
}

TEST(HelpTest, HelpCommandMatchesTheHelpFlag) {
  EXPECT_EQ(refusal({"help", "learn"}).rendered(), help_of({"learn"}));
  EXPECT_EQ(refusal({"help", "team", "backup", "on"}).rendered(), help_of({"team", "backup", "on"}));
  EXPECT_EQ(refusal({"team", "help", "backup"}).rendered(), help_of({"team", "backup"}));
  EXPECT_EQ(refusal({"help", "learn"}).kind(), Kind::display_help);
  auto e = refusal({"help", "nosuch"});
  EXPECT_EQ(e.kind(), Kind::invalid_subcommand);
  EXPECT_EQ(e.message(), "unrecognized subcommand 'nosuch'");
}

TEST(HelpTest, CommandHelpLayout) {
  EXPECT_EQ(help_of({"notify"}),
            "Notify the user on their computer and phone (from a Tallowreach session, when they asked to be told)\n"
            "\n"
            "Usage: tr notify [OPTIONS] <MESSAGE>\n"
            "\n"
            "Arguments:\n"
            "  <MESSAGE>\n"
            "\n"
            "Options:\n"
            "      --title <TITLE>\n"
            "  -h, --help           Print help\n");
  EXPECT_EQ(help_of({"patterns", "approve"}),
            "Usage: tr patterns approve <ID>\n\nArguments:\n  <ID>\n\nOptions:\n  -h, --help  Print help\n");

  struct Case {
    std::vector<std::string> words;
    std::string expected;  // a line or part of one the help must hold
  };
  const std::vector<Case> cases = {
      {{"add"}, "Usage: tr add [OPTIONS] <TITLE>\n"},
      {{"add"}, "  -d, --description <DESCRIPTION>  [default: ]\n"},
      {{"done"}, "      --result <RESULT>  [default: pass] [possible values: pass, fail]\n"},
      {{"test"}, "Usage: tr test [OPTIONS] [URL] [VERIFY]\n"},
      {{"test"}, "[possible values: microbrowser, headless, remote, external, android, ios]"},
      {{"runs"}, "  -n, --count <COUNT>  [default: 10]\n"},
      {{"serve"}, "      --port <PORT>          Port to listen on (0 = any free port) [default: 4870]\n"},
      {{"patterns"}, "Usage: tr patterns <COMMAND>\n"},
      {{"relay"}, "Usage: tr relay [COMMAND]\n"},
      {{"agent", "on"}, "Usage: tr agent on <FEATURES>...\n"},
      {{"team", "backup"}, "Usage: tr team backup [OPTIONS] <COMMAND>\n"},
      {{"team", "backup", "now"}, "      --team <TEAM>\n"},
      {{"team", "restore"}, "Usage: tr team restore [OPTIONS] --key <KEY> <PATH>\n"},
      {{"team", "cloud", "api"}, "Usage: tr team cloud api <NAME> [ARGS]\n"},
      {{"memory", "summarise-turn"},
       "Usage: tr memory summarise-turn --session <SESSION> --transcript <TRANSCRIPT> --cwd <CWD>\n"},
      {{"memory", "research"}, "Usage: tr memory research [OPTIONS] [QUERY]\n"},
      {{"memory", "hook"},
       "          - permission:     `PermissionRequest`: Tallowreach's grading for terminal tabs\n"},
      {{"memory", "hook"}, "          - session-start\n          - prompt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_test::joined(c.words));
    auto help = help_of(c.words);
    EXPECT_NE(help.find(c.expected), std::string::npos) << help;
  }
  // -h keeps the short layout, with the values inline.
  auto short_help = refusal({"memory", "hook", "-h"}).rendered();
  EXPECT_NE(short_help.find("  <EVENT>  [possible values: session-start, prompt, session-end, permission, research, "
                            "stop, tool-failure, subagent-start]\n"),
            std::string::npos)
      << short_help;
}

// `tr sync` closes its help with where relays are set and what each setting, or neither, does.
TEST(HelpTest, SyncHelpSaysHowItsRelaysAreSet) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"sync", "--help"}, {"sync", "-h"}, {"help", "sync"}, {"sync"}}) {
    SCOPED_TRACE(cli_test::joined(words));
    const std::string help = refusal(words).rendered();
    for (const char* part :
         {"Options:\n  -h, --help  Print help\n\nRelays are set in [sync] of config.toml in the home folder:\n",
          "\n  relay_urls = [\"https://relay.example.com\"]\n      your own relays (tallowreach-relay, with "
          "relay_token",
          "a pairing code then\n      carries the address of the one this device reached",
          "\n  relay = false\n      no relay at all, whatever relay_urls holds: devices are reached at their direct "
          "addresses only\n",
          "\n  neither (the default)\n      no relay of this device's own: devices are reached at their direct "
          "addresses, and through a\n      paired device's relay only when its address names one\n"}) {
      EXPECT_NE(help.find(part), std::string::npos) << part << "\nin\n" << help;
    }
  }
  EXPECT_EQ(help_of({"sync", "pair"}).find("relay_urls"), std::string::npos);
  EXPECT_EQ(help_of({}).find("relay_urls"), std::string::npos);
}

TEST(HelpTest, ActionListingsFollowDeclarationOrderAndLeaveHiddenOnesOut) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {{"patterns"}, {"list", "inbox", "edit", "approve", "reject", "delete", "search", "export-skill", "help"}},
      {{"auth"}, {"set-key", "clear-key", "status", "help"}},
      {{"relay"}, {"show", "set", "default", "check", "help"}},
      {{"sync"}, {"pair", "join", "now", "devices", "revoke", "listen", "help"}},
      {{"team"},
       {"create", "list", "invite", "join", "remove", "role", "rename", "leave", "share", "sync", "backup", "restore",
        "listen", "help"}},
      {{"team", "backup"}, {"on", "off", "now", "key", "help"}},
      {{"team", "cloud"}, {"show", "set", "whoami", "members", "add-member", "remove-member", "help"}},
      {{"library"}, {"add", "list", "sync", "search", "read", "pull", "remove", "help"}},
      {{"memory"},
       {"up", "down", "status", "record", "search", "research", "maintain", "recall", "episodes", "graph", "sync",
        "snapshot", "writeback", "claude-config", "help"}},
      {{"agent"}, {"list", "on", "off", "help"}},
      {{"skills"}, {"install", "list", "help"}},
      {{"browser-link"}, {"install", "help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_test::joined(c.words));
    EXPECT_EQ(listed_commands(help_of(c.words)), c.listed);
  }
  // Hidden actions still have their own help.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"team", "api", "--help"},
                                                {"team", "cloud", "--help"},
                                                {"memory", "hook", "--help"},
                                                {"memory", "worker", "-h"},
                                                {"team", "cloud", "api", "--help"}}) {
    EXPECT_EQ(refusal(words).kind(), Kind::display_help) << cli_test::joined(words);
  }
}

TEST(HelpTest, CommandsNeedingAnActionPrintTheirHelpWhenTypedAlone) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"patterns"},
                                                {"auth"},
                                                {"sync"},
                                                {"memory"},
                                                {"team"},
                                                {"library"},
                                                {"browser-link"},
                                                {"skills"},
                                                {"team", "backup"},
                                                {"team", "cloud"}}) {
    SCOPED_TRACE(cli_test::joined(words));
    auto e = refusal(words);
    EXPECT_EQ(e.kind(), Kind::display_help_on_missing_argument_or_subcommand);
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_TRUE(e.use_stderr());
    EXPECT_EQ(e.rendered(), help_of(words));
  }
  // With an argument but no action it is an error, not help.
  auto e = refusal({"team", "backup", "--team", "T"});
  EXPECT_EQ(e.kind(), Kind::missing_subcommand);
  EXPECT_EQ(e.rendered(),
            "error: 'tr team backup' requires a subcommand but one was not provided\n"
            "  [subcommands: on, off, now, key, help]\n"
            "\n"
            "Usage: tr team backup [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(ErrorTest, TheParsersMessages) {
  struct Case {
    std::vector<std::string> words;
    Kind kind;
    std::string message;
    std::string context;  // a line under the message, or empty
  };
  const std::vector<Case> cases = {
      {{"show"}, Kind::missing_required_argument, "the following required arguments were not provided:", "  <ID>\n"},
      {{"team", "role", "bob"},
       Kind::missing_required_argument,
       "the following required arguments were not provided:",
       "  <ROLE>\n"},
      {{"team", "restore", "dir"},
       Kind::missing_required_argument,
       "the following required arguments were not provided:",
       "  --key <KEY>\n"},
      {{"plan", "g1", "--reason", "r"},
       Kind::missing_required_argument,
       "the following required arguments were not provided:",
       "  --replace\n"},
      {{"test", "--test", "checkout"},
       Kind::missing_required_argument,
       "the following required arguments were not provided:",
       "  --side <SIDE>\n"},
      {{"list", "--all", "--all"}, Kind::argument_conflict, "the argument '--all' cannot be used multiple times", ""},
      {{"next", "--goal", "a", "--goal", "b"},
       Kind::argument_conflict,
       "the argument '--goal <GOAL>' cannot be used multiple times",
       ""},
      {{"test", "--no-save", "--save-to", "d"},
       Kind::argument_conflict,
       "the argument '--no-save' cannot be used with '--save-to <SAVE_TO>'",
       ""},
      {{"test", "--browser", "b", "--app", "a"},
       Kind::argument_conflict,
       "the argument '--app <APP>' cannot be used with '--browser <BROWSER>'",
       ""},
      {{"usage", "--all", "--project", "p"},
       Kind::argument_conflict,
       "the argument '--project <PROJECT>' cannot be used with '--all'",
       ""},
      {{"list", "--all=yes"},
       Kind::too_many_values,
       "unexpected value 'yes' for '--all' found; no more were expected",
       ""},
      {{"next", "-n"}, Kind::invalid_value, "a value is required for '--count <COUNT>' but none was supplied", ""},
      {{"done", "t", "--result"},
       Kind::invalid_value,
       "a value is required for '--result <RESULT>' but none was supplied",
       "  [possible values: pass, fail]\n"},
      {{"feedback", "t", "Up"},
       Kind::invalid_value,
       "invalid value 'Up' for '<RATING>'",
       "  [possible values: up, down]\n"},
      {{"done", "t", "--result", "failed"},
       Kind::invalid_value,
       "invalid value 'failed' for '--result <RESULT>'",
       "  [possible values: pass, fail]\n"},
      {{"memory", "worker", "--phase", "finish"},
       Kind::invalid_value,
       "invalid value 'finish' for '--phase <PHASE>'",
       "  [possible values: start, end]\n"},
      {{"next", "-n", "-1"},
       Kind::invalid_value,
       "invalid value '-1' for '--count <COUNT>': invalid digit found in string",
       ""},
      {{"next", "-n", ""},
       Kind::invalid_value,
       "invalid value '' for '--count <COUNT>': cannot parse integer from empty string",
       ""},
      {{"patterns", "search", "q", "-n", "18446744073709551616"},
       Kind::invalid_value,
       "invalid value '18446744073709551616' for '--count <COUNT>': number too large to fit in target type",
       ""},
      {{"sync", "listen", "--every", "-9223372036854775809"},
       Kind::invalid_value,
       "invalid value '-9223372036854775809' for '--every <EVERY>': number too small to fit in target type",
       ""},
      {{"serve", "--port", "65536"},
       Kind::invalid_value,
       "invalid value '65536' for '--port <PORT>': 65536 is not in "
       "0..=65535",
       ""},
      {{"serve", "--port", "-1"},
       Kind::invalid_value,
       "invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535",
       ""},
      {{"reflect", "x"}, Kind::unknown_argument, "unexpected argument 'x' found", ""},
      {{"reflect", "--x"}, Kind::unknown_argument, "unexpected argument '--x' found", ""},
      {{"show", "a", "b"}, Kind::unknown_argument, "unexpected argument 'b' found", ""},
      {{"relay", "foo"}, Kind::invalid_subcommand, "unrecognized subcommand 'foo'", ""},
      {{"add", "\xff"}, Kind::invalid_utf8, "invalid UTF-8 was detected in one or more arguments", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_test::joined(c.words));
    auto e = refusal(c.words);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_EQ(e.rendered().rfind("error: " + c.message + "\n" + c.context, 0), 0u) << e.rendered();
    EXPECT_TRUE(e.rendered().ends_with("\nFor more information, try '--help'.\n")) << e.rendered();
  }
}

TEST(ErrorTest, ErrorsShowTheUsageOfTheCommandTheyConcern) {
  auto e = refusal({"show"});
  EXPECT_NE(e.rendered().find("\nUsage: tr show <ID>\n"), std::string::npos) << e.rendered();
  e = refusal({"team", "backup", "on", "d", "extra"});
  EXPECT_EQ(e.message(), "unexpected argument 'extra' found");
  EXPECT_NE(e.rendered().find("\nUsage: tr team backup on [OPTIONS] <DIR>\n"), std::string::npos) << e.rendered();
}

TEST(ErrorTest, UserBytesInMessagesAreMadeValidText) {
  auto e = refusal({"a\xff"});
  EXPECT_EQ(e.message(), "unrecognized subcommand 'a\xEF\xBF\xBD'");
}

// The conversion of matches into records guards against matches that the
// parser did not produce.
TEST(ConversionTest, MatchesMissingWhatARecordNeeds) {
  using tr_cli::tree::Matches;
  const auto& root = tr_cli::root_command();
  auto with_sub = [](std::string name, std::map<std::string, std::vector<std::string>, std::less<>> values = {}) {
    Matches top;
    top.name = "tr";
    auto sub = std::make_shared<Matches>();
    sub->name = std::move(name);
    sub->values = std::move(values);
    top.sub = sub;
    return top;
  };
  struct Case {
    Matches matches;
    Kind kind;
    std::string message;
  };
  Matches bare;
  bare.name = "tr";
  Matches nested = with_sub("patterns");
  const std::vector<Case> cases = {
      {bare, Kind::missing_subcommand, "a subcommand is required but one was not provided"},
      {with_sub("nosuch"), Kind::invalid_subcommand, "the subcommand 'nosuch' wasn't recognized"},
      {with_sub("add"), Kind::missing_required_argument, "the following required argument was not provided: title"},
      {with_sub("add", {{"title", {"t"}}}), Kind::missing_required_argument,
       "the following required argument was not provided: description"},
      {with_sub("list"), Kind::missing_required_argument, "the following required argument was not provided: all"},
      {with_sub("runs"), Kind::missing_required_argument, "the following required argument was not provided: count"},
      {nested, Kind::missing_subcommand, "a subcommand is required but one was not provided"},
  };
  for (const auto& c : cases) {
    try {
      root.from_matches(c.matches);
      ADD_FAILURE() << c.message << ": converted";
    } catch (const tr_cli::ParseError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Optional fields may be missing: they are absent.
  auto cli = root.from_matches(with_sub("next", {{"count", {"4"}}, {"json", {"false"}}}));
  EXPECT_TRUE(cli.command == (Command{Command::Next{.count = 4, .goal = std::nullopt, .json = false}}));
}

TEST(RecordTest, NamesAndValueWords) {
  EXPECT_EQ(parse({"browser-link", "install"}).command.name(), "browser-link");
  EXPECT_EQ(parse({"usage"}).command.name(), "usage");
  EXPECT_EQ(parse({"skills", "list"}).command.name(), "skills");
  EXPECT_EQ(tr_cli::to_string(tr_cli::Rating::down), "down");
  EXPECT_EQ(tr_cli::to_string(tr_cli::ResultArg::fail), "fail");
  EXPECT_EQ(tr_cli::memory::to_string(tr_cli::memory::HookEvent::tool_failure), "tool-failure");
  EXPECT_EQ(tr_cli::memory::to_string(tr_cli::memory::SpaceArg::team), "team");
  EXPECT_EQ(tr_cli::memory::to_string(tr_cli::memory::PhaseArg::end), "end");
  EXPECT_TRUE(tr_cli::RelayAction::has_name("default"));
  EXPECT_FALSE(tr_cli::RelayAction::has_name("reset"));
  EXPECT_FALSE(tr_cli::RelayAction::has_name(""));
  EXPECT_FALSE(tr_cli::RelayAction::has_name("help"));
}

}  // namespace
