#pragma once
// The command line of `tr`: the parsed form of every command, parsing it, and
// the command runner.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tr_cli/agent.hpp"
#include "tr_cli/library.hpp"
#include "tr_cli/memory.hpp"
#include "tr_cli/skills.hpp"
#include "tr_cli/sync.hpp"
#include "tr_cli/team.hpp"
#include "tr_cli/usage.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/version.hpp"

namespace tr_cli {

inline constexpr const char* kVersion = tr_core::kVersion;
inline constexpr const char* kAbout = "Local-first task agent that learns from past work";

// Thumbs up or down (`tr feedback`).
enum class Rating { up, down };
// The result of working on a task (`tr done --result`).
enum class ResultArg { pass, fail };

// The word typed for each value ("up", "pass" ...).
std::string_view to_string(Rating v);
std::string_view to_string(ResultArg v);

// The alternatives of PatternAction.
namespace pattern_action {
struct List {
  bool all = false;  // rejected ones too
  bool operator==(const List&) const = default;
};
struct Inbox {
  bool operator==(const Inbox&) const = default;
};
struct Edit {
  std::string id{};
  std::optional<std::string> when{};
  std::optional<std::string> then{};
  std::optional<std::string> scope{};  // free text: global, repo:<name>, language:<name>, site:<domain>
  bool operator==(const Edit&) const = default;
};
struct Approve {
  std::string id{};
  bool operator==(const Approve&) const = default;
};
struct Reject {
  std::string id{};
  bool operator==(const Reject&) const = default;
};
struct Delete {
  std::string id{};
  bool operator==(const Delete&) const = default;
};
struct Search {
  std::string query{};
  std::uint64_t count = 0;
  bool operator==(const Search&) const = default;
};
struct ExportSkill {
  std::string id{};
  std::optional<std::filesystem::path> dir{};  // none: .agents/skills in this repository
  bool force = false;
  bool operator==(const ExportSkill&) const = default;
};
}  // namespace pattern_action

// `tr patterns <action>`: review and manage learned patterns.
struct PatternAction {
  using List = pattern_action::List;
  using Inbox = pattern_action::Inbox;
  using Edit = pattern_action::Edit;
  using Approve = pattern_action::Approve;
  using Reject = pattern_action::Reject;
  using Delete = pattern_action::Delete;
  using Search = pattern_action::Search;
  using ExportSkill = pattern_action::ExportSkill;

  std::variant<List, Inbox, Edit, Approve, Reject, Delete, Search, ExportSkill> value{};
  bool operator==(const PatternAction&) const = default;
};

// The alternatives of AuthAction.
namespace auth_action {
struct SetKey {
  bool operator==(const SetKey&) const = default;
};
struct ClearKey {
  bool operator==(const ClearKey&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
}  // namespace auth_action

// `tr auth <action>`: the Anthropic API key in the OS keychain.
struct AuthAction {
  using SetKey = auth_action::SetKey;
  using ClearKey = auth_action::ClearKey;
  using Status = auth_action::Status;

  std::variant<SetKey, ClearKey, Status> value{};
  bool operator==(const AuthAction&) const = default;
};

// The alternatives of RelayAction.
namespace relay_action {
struct Show {
  bool operator==(const Show&) const = default;
};
struct Set {
  std::string url{};
  std::optional<std::string> token{};
  std::optional<std::filesystem::path> ca_file{};  // PEM file of a private CA
  bool no_check = false;                           // save even when unreachable
  bool operator==(const Set&) const = default;
};
struct Default {
  bool operator==(const Default&) const = default;
};
struct Check {
  bool operator==(const Check&) const = default;
};
}  // namespace relay_action

// `tr relay <action>`: the relays of the peer-to-peer transport.
struct RelayAction {
  using Show = relay_action::Show;
  using Set = relay_action::Set;
  using Default = relay_action::Default;
  using Check = relay_action::Check;

  std::variant<Show, Set, Default, Check> value{};
  bool operator==(const RelayAction&) const = default;

  // True exactly for the names of this set's actions.
  static bool has_name(std::string_view name);
};

// The alternatives of BrowserLinkAction.
namespace browser_link_action {
struct Install {
  bool operator==(const Install&) const = default;
};
}  // namespace browser_link_action

// `tr browser-link <action>`: the browser extension's native-messaging host.
struct BrowserLinkAction {
  using Install = browser_link_action::Install;

