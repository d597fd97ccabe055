/*
 * Starts and stops the local graph stack, reports the state of the whole memory and lists the
 * episodes the graph holds. run_stack_action picks the work by the type of the action, and no
 * state is kept between calls. The status goes from the settings to Compose, the graph and the
 * ledger and is printed piece by piece, so the lines before an error are already on the screen. A
 * stack or graph that does not answer is part of a normal status, while the same failure ends the
 * other actions.
 */
#include "commands/memory_stack.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/graphiti.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/stack.hpp"

namespace tr_cli::memory {

namespace {

using tr_core::text::printable;
using tr_memory::features::Feature;

// The limit passed along when names are asked of the graph; the totals that graph() prints cover
// just the names that came back.
constexpr std::uint64_t kMaxEpisodes = 10000;

// A path on Linux is bytes and need not be UTF-8, so it is made valid text before printable sees
// it.
std::string path_text(const std::filesystem::path& p) { return printable(tr_core::text::lossy_utf8(p.native())); }

void up(const tr_memory::config::Config& settings) {
  // Progress goes to standard error, which leaves standard output to the result; that is printed
  // only once stack::up has returned without an error.
  err("Starting the memory stack (FalkorDB + Graphiti MCP)…\n");
  tr_memory::stack::up(settings);
  out(fmt::format("Memory stack is up: Graphiti MCP at {} (localhost only).\n\nSettings: {}\n",
                  printable(settings.graph_url), path_text(settings.env_file)));
}

// Gives one line without a line feed. A failed connection or status call becomes the text `offline
// (...)` and not an exception, so that status() can go on to the ledger.
std::string graph_line(const tr_memory::config::Config& settings) {
  if (!settings.features.on(Feature::memory_graph))
    return "Graph:     turned off (`tr agent on memory_graph`); learnings stay in the ledger";
  try {
    auto graph = tr_memory::graphiti::Graphiti::connect(settings);
    const nlohmann::json status = graph.status();
    // `contains` has to come first, as operator[] on a const json must not be given a missing key.
    // The conditional yields a new json value, which the reference keeps alive to the end of the
    // block. A reply without a text message is shown as `ok`.
    const auto& message = status.is_object() && status.contains("message") ? status["message"] : nlohmann::json();
    return fmt::format("Graph:     {}", message.is_string() ? printable(message.get<std::string>()) : "ok");
  } catch (const std::exception& e) {
    return fmt::format("Graph:     offline ({})", printable(tr_core::Error::from(e).chain()));
  }
}

void status(const tr_memory::config::Config& settings) {
  out(fmt::format("Settings:  {}\n", path_text(settings.env_file)));
  out(fmt::format("User:      {}  Team: {}\n", printable(settings.user_id),
                  settings.team_id ? printable(*settings.team_id) : "(none)"));
  // One missing value of the three is enough to turn sync off, and the hint then names all of
  // them.
  if (settings.team_id && settings.worker_url && settings.token)
    out(fmt::format("Sync:      {}\n", printable(*settings.worker_url)));
  else
    out("Sync:      off (set TR_TEAM_ID, TR_MEMORY_WORKER_URL, TR_MEMORY_TOKEN)\n");
  out(fmt::format("LLM:       {} / {}\n", printable(settings.llm.provider), printable(settings.llm.model)));
  try {
    out(printable(tr_memory::stack::ps(settings)));
  } catch (const std::exception&) {  // no Compose: no stack lines
  }
  out(graph_line(settings) + "\n");

  // No catch here: unlike the stack and the graph, a ledger that cannot be opened fails the
  // command.
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto own = ledger.count(tr_memory::Space::private_);
  const auto team = ledger.count(tr_memory::Space::team);
  const auto batches = ledger.pending_batches().size();
  const auto awaiting = ledger.to_ingest().size();
  const auto sessions = ledger.pending_writebacks().size();
  out(
      fmt::format("Ledger:    {} private, {} team episodes; {} batch(es) queued; {} awaiting graph; {} session(s) "
                  "awaiting write-back\n",
                  own, team, batches, awaiting, sessions));
  // A fresh home has no key yet: said, not failed.
  if (!settings.llm.api_key)
    out(fmt::format("Not set:   LLM_API_KEY in {} (the memory graph's server and summaries through the API need it)\n",
                    path_text(settings.env_file)));
}

void graph(const tr_memory::config::Config& settings, SpaceArg space) {
  auto graph = tr_memory::graphiti::Graphiti::connect(settings);
  const std::string_view group = space == SpaceArg::team ? "team" : "private";
  const auto names = graph.episode_names(group, kMaxEpisodes);
  // The keys are string_views, so `names` has to stay alive and unchanged as long as this map is
  // used.
  std::map<std::string_view, std::uint64_t> per_id;
  for (const auto& name : names) {
    out(printable(name) + "\n");
    ++per_id[tr_memory::graphiti::name_id(name)];
  }
  // Counts repeated ids and not their extra copies: ids seen 3, 1 and 2 times give 2.
  std::uint64_t repeated = 0;
  for (const auto& [id, n] : per_id)
    if (n > 1) ++repeated;
  out(fmt::format("{} episode(s) in graph group `{}`, {} duplicate UUID(s)\n", names.size(), group, repeated));
}

}  // namespace

bool run_stack_action(const tr_memory::config::Config& settings, const MemoryAction& action) {
  if (std::holds_alternative<MemoryAction::Up>(action.value)) {
    up(settings);
    return true;
  }
  if (std::holds_alternative<MemoryAction::Down>(action.value)) {
    tr_memory::stack::down(settings);
    return true;
  }
  if (std::holds_alternative<MemoryAction::Status>(action.value)) {
    status(settings);
    return true;
  }
  if (const auto* g = std::get_if<MemoryAction::Graph>(&action.value)) {
    graph(settings, g->space);
    return true;
  }
  return false;
}

}  // namespace tr_cli::memory
