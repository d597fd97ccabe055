#include "tr_cli/memory.hpp"

#include <string>
#include <utility>

#include "args/builder.hpp"

namespace tr_cli {

namespace memory {

std::string_view to_string(PhaseArg v) { return lists::name_of(v); }
std::string_view to_string(SpaceArg v) { return lists::name_of(v); }
std::string_view to_string(HookEvent v) { return lists::name_of(v); }

HookEventArg HookEventArg::of(std::string word) {
  for (const auto& v : lists::kHookEvent) {
    if (v.name == word) return HookEventArg(v.value);
  }
  HookEventArg unknown;
  unknown.known.reset();
  unknown.word = std::move(word);
  return unknown;
}

std::string_view MemoryAction::name() const {
  static const auto actions = memory_actions();
  return actions.decls().at(value.index()).name;
}

}  // namespace memory

build::ActionSet<memory::MemoryAction> memory_actions() {
  using M = memory::MemoryAction;
  using build::Cmd;
  build::ActionSet<M> set;
  set.add(Cmd<M::Up>("up", "Start the local stack (FalkorDB + Graphiti MCP) and wait until healthy"));
  set.add(Cmd<M::Down>("down", "Stop the local stack (the graph volume is kept)"));
  set.add(Cmd<M::Status>("status", "Stack, graph and ledger status"));
  set.add(Cmd<M::Record>("record", "Record a learning")
              .pos("text", &M::Record::text)
              .opt("space", &M::Record::space,
                   {.help = "Default: synced with your team unless it is from a personal task (`auto_share`); "
                            "`private` always stays on this machine"})
              .opt("kind", &M::Record::kind, {.help = "worked, failed, decision, environment or note", .def = "note"})
              .opt("project", &M::Record::project, {.help = "Defaults to the repository (or folder) you are in"})
              .opt("why", &M::Record::why, {.help = "What made the approach fail (required with --kind failed)"})
              .opt("instead", &M::Record::instead, {.help = "What to do instead, when known (for --kind failed)"})
              .opt("team", &M::Record::team, {.help = "With --space team: which team, when you're in several"})
              .opt("supersedes", &M::Record::supersedes, {.help = "ID of a learning this one replaces (repeatable)"}));
  set.add(Cmd<M::Search>("search", "Search learnings (local: no network, no LLM)")
              .pos("query", &M::Search::query)
              .opt("count", &M::Search::count, {.short_name = 'n', .def = "8"})
              .opt("space", &M::Search::space));
  set.add(
      Cmd<M::Research>("research",
                       "Earlier research kept from sessions (or one like QUERY); --stats shows how often it was reused")
          .pos("query", &M::Research::query)
          .opt("stats", &M::Research::stats)
          .opt("tokens", &M::Research::tokens,
               {.help = "With --stats: context tokens, cache hits and lookups per day and per tab, from Claude "
                        "Code transcripts"})
          .opt("tabs", &M::Research::tabs, {.help = "With --tokens: how many tabs to list", .def = "25"})
          .opt("only", &M::Research::only,
               {.help = "With --tokens: only transcripts whose project folder contains this"})
          .opt("usage", &M::Research::usage,
               {.help = "With --tokens: more usage.jsonl files of summaries to count (other memory homes)"}));
  set.add(Cmd<M::Maintain>("maintain",
                           "Tidy learnings now: merge duplicates, flag stale ones, group topics, drop old research"));
  set.add(Cmd<M::Recall>("recall", "Show the recall digest for the current folder")
              .opt("query", &M::Recall::query, {.help = "What you are about to do (defaults to the project)"}));
  set.add(Cmd<M::Episodes>("episodes", "Episodes in the local ledger")
              .opt("space", &M::Episodes::space)
              .opt("json", &M::Episodes::json));
  set.add(Cmd<M::Graph>("graph", "Episodes as stored in the graph, with a duplicate check")
              .opt("space", &M::Graph::space, {.def = "team"}));
  set.add(
      Cmd<M::Sync>("sync", "Write-back, graph ingestion and team sync, now (what the hooks start in the background)")
          .opt("phase", &M::Sync::phase,
               {.help = "start = pull + push queued; end = push + snapshot when due", .def = "start"}));
  set.add(Cmd<M::Snapshot>("snapshot", "Write a full team snapshot now"));
  set.add(Cmd<M::Writeback>("writeback", "Summarise a finished Claude session into private episodes")
              .pos("session_id", &M::Writeback::session_id)
              .opt("transcript", &M::Writeback::transcript)
              .opt("cwd", &M::Writeback::cwd));
  set.add(Cmd<M::SummariseTurn>("summarise-turn",
                                "Summarise a session's work since the last summary (what the Stop hook starts)")
              .hidden()
              .opt("session", &M::SummariseTurn::session)
              .opt("transcript", &M::SummariseTurn::transcript)
              .opt("cwd", &M::SummariseTurn::cwd));
  set.add(Cmd<M::Hook>("hook", "Claude Code / Antigravity hook entry point (reads the hook JSON on stdin)")
              .hidden()
              .pos("event", &M::Hook::event)
              .opt("plain", &M::Hook::plain,
                   {.help = "Print context as plain text (Kiro adds a hook's output to the context as it is) instead "
                            "of Claude Code's JSON"})
              .opt("antigravity", &M::Hook::antigravity,
                   {.help = "Read Antigravity's camelCase hook payload and reply in its format"}));
  set.add(Cmd<M::Worker>("worker", "The background job started by the hooks").hidden().opt("phase", &M::Worker::phase));
  set.add(Cmd<M::ClaudeConfig>(
      "claude-config", "Write the Claude Code config for agent sessions; print the `claude` arguments as JSON"));
  set.add(Cmd<M::Service>("service",
                          "The memory service that answers the hooks with the models loaded (the hooks start it)")
              .hidden()
              .opt("idle-seconds", &M::Service::idle_seconds,
                   {.help = "End after this many seconds without a request", .def = "300"}));
  return set;
}

}  // namespace tr_cli