  std::variant<Install> value{};
  bool operator==(const BrowserLinkAction&) const = default;
};

// The alternatives of Command.
namespace command {
struct Add {
  std::string title{};
  std::string description{};
  bool plan = false;
  bool operator==(const Add&) const = default;
};
struct Plan {
  std::string goal_id{};
  bool replace = false;
  std::string reason{};
  bool operator==(const Plan&) const = default;
};
struct Next {
  std::uint64_t count = 0;
  std::optional<std::string> goal{};
  bool json = false;
  bool operator==(const Next&) const = default;
};
struct Done {
  std::string id{};
  ResultArg result = ResultArg::pass;
  std::string notes{};
  bool no_reflect = false;
  bool operator==(const Done&) const = default;
};
struct Start {
  std::string id{};
  bool operator==(const Start&) const = default;
};
struct Block {
  std::string id{};
  bool operator==(const Block&) const = default;
};
struct Unblock {
  std::string id{};
  bool operator==(const Unblock&) const = default;
};
struct Cancel {
  std::string id{};
  bool operator==(const Cancel&) const = default;
};
struct List {
  bool all = false;
  bool operator==(const List&) const = default;
};
struct Show {
  std::string id{};
  bool operator==(const Show&) const = default;
};
struct Feedback {
  std::string id{};
  Rating rating = Rating::up;
  std::string notes{};
  bool no_reflect = false;
  bool operator==(const Feedback&) const = default;
};
struct Learn {
  std::string rule{};
  std::optional<std::string> when{};
  std::string scope{};  // free text
  bool operator==(const Learn&) const = default;
};
struct Patterns {
  PatternAction action{};
  bool operator==(const Patterns&) const = default;
};
struct Reflect {
  bool operator==(const Reflect&) const = default;
};
struct Episodes {
  std::uint64_t count = 0;
  bool operator==(const Episodes&) const = default;
};
struct Test {
  std::optional<std::string> url{};
  std::optional<std::string> verify{};
  std::optional<std::filesystem::path> side{};
  std::optional<std::string> test_name{};
  std::optional<std::string> task{};
  bool no_visual = false;
  bool no_save = false;
  std::optional<std::filesystem::path> save_to{};
  std::optional<std::string> target{};  // one of the target words, as typed
  bool headed = false;
  bool no_reflect = false;
  bool mobile = false;
  bool shared_browser = false;
  std::optional<std::string> appium{};
  std::optional<std::string> platform{};
  std::optional<std::string> app{};
  std::optional<std::string> device{};
  std::optional<std::string> browser{};
  bool operator==(const Test&) const = default;
};
struct Runs {
  std::optional<std::string> id{};
  std::uint64_t count = 0;
  bool operator==(const Runs&) const = default;
};
struct Relay {
  std::optional<RelayAction> action{};  // none: run the local relay
  bool operator==(const Relay&) const = default;
};
struct Auth {
  AuthAction action{};
  bool operator==(const Auth&) const = default;
};
struct Llm {
  bool operator==(const Llm&) const = default;
};
struct Mcp {
  bool operator==(const Mcp&) const = default;
};
struct Serve {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::filesystem::path> static_dir{};
  bool no_sync = false;
  bool operator==(const Serve&) const = default;
};
struct Sync {
  sync::SyncAction action{};
  bool operator==(const Sync&) const = default;
};
struct Memory {
  memory::MemoryAction action{};
  bool operator==(const Memory&) const = default;
};
struct Team {
  teams::TeamAction action{};
  bool operator==(const Team&) const = default;
};
struct Library {
  team::LibraryAction action{};
  bool operator==(const Library&) const = default;
};
struct BrowserLink {
  BrowserLinkAction action{};
  bool operator==(const BrowserLink&) const = default;
};
struct Notify {
  std::string message{};
  std::optional<std::string> title{};
  bool operator==(const Notify&) const = default;
};
struct Agent {
  std::optional<agent::AgentAction> action{};  // none: list the switches
  bool operator==(const Agent&) const = default;
};
struct Skills {
  skills::SkillsAction action{};
  bool operator==(const Skills&) const = default;
};
}  // namespace command

// The one command of a command line, with its arguments.
struct Command {
  using Add = command::Add;
  using Plan = command::Plan;
  using Next = command::Next;
  using Done = command::Done;
  using Start = command::Start;
  using Block = command::Block;
  using Unblock = command::Unblock;
  using Cancel = command::Cancel;
  using List = command::List;
  using Show = command::Show;
  using Feedback = command::Feedback;
  using Learn = command::Learn;
  using Patterns = command::Patterns;
  using Reflect = command::Reflect;
  using Episodes = command::Episodes;
  using Test = command::Test;
  using Runs = command::Runs;
  using Relay = command::Relay;
  using Auth = command::Auth;
  using Llm = command::Llm;
  using Mcp = command::Mcp;
  using Serve = command::Serve;
  using Sync = command::Sync;
  using Memory = command::Memory;
  using Team = command::Team;
  using Library = command::Library;
  using BrowserLink = command::BrowserLink;
  using Notify = command::Notify;
  using Agent = command::Agent;
  using Skills = command::Skills;
  using Usage = usage::UsageArgs;

