// `tr memory record|search|research|recall|episodes|maintain`, and the steps of recording a
// learning that the MCP server's memory tools share with them.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "commands/memory_learnings.hpp"
#include "recording.hpp"
#include "tr_cli/memory.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/graphiti.hpp"
#include "tr_memory/knowledge/maintain.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/ledger/projects.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/tokens.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_cli::memory {

namespace fs = std::filesystem;
using tr_core::text::printable;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;

namespace {

// The current folder, for the actions that cannot go without it.
fs::path required_cwd() {
  // Taking an error_code keeps std::filesystem from throwing its own error, as it would for a
  // folder deleted meanwhile; the user gets a tr_core::Error with the system's text beside it.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw tr_core::Error("cannot read the current folder", {ec.message()});
  return cwd;
}

// A space that was not given stays nullopt and does not become private, so search and episodes
// pass the ledger an absent filter instead of a choice between the two spaces.
std::optional<Space> space_of(std::optional<SpaceArg> space) {
  if (!space) return std::nullopt;
  return *space == SpaceArg::team ? Space::team : Space::private_;
}

// Padded with blanks to `width` characters.
std::string padded(std::string_view text, std::size_t width) { return fmt::format("{:<{}}", text, width); }

// The ledger steps come first and the graph last, so a graph that is down costs one message and
// not the learning. An error in the ledger steps leaves the function and ends the command.
void record_action(const tr_memory::config::Config& settings, const MemoryAction::Record& action) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  // current_project() is asked only when the action names no project.
  std::optional<std::string> project = action.project;
  if (!project) project = current_project();
  const Destination destination =
      learning_destination(home(), settings, ledger, action.space, action.team, action.text);
  Episode episode = tr_memory::writeback::record(settings, ledger, destination.to_team ? Space::team : Space::private_,
                                                 Kind::parse(action.kind), std::move(project), action.text,
                                                 tr_memory::Reason::make(action.why, action.instead));
  // writeback::record takes no team, so the team is put on the returned episode and written with a
  // second call. Without the update it would exist only in this local copy.
  if (destination.team) {
    episode.team = destination.team;
    ledger.update(episode);
  }
  out(fmt::format("Recorded {} episode {} ({})\n", episode.space.name(), episode.uuid,
                  where_it_goes(home(), destination, episode)));
  // The new episode has to exist before this loop, as each replaced learning is tied to it. An
  // error at one id ends the command: the ids after it are not reached, nor is the sending to the
  // graph.
  for (const auto& id : action.supersedes) {
    tr_memory::writeback::supersede(ledger, id, episode, tr_memory::writeback::kReplacedWhenRecorded);
    out(fmt::format("It replaces {}.\n", printable(id)));
  }
  // A hint and no more: whatever is found here, the new episode stays recorded and the command
  // goes on.
  const auto close = close_learnings(ledger, episode, action.supersedes);
  if (!close.empty()) {
    out("Close to learnings already kept (if it replaces one, record it again with --supersedes <id>):\n");
    for (const auto& e : close) out(fmt::format("  {} [{}] {}\n", e.uuid, e.kind.name(), printable(e.full_text())));
  }
  // An exception while sending becomes a line of output and the command still succeeds, since the
  // ledger holds the episode until a later sync.
  try {
    const auto sent = tr_memory::graphiti::ingest_pending(settings, ledger);
    out(fmt::format("Sent {} episode(s) to the graph ({} confirmed, {} extracting).\n", sent.sent, sent.confirmed,
                    sent.waiting));
  } catch (const std::exception& e) {
    out(fmt::format("Graph offline; queued for the next sync ({}).\n", tr_core::Error::from(e).chain()));
  }
}

// The project name of the current folder goes into the search even when a space is given, so the
// command fails in a folder that cannot be read.
void search_action(const tr_memory::config::Config& settings, const MemoryAction::Search& action) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const std::string project = tr_memory::project_name(required_cwd());
  const auto hits = tr_memory::search::search(ledger, action.query, space_of(action.space), project, action.count);
  if (hits.empty()) {
    out("No learnings match.\n");
    return;
  }
  for (const auto& h : hits) {
    const Episode& e = h.episode;
    // A team learning by ana that counts as older is headed `[<kind>; team, ana; older]`, a
    // private one that does not `[<kind>; private]`.
    const std::string where = e.space == Space::team ? fmt::format("team, {}", printable(e.author)) : "private";
    out(fmt::format("[{}; {}{}] {}\n", e.kind.name(), where, h.older ? "; older" : "", printable(e.full_text())));
  }
}

