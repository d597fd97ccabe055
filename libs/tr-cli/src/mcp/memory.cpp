// The memory tools: recording and searching learnings, earlier web research,
// and the learnings attached to a task.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mcp/tools.hpp"
#include "recording.hpp"
#include "tr_cli/memory.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/graphiti.hpp"
#include "tr_memory/knowledge.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_cli::mcp {

namespace {

using tr_memory::Episode;
using tr_memory::Space;
using tr_memory::features::Feature;

// Serves the learning tools in two layers: the functions taking a McpServer read and convert the
// JSON arguments, and those taking a Home do the work, loading the settings and opening the ledger
// afresh on each call. Recording writes to the ledger before it turns to the memory graph, so
// trouble with the graph becomes a sentence in the reply. Searching also begins with the ledger
// and adds facts from the graph when that feature is on. The lookup for a task turns any exception
// into an empty list, because a task must be handed out with or without learnings.
constexpr std::string_view kSimilarNote =
    "These learnings already kept are close to the new one. If the new one replaces any (it corrects or updates it), "
    "call memory_record again with the same text and supersedes: [their ids]; the same text is not stored twice. "
    "Otherwise nothing more is needed.";

// A missing argument stays empty instead of becoming private, so learning_destination can tell
// that the caller chose nothing. Whatever Space::parse returns other than team becomes private_.
std::optional<memory::SpaceArg> space_arg(const Json& args) {
  auto text = opt_str(args, "space");
  if (!text) return std::nullopt;
  return Space::parse(*text) == Space::team ? memory::SpaceArg::team : memory::SpaceArg::private_;
}

// An empty value means no restriction here: search_memory then asks for both graph groups.
std::optional<Space> space_of(std::optional<memory::SpaceArg> space) {
  if (!space) return std::nullopt;
  return *space == memory::SpaceArg::team ? Space::team : Space::private_;
}

// Missing and null give an empty list, and a single string counts as a list of one id.
std::vector<std::string> supersedes_arg(const Json& args) {
  const Json* v = member(args, "supersedes");
  if (!v || v->is_null()) return {};
  if (v->is_string()) return {v->get<std::string>()};
  std::vector<std::string> ids;
  if (v->is_array()) {
    for (const auto& id : *v) {
      if (!id.is_string()) break;
      ids.push_back(id.get<std::string>());
    }
    // The loop stops at the first element that is not a string, so a shorter result marks a bad
    // list: ["a", 7, "b"] yields one id against a size of 3 and is refused as a whole. An empty
    // array passes, as 0 equals 0.
    if (ids.size() == v->size()) return ids;
  }
  throw tr_core::Error("supersedes must be a list of learning ids");
}

// A whole number of at least 0, at most 5, 0 counting as 1; anything else 3.
std::size_t research_limit(const Json& args) {
  const Json* v = member(args, "limit");
  std::optional<std::uint64_t> n;
  if (v && v->is_number_unsigned()) n = v->get<std::uint64_t>();
  // A Json value built from a signed integer is not reported as unsigned, so its non-negative
  // values are taken here. -2 and 2.5 both leave n empty and give 3.
  if (v && v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  if (!n) return 3;
  // Clamped while still 64 bits wide, so a huge number becomes 5 before it is narrowed to size_t.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 5));
}

std::string with_causes(const std::exception& e) { return tr_core::Error::from(e).chain(": "); }

}  // namespace

// Stores the learning, then completes it, offers it to the graph, replaces the superseded ones and
// looks for similar ones. The later steps all work on the episode that writeback::record returns,
// which may be one already kept, so the order matters.
Json record_learning(const tr_core::Home& home, std::optional<memory::SpaceArg> space, tr_memory::Kind kind,
                     std::optional<std::string> project, const std::optional<std::string>& team, std::string_view text,
                     tr_memory::Reason reason, const std::vector<std::string>& supersedes) {
  const auto settings = tr_memory::config::Config::load(home);
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  if (!project) project = memory::current_project();
  const auto session = home.environment().claude_session_id;
  const auto destination = memory::learning_destination(home, settings, ledger, space, team, text);
  Episode episode = tr_memory::writeback::record(settings, ledger, destination.to_team ? Space::team : Space::private_,
                                                 kind, std::move(project), text, std::move(reason), session);

  std::optional<std::string> agent = home.environment().agent_engine;
  // An empty engine name and "claude" both count as no agent, so the episode's agent field is left
  // as it is.
  if (agent && (agent->empty() || *agent == "claude")) agent.reset();
  if (destination.team || agent) {
    // Only what is known is set: a learning already kept keeps its team or agent otherwise.
    if (destination.team) episode.team = destination.team;
    if (agent) episode.agent = agent;
    ledger.update(episode);
  }

  std::string graph;
  if (!settings.features.on(Feature::memory_graph)) {
    graph = "kept in the local ledger (the memory graph is turned off)";
  } else {
    // Caught here because the ledger has already been written: the reply says that the learning is
    // queued, and the steps below still run.
    try {
      tr_memory::graphiti::ingest_pending(settings, ledger);
      graph = "added to the memory graph";
    } catch (const std::exception& e) {
      graph = "memory graph offline, queued: " + with_causes(e);
    }
  }

  // Needs the episode returned by record, so it can't move ahead of it. An exception for one id
  // leaves the ids after it unprocessed.
  for (const auto& id : supersedes)
    tr_memory::writeback::supersede(ledger, id, episode, tr_memory::writeback::kReplacedWhenRecorded);

  // Similar learnings are only listed, never replaced here; the caller decides and makes the
  // second call that kSimilarNote describes.
  Json similar = Json::array();
  for (const auto& e : memory::close_learnings(ledger, episode, supersedes))
    similar.push_back({{"created_at", e.created_at}, {"id", e.uuid}, {"kind", e.kind.name()}, {"text", e.full_text()}});

  Json reply = Json::object();
  reply["episode"] = episode.to_value();
  reply["graph"] = graph;
  reply["sync"] = memory::where_it_goes(home, destination, episode);
  if (!supersedes.empty()) reply["superseded"] = supersedes;
  if (!similar.empty()) {
    reply["similar"] = std::move(similar);
    reply["note"] = kSimilarNote;
  }
  return reply;
}

// The learnings from the ledger are in every reply this returns. With the graph feature off there
// is no further key, with the graph unreachable there is "graph" holding the reason, and otherwise
// there is "facts", plus "entities" on request.
Json search_memory(const tr_core::Home& home, std::string_view query, std::optional<Space> space, std::size_t limit,
                   bool entities) {
  const auto settings = tr_memory::config::Config::load(home);
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto project = memory::current_project();
  // A view into project, which must therefore stay alive and unchanged until the search is done.
  std::optional<std::string_view> in;
  if (project) in = *project;
  const auto hits = tr_memory::search::search(ledger, query, space, in, limit);
  std::vector<std::string> served;
  served.reserve(hits.size());
  for (const auto& h : hits) served.push_back(h.episode.uuid);
  try {
    tr_memory::knowledge::record_uses(ledger, served, "search");
  } catch (const std::exception&) {
    // Use counts are statistics; the search still answers.
  }

  Json learnings = Json::array();
  for (const auto& h : hits) {
    const Episode& e = h.episode;
    learnings.push_back({{"author", e.author},
                         {"created_at", e.created_at},
                         {"id", e.uuid},
                         {"kind", e.kind.name()},
                         {"older", h.older},
                         {"project", e.project ? Json(*e.project) : Json(nullptr)},
                         {"space", e.space == Space::team ? "team" : "private"},
                         {"text", e.full_text()}});
  }
  Json reply = {{"learnings", std::move(learnings)}};
  if (!settings.features.on(Feature::memory_graph)) return reply;
  std::vector<std::string> groups;
  if (space)
    groups.emplace_back(space->name());
  else
    groups = {"private", "team"};
  std::optional<tr_memory::graphiti::Graphiti> graph;
  // The learnings are already in the reply at this point, so a failed connection returns them with
  // the reason instead of failing the search.
  try {
    graph.emplace(tr_memory::graphiti::Graphiti::connect(settings));
  } catch (const std::exception& e) {
    reply["graph"] = "memory graph unreachable: " + with_causes(e);
    return reply;
  }
  Json facts = Json::array();
  for (auto& f : tr_memory::recall::distinct_lines(graph->search_facts(query, groups, limit), {}))
    facts.push_back(std::move(f));
  reply["facts"] = std::move(facts);
  if (entities) {
    Json nodes = Json::array();
    // Entities are held to 5 even when more facts are wanted: a limit of 10 asks for 10 facts and
    // 5 nodes, a limit of 3 for 3 of each.
    for (const auto& n : graph->search_nodes(query, groups, std::min<std::size_t>(limit, 5)))
      nodes.push_back({{"name", n.name}, {"summary", n.summary}});
    reply["entities"] = std::move(nodes);
  }
  return reply;
}

// Each finding returned is also counted as a use, for the session if there is one. No hits is an
// ordinary answer: an empty "research" array and a note that says so.
Json prior_work(const tr_core::Home& home, std::string_view query, std::size_t limit) {
  const auto settings = tr_memory::config::Config::load(home);
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto project = memory::current_project();
  const auto session = home.environment().claude_session_id;
  const auto hits = tr_memory::research::find(ledger, query, project, 0.55f, limit);
  Json research = Json::array();
  for (const auto& [r, score] : hits) {
    // Uses count under the learning's id, which the use store keys them by.
    try {
      tr_memory::research::record_use(ledger, r.learning, session, query, "tool");
    } catch (const std::exception&) {  // a use not counted changes nothing else
    }
    Json item = Json::object();
    item["conclusion"] = r.conclusion;
    item["days_ago"] = r.age_days();
    item["question"] = r.question;
    item["researched_at"] = r.date();
    item["searches"] = r.queries;
    // Rounded to two places as a double: 0.8765 becomes 87.65, then 88, then 0.88. A float widened
    // without this would be written with a tail such as 0.8799999952316284.
    item["similarity"] = std::round(static_cast<double>(score) * 100.0) / 100.0;
    item["source_url"] = r.sources.empty() ? Json(nullptr) : Json(r.sources.front());
    item["sources"] = r.sources;
    research.push_back(std::move(item));
  }
  // Read before the return statement moves research into the reply.
  const bool found = !research.empty();
  return {{"note", found ? "Earlier findings: check they still hold before relying on them."
                         : "Nothing researched on this recently."},
          {"research", std::move(research)}};
}

// Gives at most three lines, each starting with the kind in brackets, chosen from five hits with
// failed attempts put first.
std::vector<std::string> task_learnings(const tr_core::Home& home, std::string_view query) {
  std::vector<tr_memory::search::Hit> hits;
  try {
    const auto settings = tr_memory::config::Config::load(home);
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    const auto project = memory::current_project();
    std::optional<std::string_view> in;
    if (project) in = *project;
    hits = tr_memory::search::search(ledger, query, std::nullopt, in, 5);
  } catch (const std::exception&) {  // no memory to search: the task goes without learnings
    return {};
  }
  // Stable, so the order of the search is kept within both groups. If hits 2 and 4 of five are
  // failed, the order becomes 2, 4, 1, 3, 5 and the task gets 2, 4 and 1; hit 4 would be lost if
  // only three were fetched.
  std::stable_partition(hits.begin(), hits.end(),
                        [](const auto& h) { return h.episode.kind == tr_memory::Kind::failed; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < hits.size() && i < 3; ++i)
    out.push_back(fmt::format("[{}] {}", hits[i].episode.kind.name(), hits[i].episode.full_text()));
  return out;
}

// ---- Tool bodies -------------------------------------------------------------------

Json memory_record(McpServer& server, const Json& args) {
  // "content" is accepted in place of "text" but used only when "text" is absent. With neither
  // given, req_str is asked for "text".
  const std::string text =
      member(args, "text") || !member(args, "content") ? req_str(args, "text") : req_str(args, "content");
  const auto kind = tr_memory::Kind::parse(opt_str(args, "kind").value_or("note"));
  const auto space = space_arg(args);
  const auto team = opt_str(args, "team");
  auto project = opt_str(args, "project");
  auto reason = tr_memory::Reason::make(opt_str(args, "why"), opt_str(args, "instead"));
  const auto supersedes = supersedes_arg(args);
  return record_learning(server.home(), space, kind, std::move(project), team, text, std::move(reason), supersedes);
}

Json memory_search(McpServer& server, const Json& args) {
  const std::string query = req_str(args, "query");
  const auto space = space_of(space_arg(args));
  const auto limit = positive_int(args, "limit", 10, 30);
  const Json* entities = member(args, "entities");
  // Only the JSON value true asks for entities; 1 and "true" don't.
  return search_memory(server.home(), query, space, static_cast<std::size_t>(limit), entities && *entities == true);
}

Json prior_work(McpServer& server, const Json& args) {
  const std::string query = req_str(args, "query");
  return prior_work(server.home(), query, research_limit(args));
}

}  // namespace tr_cli::mcp