  // In the order of the command list.
  std::variant<Add, Plan, Next, Done, Start, Block, Unblock, Cancel, List, Show, Feedback, Learn, Patterns, Reflect,
               Episodes, Test, Runs, Relay, Auth, Llm, Mcp, Serve, Sync, Memory, Team, Library, Usage, BrowserLink,
               Notify, Agent, Skills>
      value{};
  bool operator==(const Command&) const = default;

  // The command's name as typed ("add", "browser-link" ...).
  std::string_view name() const;
};

// A command line the parser refused, or a request for help or the version:
// what the parser prints and the status it ends the process with.
class ParseError : public std::exception {
 public:
  enum class Kind {
    display_help,                                    // -h, --help or the help command: standard output, status 0
    display_version,                                 // -V, --version: standard output, status 0
    display_help_on_missing_argument_or_subcommand,  // a command typed alone that needs an action
    invalid_subcommand,
    unknown_argument,
    invalid_value,
    invalid_utf8,
    too_many_values,
    argument_conflict,
    missing_required_argument,
    missing_subcommand,
  };

  ParseError(Kind kind, std::string message, std::string rendered)
      : kind_(kind), message_(std::move(message)), rendered_(std::move(rendered)) {}

  Kind kind() const noexcept { return kind_; }
  // The error's own sentence, e.g. "unrecognized subcommand 'ad'"; the help or version text otherwise.
  const std::string& message() const noexcept { return message_; }
  // Everything the parser prints.
  const std::string& rendered() const noexcept { return rendered_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool use_stderr() const noexcept { return kind_ != Kind::display_help && kind_ != Kind::display_version; }
  int exit_code() const noexcept { return use_stderr() ? 2 : 0; }

  // Prints the text on its stream and ends the process with the status.
  [[noreturn]] void exit() const;

 private:
  Kind kind_;
  std::string message_;
  std::string rendered_;
};

// The parsed command line.
struct Cli {
  Command command{};
  bool operator==(const Cli&) const = default;

  // Parses an argument list whose first element stands for the program name.
  // Throws ParseError for help, the version and every refused command line.
  static Cli try_parse(const std::vector<std::string>& args);

  // As try_parse, but help and the version are printed on standard output
  // and end the process with status 0; any other failure prints the parser's
  // message on standard error and ends the process with status 2.
  static Cli parse(const std::vector<std::string>& args);
};

// The front end the executable carries, handed in by the entry: the file under an exact key
// ("/index.html", "/assets/…"), decompressed, or nothing.
using PageFiles = std::function<std::optional<std::string>(std::string_view key)>;

// Runs the parsed command in the environment `env` the entry read; failures are thrown as
// tr_core::Error. `tr serve` without --static serves `page`; `tr browser-link install` registers
// `program`, the path the executable was started through (the running executable's when empty).
void run(const Cli& cli, const tr_core::Environment& env, const PageFiles& page = {},
         const std::filesystem::path& program = {});

}  // namespace tr_cli