// Three answers in a fixed order: the token report, the statistics, then the lookup. With `tokens`
// set the other fields for stats and query are ignored. Only the lookup needs a readable current
// folder, but all three need a ledger that opens.
void research_action(const tr_memory::config::Config& settings, const MemoryAction::Research& action) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  if (action.tokens) {
    const auto projects = tr_memory::tokens::projects_dir(settings.app.user);
    if (!projects) throw tr_core::Error("no home folder");
    // The memory's own usage.jsonl is read in any case; files named in the action are added to it
    // and do not take its place.
    std::vector<fs::path> usage_files{settings.home / "usage.jsonl"};
    usage_files.insert(usage_files.end(), action.usage.begin(), action.usage.end());
    out(tr_memory::tokens::render(token_report(*projects, usage_files, action.only), action.tabs));
    return;
  }
  if (action.stats) {
    const auto stats = tr_memory::research::stats(ledger);
    out(fmt::format("{} research record(s); offered {} time(s), skipped {} search(es); searched again after {}.\n",
                    stats.records, stats.offers, stats.skips, stats.searched_again));
    return;
  }
  const std::string project = tr_memory::project_name(required_cwd());
  // A query of blanks alone is not searched. The message below looks at the untrimmed text, so a
  // query of two blanks gets "No research like that." while a missing or empty one gets the hint
  // to give a question.
  const bool asked = action.query && !tr_core::text::trim_unicode(*action.query).empty();
  std::vector<tr_memory::research::Hit> hits;
  if (asked) hits = tr_memory::research::search(ledger, *action.query, project, 0.55F, 5);
  if (hits.empty()) {
    out(fmt::format("No research{}.\n",
                    action.query && !action.query->empty() ? " like that" : " (give a question to look one up)"));
    return;
  }
  for (const auto& hit : hits) {
    // The replacement note is joined to the offer text first, so one printable call covers both.
    // The score is a fraction: 0.874 is shown as 87%.
    const std::string replaced = hit.replaced ? fmt::format("\nIt {}.", *hit.replaced) : std::string();
    out(fmt::format("{}\n({}% alike; {})\n\n", printable(hit.research.offer_text() + replaced),
                    std::lround(hit.score * 100.0F), printable(hit.trust_label())));
  }
}

void recall_action(const tr_memory::config::Config& settings, const MemoryAction::Recall& action) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const std::string project = tr_memory::project_name(required_cwd());
  // Only a missing query falls back to the project's name; an empty one that was given is passed
  // on as it is.
  const std::string query = action.query.value_or(project);
  const auto digest = tr_memory::recall::digest(settings, ledger, project, query, "session", {});
  out(printable(digest.text) + "\n");
}

// Both forms show the same episodes, but the JSON form leaves out the closing count, which would
// keep its output from being parsed. With no episodes it prints an empty array, and the table form
// just `0 episode(s)`.
void episodes_action(const tr_memory::config::Config& settings, const MemoryAction::Episodes& action) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto episodes = ledger.all(space_of(action.space));
  if (action.json) {
    // The record form keeps its own key order.
    tr_core::json::Ordered list = tr_core::json::Ordered::array();
    // to_json gives text; parsing it back nests the episode as an object instead of a quoted
    // string.
    for (const auto& e : episodes) list.push_back(tr_core::json::Ordered::parse(e.to_json()));
    out(printable(tr_core::json::write_pretty(list), tr_core::text::Escapes::json) + "\n");
    return;
  }
  for (const auto& e : episodes) {
    // The widths are minimums: a shorter name is filled up and a longer one is not cut, so an
    // author of 14 characters moves the rest of that row to the right. Only the id is shortened,
    // to its first 8 characters.
    out(fmt::format("{}  {}  {}  {}  {}\n", e.uuid.substr(0, 8), padded(e.space.name(), 7), padded(e.kind.name(), 11),
                    padded(printable(e.author), 10), printable(e.full_text())));
  }
  out(fmt::format("{} episode(s)\n", episodes.size()));
}

// Prints what the maintenance run reports. The suggestions are only shown; turning one into a
// pattern is left to the user.
void maintain_action(const tr_memory::config::Config& settings) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto report = tr_memory::maintain::run(ledger, settings.app.user);
  out(
      fmt::format("{} learning(s): {} duplicate(s) hidden, {} may be stale, {} topic(s); {} old research record(s) "
                  "dropped.\n",
                  report.learnings, report.duplicates, report.stale, report.topics, report.old_research));
  for (const auto& s : report.suggestions) {
    out(fmt::format("\nKeeps coming back ({}); worth a pattern (`tr learn`):\n", printable(s.label)));
    for (const auto& text : s.texts) out(fmt::format("  - {}\n", printable(text)));
  }
}

}  // namespace

tr_memory::tokens::Report token_report(const fs::path& projects, const std::vector<fs::path>& usage_files,
                                       const std::optional<std::string>& only) {
  // Only the first path part below `projects` is compared: for `projects/-home-ana-app/x.jsonl`
  // that is `-home-ana-app`, which `app` matches and `App` does not. An empty `only` is found in
  // any name and so filters nothing there.
  return tr_memory::tokens::report_where(projects, usage_files, [&](const fs::path& transcript) {
    if (!only) return true;
    const fs::path relative = transcript.lexically_relative(projects);
    // An empty result means that no relative path exists, and begin() of an empty path must not be
    // dereferenced.
    if (relative.empty()) return false;
    return tr_core::text::lossy_utf8(relative.begin()->string()).find(*only) != std::string::npos;
  });
}

// Exceptions of an action pass through to the caller. False means that nothing was run, so the
// caller can offer the action to another group.
bool run_learning_action(const tr_memory::config::Config& settings, const MemoryAction& action) {
  if (const auto* record = std::get_if<MemoryAction::Record>(&action.value)) {
    record_action(settings, *record);
  } else if (const auto* search = std::get_if<MemoryAction::Search>(&action.value)) {
    search_action(settings, *search);
  } else if (const auto* research = std::get_if<MemoryAction::Research>(&action.value)) {
    research_action(settings, *research);
  } else if (const auto* recall = std::get_if<MemoryAction::Recall>(&action.value)) {
    recall_action(settings, *recall);
  } else if (const auto* episodes = std::get_if<MemoryAction::Episodes>(&action.value)) {
    episodes_action(settings, *episodes);
  } else if (std::holds_alternative<MemoryAction::Maintain>(action.value)) {
    maintain_action(settings);
  } else {
    return false;
  }
  return true;
}

}  // namespace tr_cli::memory
