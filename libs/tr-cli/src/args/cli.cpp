#include "tr_cli/cli.hpp"

#include <fmt/format.h>

#include "args/builder.hpp"
#include "tr_core/base/error.hpp"

namespace tr_cli {

namespace {

using build::ActionSet;
using build::Cmd;
using C = Command;

// The peer-to-peer transport whose relays `tr relay` manages, as its texts name it.
constexpr const char* kTransportName = "Tallowreach";
constexpr const char* kRelayServerProgram = "tallowreach-relay";
constexpr const char* kRelayTokenSetting = "access_token";
constexpr const char* kRelayExampleUrl = "https://relay.example.com";

const std::string kScopeHelp = "global, repo:<name>, language:<name> or site:<domain>";

}  // namespace

std::string_view to_string(Rating v) { return lists::name_of(v); }
std::string_view to_string(ResultArg v) { return lists::name_of(v); }

ActionSet<PatternAction> pattern_actions() {
  using P = PatternAction;
  ActionSet<P> set;
  set.add(Cmd<P::List>("list", "List patterns (rejected ones only with --all)").opt("all", &P::List::all));
  set.add(Cmd<P::Inbox>("inbox", "Newly learned patterns waiting for review"));
  set.add(Cmd<P::Edit>("edit", "Edit a pattern (also approves it)")
              .pos("id", &P::Edit::id)
              .opt("when", &P::Edit::when)
              .opt("then", &P::Edit::then)
              .opt("scope", &P::Edit::scope, {.help = kScopeHelp.c_str()}));
  set.add(Cmd<P::Approve>("approve").pos("id", &P::Approve::id));
  set.add(Cmd<P::Reject>("reject").pos("id", &P::Reject::id));
  set.add(Cmd<P::Delete>("delete").pos("id", &P::Delete::id));
  set.add(Cmd<P::Search>("search", "Find patterns relevant to some text")
              .pos("query", &P::Search::query)
              .opt("count", &P::Search::count, {.short_name = 'n', .def = "5"}));
  set.add(Cmd<P::ExportSkill>("export-skill",
                              "Write a proven pattern as an Agent Skill (SKILL.md) any coding agent can use")
              .pos("id", &P::ExportSkill::id)
              .opt("dir", &P::ExportSkill::dir, {.help = "Skills folder (default: .agents/skills in this repository)"})
              .opt("force", &P::ExportSkill::force,
                   {.help = "Export even if not proven yet, or replace an existing skill"}));
  return set;
}

ActionSet<AuthAction> auth_actions() {
  using A = AuthAction;
  ActionSet<A> set;
  set.add(Cmd<A::SetKey>("set-key", "Store a key (read from stdin, or prompted without echo)"));
  set.add(Cmd<A::ClearKey>("clear-key", "Remove the stored key"));
  set.add(Cmd<A::Status>("status", "Show where the key comes from (never prints it)"));
  return set;
}

ActionSet<RelayAction> relay_actions() {
  using R = RelayAction;
  static const std::string set_about =
      fmt::format("Use your own relay (`{}`, e.g. in your AWS account): {}", kRelayServerProgram, kRelayExampleUrl);
  static const std::string token_help =
      fmt::format("The relay's access token ({} `{}`)", kRelayServerProgram, kRelayTokenSetting);
  ActionSet<R> set;
  set.add(Cmd<R::Show>("show", "Which relays this computer uses"));
  set.add(Cmd<R::Set>("set", set_about)
              .pos("url", &R::Set::url)
              .opt("token", &R::Set::token, {.help = token_help.c_str()})
              .opt("ca_file", &R::Set::ca_file,
                   {.help = "PEM file of your private CA, if the relay's certificate comes from one"})
              .opt("no_check", &R::Set::no_check, {.help = "Save it even if it can't be reached right now"}));
  set.add(Cmd<R::Default>("default", "Stop using your own relay: devices are then reached directly"));
  set.add(Cmd<R::Check>("check", "Try connecting to your relay"));
  return set;
}

bool RelayAction::has_name(std::string_view name) { return relay_actions().has(name); }

ActionSet<BrowserLinkAction> browser_link_actions() {
  using B = BrowserLinkAction;
  ActionSet<B> set;
  set.add(Cmd<B::Install>("install", "Register this tr with Chrome so the extension can start the tunnel"));
  return set;
}

namespace {

ActionSet<Command> commands() {
  static const std::string relay_about = fmt::format(
      "With no action: run the relay for Browser Link's \"This computer\" and \"Over SSH\" (127.0.0.1:3340, this "
      "computer only). Or set your own {} relay for sync, or stop using it",
      kTransportName);

  ActionSet<Command> set;
  set.add(Cmd<C::Add>("add", "Add a goal (and optionally plan it right away)")
              .pos("title", &C::Add::title)
              .opt("description", &C::Add::description, {.short_name = 'd', .def = ""})
              .opt("plan", &C::Add::plan, {.help = "Break it into tasks immediately"}));
  set.add(
      Cmd<C::Plan>("plan", "Break a goal into tasks with the planner")
          .pos("goal_id", &C::Plan::goal_id)
          .opt("replace", &C::Plan::replace,
               {.help = "Replace unfinished tasks of an already planned goal (counts as a correction)"})
          .opt("reason", &C::Plan::reason,
               {.help = "Why the old plan was wrong; the learning loop uses it", .def = "", .requires_ = "replace"}));
  set.add(Cmd<C::Next>("next", "Show the next actionable tasks")
              .opt("count", &C::Next::count, {.short_name = 'n', .def = "1"})
              .opt("goal", &C::Next::goal)
              .opt("json", &C::Next::json));
  set.add(Cmd<C::Done>("done", "Record the result of working on a task")
              .pos("id", &C::Done::id)
              .opt("result", &C::Done::result, {.def = "pass"})
              .opt("notes", &C::Done::notes, {.def = ""})
              .opt("no_reflect", &C::Done::no_reflect,
                   {.help = "Don't run the reflector now (it can run later with `tr reflect`)"}));
  set.add(Cmd<C::Start>("start", "Mark a task as in progress").pos("id", &C::Start::id));
  set.add(Cmd<C::Block>("block", "Mark a task as blocked").pos("id", &C::Block::id));
  set.add(Cmd<C::Unblock>("unblock", "Move a blocked or cancelled task back to todo").pos("id", &C::Unblock::id));
  set.add(Cmd<C::Cancel>("cancel", "Cancel a task").pos("id", &C::Cancel::id));
  set.add(
      Cmd<C::List>("list", "List goals and their tasks").opt("all", &C::List::all, {.help = "Include finished goals"}));
  set.add(Cmd<C::Show>("show", "Show one task in detail").pos("id", &C::Show::id));
  set.add(Cmd<C::Feedback>("feedback", "Thumbs up or down on a task or a goal's plan")
              .pos("id", &C::Feedback::id)
              .pos("rating", &C::Feedback::rating)
              .opt("notes", &C::Feedback::notes, {.def = ""})
              .opt("no_reflect", &C::Feedback::no_reflect));
  set.add(Cmd<C::Learn>("learn",
                        "Teach a rule directly, e.g. `tr learn \"When testing shop.example.com, wait for "
                        "#app[data-ready]\"`")
              .pos("rule", &C::Learn::rule)
              .opt("when", &C::Learn::when,
                   {.help = "The situation it applies to (otherwise taken from \"When X, Y\" or the whole rule)"})
              .opt("scope", &C::Learn::scope, {.help = kScopeHelp.c_str(), .def = "global"}));
  set.add(Cmd<C::Patterns>("patterns", "Review and manage learned patterns")
              .actions(&C::Patterns::action, pattern_actions()));
  set.add(Cmd<C::Reflect>("reflect", "Reflect on episodes that were not reflected on yet"));
  set.add(Cmd<C::Episodes>("episodes", "Show recent episodes (what the learning loop saw)")
              .opt("count", &C::Episodes::count, {.short_name = 'n', .def = "10"}));
  set.add(
      Cmd<C::Test>("test",
                   "Test a web page: `tr test <url> \"<what to verify>\"`, or run a Selenium IDE file with --side")
          .pos("url", &C::Test::url)
          .pos("verify", &C::Test::verify)
          .opt("side", &C::Test::side,
               {.help = "Run this .side file instead of writing a test (URL then overrides its base URL)"})
          .opt("test_name", &C::Test::test_name,
               {.long_name = "test",
                .help = "Only run the test with this name from the .side file",
                .requires_ = "side"})
          .opt("task", &C::Test::task, {.help = "Also record the result on this task"})
          .opt("no_visual", &C::Test::no_visual, {.help = "Skip the Claude screenshot check"})
          .opt("no_save", &C::Test::no_save, {.help = "Don't save a passing generated test", .conflicts = "save_to"})
          .opt("save_to", &C::Test::save_to,
               {.help = "Where to save a passing generated test (default: <repo>/tests/tallowreach/)"})
          .opt(
              "target", &C::Test::target,
              {.help = "Where to run: microbrowser (the browser in the Tallowreach app), headless (default), remote (a "
                       "tab of Chrome on any computer, paired with Tallowreach through the extension; `external` is "
                       "the old name), android or ios (Appium)",
               .values = {"microbrowser", "headless", "remote", "external", "android", "ios"}})
          .opt("headed", &C::Test::headed, {.help = "Show the browser window (headless target)"})
          .opt("no_reflect", &C::Test::no_reflect)
          .opt("mobile", &C::Test::mobile,
               {.help = "Test the mobile web: a phone-sized screen with touch and a mobile user agent (headless "
                        "target)"})
          .opt("shared_browser", &C::Test::shared_browser, {.help = "Same as --target microbrowser"})
          .opt("appium", &C::Test::appium,
               {.help = "Appium server for --target android|ios (default http://127.0.0.1:4723)"})
          .opt("platform", &C::Test::platform,
               {.help = "With --appium and no --target: android or ios (same as --target android|ios)"})
          .opt("app", &C::Test::app,
               {.help = "Native app for android/ios: .apk/.app/.ipa path or URL, or an installed app's id",
                .conflicts = "browser"})
          .opt("device", &C::Test::device,
               {.help = "Device or simulator name for android/ios (iOS simulators need one)"})
          .opt("browser", &C::Test::browser,
               {.help = "Mobile browser for android/ios without --app (default Chrome on Android, Safari on iOS); with "
                        "--target remote, the browser's connection code from the Tallowreach Browser Link popup (else "
                        "TALLOWREACH_BROWSER_CODE)"}));
  set.add(Cmd<C::Runs>("runs", "Recent web test runs, or one run in detail")
              .pos("id", &C::Runs::id)
              .opt("count", &C::Runs::count, {.short_name = 'n', .def = "10"}));
  set.add(Cmd<C::Relay>("relay", relay_about).actions(&C::Relay::action, relay_actions()));
  set.add(Cmd<C::Auth>("auth", "Manage the Anthropic API key in the OS keychain")
              .actions(&C::Auth::action, auth_actions()));
  set.add(Cmd<C::Llm>("llm", "Show LLM backends, routing and usage"));
  set.add(Cmd<C::Mcp>("mcp", "Run the MCP server on stdio (for coding agents)"));
  set.add(Cmd<C::Serve>("serve", "Serve the app UI on localhost (browser alternative to the desktop app)")
              .opt("port", &C::Serve::port, {.help = "Port to listen on (0 = any free port)", .def = "4870"})
              .opt("static_dir", &C::Serve::static_dir,
                   {.long_name = "static", .help = "Directory with the built UI (apps/desktop/dist)"})
              .opt("no_sync", &C::Serve::no_sync, {.help = "Don't sync with paired devices while serving"}));
  static const std::string sync_relays = fmt::format(
      "Relays are set in [sync] of config.toml in the home folder:\n"
      "  relay_urls = [\"{}\"]\n"
      "      your own relays ({}, with relay_token = \"...\" when they ask for one); a pairing code then\n"
      "      carries the address of the one this device reached, so devices on other networks can pair\n"
      "  relay = false\n"
      "      no relay at all, whatever relay_urls holds: devices are reached at their direct addresses only\n"
      "  neither (the default)\n"
      "      no relay of this device's own: devices are reached at their direct addresses, and through a\n"
      "      paired device's relay only when its address names one",
      kRelayExampleUrl, kRelayServerProgram);
  set.add(Cmd<C::Sync>("sync", "Sync with your other devices (peer to peer, end-to-end encrypted)")
              .after_help(sync_relays)
              .actions(&C::Sync::action, sync_actions()));
  set.add(Cmd<C::Memory>("memory", "Learning memory: what worked and what didn't, shared with your team")
              .actions(&C::Memory::action, memory_actions()));
  set.add(Cmd<C::Team>("team", "Teams: share learnings with teammates, peer to peer")
              .actions(&C::Team::action, team_actions()));
  set.add(Cmd<C::Library>("library", "Team library: files and codebases shared with your team, indexed for search")
              .actions(&C::Library::action, library_actions()));
  set.add(usage_command());
  set.add(
      Cmd<C::BrowserLink>("browser-link",
                          "Browser Link: let the extension open the SSH tunnel for \"Over SSH\" (once per computer)")
          .actions(&C::BrowserLink::action, browser_link_actions()));
  set.add(
      Cmd<C::Notify>("notify",
                     "Notify the user on their computer and phone (from a Tallowreach session, when they asked to be "
                     "told)")
          .pos("message", &C::Notify::message)
          .opt("title", &C::Notify::title));
  set.add(
      Cmd<C::Agent>("agent", "What agent sessions do: recall, write-back, memory graph, tools (`tr agent` lists them)")
          .actions(&C::Agent::action, agent_actions()));
  set.add(Cmd<C::Skills>("skills", "Tallowreach's Agent Skills for testing (`tr skills list`, `tr skills install`)")
              .actions(&C::Skills::action, skills_actions()));
  return set;
}

}  // namespace

const build::Cmd<Cli>& root_command() {
  static const auto root =
      Cmd<Cli>("tr", kAbout).version(std::string("tr ") + kVersion).actions(&Cli::command, commands());
  return root;
}

std::string_view Command::name() const { return root_command().decl().subcommands.at(value.index()).name; }

Cli Cli::try_parse(const std::vector<std::string>& args) {
  const auto& root = root_command();
  return root.from_matches(tree::parse(root.decl(), args));
}

Cli Cli::parse(const std::vector<std::string>& args) {
  try {
    return try_parse(args);
  } catch (const ParseError& e) {
    e.exit();
  }
}

}  // namespace tr_cli
