// The learning commands: feedback, learn, reflect, episodes and patterns.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/context.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/learn/reflector.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/learn/skills.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"

namespace tr_cli {

namespace model = tr_core::model;
using tr_core::store::Store;
// Every stored or outside text goes through this before it is printed.
using tr_core::text::printable;

void cmd_feedback(const Command::Feedback& f) {
  Store store = open_store();
  auto r = router();
  bool up = f.rating == Rating::up;
  auto learned = tr_core::api::feedback(store, r, f.id, up, f.notes, !f.no_reflect);
  out(fmt::format("Recorded {} for {}.\n", up ? "👍" : "👎", f.id));
  print_learning(learned);
}

void cmd_learn(const Command::Learn& l) {
  Store store = open_store();
  auto [trigger, guidance] = l.when ? std::pair{*l.when, l.rule} : split_rule(l.rule);
  auto [scope, value] = parse_scope(l.scope);
  auto outcome = tr_core::api::add_pattern(store, trigger, guidance, scope, value);
  std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, tr_core::learn::Added>) {
          out(fmt::format("Learned {}\n", describe(o.pattern)));
        } else if constexpr (std::is_same_v<T, tr_core::learn::Merged>) {
          out(fmt::format("Updated existing pattern {}\n", describe(o.pattern)));
        } else {
          out(fmt::format("Matches a pattern you rejected earlier: {}\n", describe(o.pattern)));
        }
      },
      outcome);
}

void cmd_reflect() {
  Store store = open_store();
  auto r = router();
  using Result = std::variant<std::vector<tr_core::learn::AddOutcome>, std::string>;
  std::vector<std::pair<std::int64_t, Result>> results;
  for (const auto& episode : store.unreflected_episodes()) {
    try {
      results.emplace_back(episode.id, tr_core::learn::reflector::reflect(store, r, episode));
    } catch (const std::exception& e) {
      results.emplace_back(episode.id, tr_core::Error::from(e).chain());
    }
  }
  if (results.empty()) {
    out("Nothing to reflect on.\n");
    return;
  }
  for (const auto& [id, result] : results) {
    if (const auto* error = std::get_if<std::string>(&result)) {
      out(fmt::format("episode {}: failed: {}\n", id, printable(tr_core::text::error_line(*error))));
      continue;
    }
    const auto& changes = std::get<0>(result);
    if (changes.empty()) out(fmt::format("episode {}: nothing new\n", id));
    for (const auto& change : changes) out(fmt::format("episode {}: {}\n", id, describe_change(change)));
  }
}

void cmd_episodes(const Command::Episodes& e) {
  Store store = open_store();
  auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(e.count, INT64_MAX));
  for (const auto& episode : store.episodes(limit)) {
    out(fmt::format("#{} {} {} [{}] {}\n", episode.id, minute_utc(episode.created_at),
                    tr_core::learn::to_string(episode.kind), tr_core::learn::to_string(episode.outcome),
                    episode.reflected_at ? "reflected" : "pending"));
    std::string_view rest = episode.summary;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      out(fmt::format("    {}\n", printable(line)));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
}

void patterns(const PatternAction& action) {
  namespace learn = tr_core::learn;
  Store store = open_store();
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, PatternAction::List>) {
          std::vector<learn::PatternStatus> statuses{learn::PatternStatus::pending, learn::PatternStatus::approved};
          if (a.all) statuses.push_back(learn::PatternStatus::rejected);
          auto patterns = store.patterns(statuses);
          if (patterns.empty()) {
            out("No patterns yet. They are learned as you work, or teach one with `tr learn`.\n");
          }
          for (const auto& p : patterns) out(describe(p) + "\n");
        } else if constexpr (std::is_same_v<T, PatternAction::Inbox>) {
          auto patterns = store.patterns({learn::PatternStatus::pending});
          if (patterns.empty()) out("Inbox empty.\n");
          for (const auto& p : patterns) {
            out(describe(p) + "\n");
            if (p.source_episode_ids.empty()) continue;
            std::vector<std::string> ids;
            for (auto id : p.source_episode_ids) ids.push_back(fmt::format("#{}", id));
            out(fmt::format("    from episode {}\n", fmt::join(ids, ", ")));
          }
          out("Approve, edit or reject with `tr patterns approve|edit|reject <id>`.\n");
        } else if constexpr (std::is_same_v<T, PatternAction::Edit>) {
          std::optional<std::pair<learn::Scope, std::string>> scope;
          if (a.scope) scope = parse_scope(*a.scope);
          out(fmt::format("Updated {}\n", describe(store.edit_pattern(a.id, a.when, a.then, scope))));
        } else if constexpr (std::is_same_v<T, PatternAction::Approve>) {
          out(fmt::format("Approved {}\n", describe(store.set_pattern_status(a.id, learn::PatternStatus::approved))));
        } else if constexpr (std::is_same_v<T, PatternAction::Reject>) {
          out(fmt::format("Rejected {}\n", describe(store.set_pattern_status(a.id, learn::PatternStatus::rejected))));
        } else if constexpr (std::is_same_v<T, PatternAction::Delete>) {
          store.delete_pattern(a.id);
          out(fmt::format("Deleted pattern {}.\n", a.id));
        } else if constexpr (std::is_same_v<T, PatternAction::Search>) {
          auto found = tr_core::context::detect(current_folder());
          for (const auto& [p, score] :
               tr_core::api::search_patterns(store, a.query, found, static_cast<std::size_t>(a.count))) {
            out(fmt::format("{:.2f}  {}\n", score, describe(p)));
          }
        } else {
          auto pattern = store.pattern(a.id);
          std::filesystem::path dir;
          if (a.dir) {
            dir = *a.dir;
          } else {
            auto cwd = current_folder();
            dir = tr_core::context::repo_root(cwd).value_or(cwd) / ".agents" / "skills";
          }
          auto path = learn::skills::export_skill(pattern, dir, a.force);
          out(fmt::format("Wrote {}. Review it; agents that read skills will use it.\n", printable(path.string())));
        }
      },
      action.value);
}

}  // namespace tr_cli
