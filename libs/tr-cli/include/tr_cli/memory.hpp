#pragma once
// The actions of `tr memory` and the value lists they take.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tr_core {
struct Home;
}
namespace tr_memory::config {
struct Config;
}
namespace tr_memory::ledger {
class Ledger;
}

namespace tr_cli::memory {

// The phase of the background job: start pulls, then pushes what is queued;
// end pushes, then writes a snapshot when one is due.
enum class PhaseArg { start, end };

// Where a learning lives: private stays on this machine, team is synced.
enum class SpaceArg { private_, team };

// The hook event an agent reports to `tr memory hook`.
enum class HookEvent { session_start, prompt, session_end, permission, research, stop, tool_failure, subagent_start };

// The word typed for each value ("start", "private", "tool-failure" ...).
std::string_view to_string(PhaseArg v);
std::string_view to_string(SpaceArg v);
std::string_view to_string(HookEvent v);

// The event word given to `tr memory hook`: one of the events above, or a word this build
// does not know (an agent's newer hook), which is logged and answered with nothing.
struct HookEventArg {
  std::optional<HookEvent> known{};  // none: `word` names no event of this build
  std::string word{};

  HookEventArg() : HookEventArg(HookEvent::session_start) {}
  HookEventArg(HookEvent event) : known(event), word(to_string(event)) {}  // NOLINT: an event is its word
  // The known event of that name, else the unknown word.
  static HookEventArg of(std::string word);
  bool operator==(const HookEventArg&) const = default;
};

// The alternatives of MemoryAction.
namespace memory_action {
struct Up {
  bool operator==(const Up&) const = default;
};
struct Down {
  bool operator==(const Down&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Record {
  std::string text{};
  std::optional<SpaceArg> space{};  // none: synced with the team unless from a personal task
  std::string kind{};               // free text; worked, failed, decision, environment or note
  std::optional<std::string> project{};
  std::optional<std::string> why{};
  std::optional<std::string> instead{};
  std::optional<std::string> team{};
  std::vector<std::string> supersedes{};
  bool operator==(const Record&) const = default;
};
struct Search {
  std::string query{};
  std::uint64_t count = 0;
  std::optional<SpaceArg> space{};
  bool operator==(const Search&) const = default;
};
struct Research {
  std::optional<std::string> query{};
  bool stats = false;
  bool tokens = false;
  std::uint64_t tabs = 0;
  std::optional<std::string> only{};
  std::vector<std::filesystem::path> usage{};
  bool operator==(const Research&) const = default;
};
struct Maintain {
  bool operator==(const Maintain&) const = default;
};
struct Recall {
  std::optional<std::string> query{};
  bool operator==(const Recall&) const = default;
};
struct Episodes {
  std::optional<SpaceArg> space{};
  bool json = false;
  bool operator==(const Episodes&) const = default;
};
struct Graph {
  SpaceArg space = SpaceArg::private_;
  bool operator==(const Graph&) const = default;
};
struct Sync {
  PhaseArg phase = PhaseArg::start;
  bool operator==(const Sync&) const = default;
};
struct Snapshot {
  bool operator==(const Snapshot&) const = default;
};
struct Writeback {
  std::string session_id{};
  std::optional<std::filesystem::path> transcript{};
  std::optional<std::filesystem::path> cwd{};
  bool operator==(const Writeback&) const = default;
};
struct SummariseTurn {
  std::string session{};
  std::filesystem::path transcript{};
  std::filesystem::path cwd{};
  bool operator==(const SummariseTurn&) const = default;
};
struct Hook {
  HookEventArg event{};
  bool plain = false;        // plain text instead of Claude Code's JSON
  bool antigravity = false;  // Antigravity's payload and reply format
  bool operator==(const Hook&) const = default;
};
struct Worker {
  PhaseArg phase = PhaseArg::start;
  bool operator==(const Worker&) const = default;
};
struct ClaudeConfig {
  bool operator==(const ClaudeConfig&) const = default;
};
struct Service {
  std::uint64_t idle_seconds = 300;
  bool operator==(const Service&) const = default;
};
}  // namespace memory_action

struct MemoryAction {
  using Up = memory_action::Up;
  using Down = memory_action::Down;
  using Status = memory_action::Status;
  using Record = memory_action::Record;
  using Search = memory_action::Search;
  using Research = memory_action::Research;
  using Maintain = memory_action::Maintain;
  using Recall = memory_action::Recall;
  using Episodes = memory_action::Episodes;
  using Graph = memory_action::Graph;
  using Sync = memory_action::Sync;
  using Snapshot = memory_action::Snapshot;
  using Writeback = memory_action::Writeback;
  using SummariseTurn = memory_action::SummariseTurn;
  using Hook = memory_action::Hook;
  using Worker = memory_action::Worker;
  using ClaudeConfig = memory_action::ClaudeConfig;
  using Service = memory_action::Service;

  std::variant<Up, Down, Status, Record, Search, Research, Maintain, Recall, Episodes, Graph, Sync, Snapshot, Writeback,
               SummariseTurn, Hook, Worker, ClaudeConfig, Service>
      value{};
  // The action's word on the command line ("hook", "summarise-turn" ...).
  std::string_view name() const;
  bool operator==(const MemoryAction&) const = default;
};

// Where a new learning goes: the team it is shared with (none while the device
// is in no team), whether it is recorded in the team space, and the sentence
// that tells the user.
struct Destination {
  std::optional<std::string> team;
  bool to_team = false;
  std::string sentence;
  bool auto_share = false;  // a private learning that automatic sharing may share
};

// Notes the current folder (when it can be read) as a seen project, marks an
// explicitly private text to stay private, and words where the learning goes; a team
// learning goes to the team of the home folder's team store that `team` names.
Destination learning_destination(const tr_core::Home& home, const tr_memory::config::Config& settings,
                                 tr_memory::ledger::Ledger& ledger, std::optional<SpaceArg> space,
                                 const std::optional<std::string>& team, std::string_view text);

// Runs one action with the memory settings of the command's home; an action that is not
// built fails saying so.
void run_blocking(const MemoryAction& action);
// The library step of the worker: push, and at the start of a session sync; its log text.
std::string sync_library(bool at_start);

// The folders the permission hook grades in: the program's data folder and the user's home
// (empty when it is not known).
struct HookFolders {
  std::filesystem::path data_folder;
  std::filesystem::path user_home;
};

// The hook entry: reads the hook's JSON on standard input and prints the agent's answer on
// standard output. Never fails; what goes wrong is a line in the memory log, also an
// event this build does not know.
void run_hook(const tr_memory::config::Config& settings, const HookFolders& folders, const HookEventArg& event,
              bool plain, bool antigravity);

}  // namespace tr_cli::memory
