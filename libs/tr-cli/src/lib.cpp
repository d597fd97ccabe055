// The command runner and the goal, task, learning, pattern, model key and
// status commands.
#include "tr_cli/lib.hpp"
#include "tr_cli/agent.hpp"
#include "tr_cli/mcp.hpp"
#include "tr_cli/serve.hpp"
#include "tr_cli/skills.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <termios.h>
#include <unistd.h>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "tr_cli/cli.hpp"
#include "tr_core/config.hpp"
#include "tr_core/context.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/home.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/learn/reflector.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/learn/skills.hpp"
#include "tr_core/llm/ollama.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/planner.hpp"
#include "tr_core/base/secrets.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/store.hpp"

namespace tr_cli {

namespace {

namespace model = tr_core::model;
using tr_core::store::Store;
// Every stored or outside text goes through this before it is printed.
using tr_core::text::printable;

std::string_view criterion_mark(const model::Criterion& c) {
  if (!c.met) return "☐";
  return *c.met ? "☑" : "☒";
}

std::string minute_utc(model::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

std::filesystem::path current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) throw tr_core::Error(fmt::format("reading the current folder: {}", ec.message()));
  return cwd;
}

std::string_view indent(const model::Task& t) { return t.parent_id ? "      " : "  "; }

std::string_view planner_name(tr_core::llm::BackendKind kind) {
  switch (kind) {
    case tr_core::llm::BackendKind::local:
      return "local model";
    case tr_core::llm::BackendKind::claude:
      return "Claude";
    case tr_core::llm::BackendKind::cache:
      break;
  }
  return "an earlier plan (no model)";
}

// ---- Command bodies ----

void cmd_add(const Command::Add& a) {
  Store store = open_store();
  auto goal = store.create_goal(a.title, a.description, tr_core::context::detect(current_folder()));
  out(fmt::format("Added goal {}  {}\n", goal.id, printable(goal.title)));
  if (!a.plan) {
    out(fmt::format("Run `tr plan {}` to break it into tasks.\n", goal.id));
    return;
  }
  err("Planning…\n");
  auto r = router();
  print_plan(tr_core::planner::plan_goal(store, r, goal.id, false));
}

void cmd_plan(const Command::Plan& p) {
  Store store = open_store();
  auto r = router();
  err("Planning…\n");
  if (!p.replace) {
    print_plan(tr_core::planner::plan_goal(store, r, p.goal_id, false));
    return;
  }
  auto [plan, learned] = tr_core::learn::plan_replaced(store, r, p.goal_id, p.reason, true);
  print_plan(plan);
  print_learning(learned);
}

void cmd_next(const Command::Next& n) {
  Store store = open_store();
  auto tasks = store.next_tasks(n.goal, static_cast<std::size_t>(n.count));
  if (n.json) {
    tr_core::json::Value list = tr_core::json::Value::array();
    for (const auto& t : tasks) list.push_back(tr_core::json::Value(t));
    out(printable(tr_core::json::write_pretty(list), tr_core::text::Escapes::json) + "\n");
    return;
  }
  if (tasks.empty()) {
    out("Nothing to do. Add a goal with `tr add \"...\" --plan`.\n");
    return;
  }
  for (const auto& t : tasks) print_task_detail(store, t, false);
}

void cmd_done(const Command::Done& d) {
  Store store = open_store();
  bool pass = d.result == ResultArg::Pass;
  // Recording the episode needs the embedder: one that cannot load fails here,
  // before the attempt is written, so that a retry does not record it twice.
  tr_core::embed::embedder();
  auto c = store.complete_task(d.id, pass ? model::Outcome::pass : model::Outcome::fail, d.notes);
  if (pass) {
    out(fmt::format("✓ {}  {}\n", c.task.id, printable(c.task.title)));
  } else {
    out(fmt::format("✗ {}  {}  (attempt {} failed; still in the queue)\n", c.task.id, printable(c.task.title),
                    c.attempts));
  }
  if (c.parent_done) {
    auto parent = store.task(*c.parent_done);
    out(fmt::format("✓ {}  {}  (all subtasks done)\n", parent.id, printable(parent.title)));
  }
  if (c.goal_done) out(fmt::format("Goal {} complete.\n", c.task.goal_id));
  auto r = router();
  print_learning(tr_core::learn::task_finished(store, r, c, d.notes, !d.no_reflect));
  auto next = store.next_tasks(std::nullopt, 1);
  if (!next.empty()) out(fmt::format("Next: {}  {}\n", next.front().id, printable(next.front().title)));
}

void cmd_list(const Command::List& l) {
  Store store = open_store();
  auto goals = store.goals(l.all);
  if (goals.empty()) {
    out("No goals yet. Add one with `tr add \"...\" --plan`.\n");
    return;
  }
  for (const auto& g : goals) {
    out(fmt::format("{}  {}  [{}]\n", g.id, printable(g.title), model::to_string(g.status)));
    for (const auto& t : store.tasks_for_goal(g.id)) {
      out(fmt::format("{}{} {}  {}\n", indent(t), status_mark(t.status), t.id, printable(t.title)));
    }
  }
}

void cmd_show(const Command::Show& s) {
  Store store = open_store();
  auto task = store.task(s.id);
  print_task_detail(store, task, true);
}

// One line from the terminal with echo off, or all of standard input when it is not a terminal.
std::string read_secret(std::string_view prompt) {
  if (!::isatty(STDIN_FILENO)) {
    std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) throw tr_core::Error("reading standard input");
    return all;
  }
  err(prompt);
  termios old{};
  bool quiet = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (quiet) {
    termios silent = old;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
  }
  std::string line;
  std::getline(std::cin, line);
  bool bad = std::cin.bad();
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  err("\n");
  if (bad) throw tr_core::Error("reading the key from the terminal");
  return line;
}

void cmd_auth(const Command::Auth& a) {
  std::visit(
      [](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, AuthAction::SetKey>) {
          constexpr std::string_view prefix = "sk-ant-";
          std::string key(tr_core::text::trim_unicode(read_secret("Anthropic API key: ")));
          if (!key.starts_with(prefix)) {
            throw tr_core::Error(fmt::format("that doesn't look like an Anthropic API key (expected {}…)", prefix));
          }
          try {
            tr_core::secrets::store_api_key(key);
          } catch (const tr_core::Error&) {
            err("hint: without a Secret Service, set ANTHROPIC_API_KEY in the environment instead\n");
            throw;
          }
          out("Saved to the OS keychain.\n");
        } else if constexpr (std::is_same_v<T, AuthAction::ClearKey>) {
          out(tr_core::secrets::delete_api_key() ? "Removed key from the OS keychain.\n"
                                                 : "No key stored in the OS keychain.\n");
        } else {
          auto key = tr_core::secrets::api_key();
          if (!key) {
            out("No key. Claude is unavailable; set one with `tr auth set-key`.\n");
          } else if (key->from_keychain) {
            out("Using key from the OS keychain.\n");
          } else {
            out("Using ANTHROPIC_API_KEY from the environment.\n");
          }
        }
      },
      a.action.value);
}

void cmd_llm() {
  auto config = tr_core::config::Config::load(home());
  const auto& llm = config.llm;
  std::string_view mode = llm.mode == tr_core::config::LlmMode::hybrid ? "Hybrid"
                          : llm.mode == tr_core::config::LlmMode::local ? "Local"
                                                                         : "Claude";
  out(fmt::format("mode: {}\n", mode));
  tr_core::llm::ollama::OllamaClient local(llm.ollama_host, llm.local_model);
  out(fmt::format("local: {} at {} — {}\n", llm.local_model, llm.ollama_host,
                  local.is_ready() ? "ready" : "not available (start Ollama and `ollama pull` the model)"));
  auto key = tr_core::secrets::api_key();
  out(fmt::format("claude: {}\n",
                  key ? fmt::format("{} / {} — key present", llm.claude_model, llm.claude_fast_model) : "no API key"));
  std::string embedder;
  try {
    embedder = tr_core::embed::embedder().description();
  } catch (const std::exception& e) {
    embedder = tr_core::Error::from(e).chain();
  }
  out(fmt::format("embedder: {}\n", embedder));
  Store store = open_store();
  std::vector<tr_core::store::LlmUsage> rows;
  try {
    rows = store.llm_usage();
  } catch (const std::exception& e) {
    throw tr_core::Error::from(e).context("reading usage");
  }
  if (rows.empty()) return;
  constexpr std::string_view row = "{:<14}{:<8}{:>7}{:>8}{:>12}{:>12}\n";
  out("\n" + fmt::format(fmt::runtime(row), "purpose", "backend", "calls", "ok", "in tokens", "out tokens"));
  for (const auto& r : rows) {
    out(fmt::format(fmt::runtime(row), r.purpose, r.backend, r.calls, r.ok, r.input_tokens, r.output_tokens));
  }
}

// ---- Feedback and learning ----

void cmd_feedback(const Command::Feedback& f) {
  Store store = open_store();
  auto r = router();
  bool up = f.rating == Rating::Up;
  auto learned = tr_core::learn::plan_feedback(store, r, f.id, up, f.notes, !f.no_reflect);
  out(fmt::format("Recorded {} for {}.\n", up ? "👍" : "👎", f.id));
  print_learning(learned);
}

void cmd_learn(const Command::Learn& l) {
  Store store = open_store();
  auto [trigger, guidance] = l.when ? std::pair{*l.when, l.rule} : split_rule(l.rule);
  auto [scope, value] = parse_scope(l.scope);
  auto outcome = tr_core::learn::learn_rule(store, trigger, guidance, scope, value);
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
      out(fmt::format("episode {}: failed: {}\n", id, printable(first_line(*error))));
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

}  // namespace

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
          learn::MatchContext context{.text = a.query, .repo = found.repo, .languages = found.languages};
          for (const auto& [p, score] : store.search_patterns(a.query, context, static_cast<std::size_t>(a.count))) {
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

namespace {

[[noreturn]] void not_built(const Cli& cli) {
  throw tr_core::Error(fmt::format("`tr {}` is not part of this build yet", cli.command.name()));
}

// The home of the command run() is running, resolved on first use.
struct RunningHome {
  std::mutex lock;
  std::optional<tr_core::Home> home;
};
RunningHome* running_home = nullptr;

// Makes a fresh RunningHome current for its scope.
class RunScope {
 public:
  RunScope() : outer_(running_home) { running_home = &current_; }
  ~RunScope() { running_home = outer_; }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunningHome current_;
  RunningHome* outer_;
};

}  // namespace

// ---- Shared helpers ----

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

const tr_core::Home& home() {
  if (running_home == nullptr) throw std::logic_error("no command is running");
  std::lock_guard<std::mutex> guard(running_home->lock);
  if (!running_home->home) running_home->home = tr_core::Home::resolve();
  return *running_home->home;
}

Store open_store(const tr_core::Home& home) { return Store::open_default(home); }
Store open_store() { return open_store(home()); }

tr_core::llm::Router router(const tr_core::Home& home) {
  auto config = tr_core::config::Config::load(home);
  return tr_core::llm::Router::from_config(config.llm);
}
tr_core::llm::Router router() { return router(home()); }

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::pair<std::string, std::string> split_rule(std::string_view rule) {
  auto trimmed = tr_core::text::trim_unicode(rule);
  constexpr std::string_view when = "when ";
  if (trimmed.size() > when.size() && tr_core::text::ascii_lower(trimmed.substr(0, when.size())) == when) {
    auto rest = trimmed.substr(when.size());
    auto comma = rest.find(',');
    if (comma != std::string_view::npos) {
      auto trigger = tr_core::text::trim_unicode(rest.substr(0, comma));
      auto guidance = tr_core::text::trim_unicode(rest.substr(comma + 1));
      if (!trigger.empty() && !guidance.empty()) return {std::string(trigger), std::string(guidance)};
    }
  }
  return {std::string(trimmed), std::string(trimmed)};
}

std::pair<tr_core::learn::Scope, std::string> parse_scope(std::string_view text) {
  auto colon = text.find(':');
  auto kind = tr_core::text::trim_unicode(text.substr(0, colon));
  auto value = colon == std::string_view::npos ? std::string_view{} : tr_core::text::trim_unicode(text.substr(colon + 1));
  tr_core::learn::Scope scope;
  try {
    scope = tr_core::learn::parse_scope(kind);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("scope must be global, repo:<name>, language:<name> or site:<domain>", e);
  }
  if (scope != tr_core::learn::Scope::global && value.empty()) {
    auto word = tr_core::learn::to_string(scope);
    throw tr_core::Error(fmt::format("scope {} needs a value, e.g. {}:example", word, word));
  }
  return {scope, std::string(value)};
}

std::string_view status_mark(model::TaskStatus status) {
  switch (status) {
    case model::TaskStatus::todo:
      return "○";
    case model::TaskStatus::in_progress:
      return "◐";
    case model::TaskStatus::blocked:
      return "⊘";
    case model::TaskStatus::done:
      return "●";
    case model::TaskStatus::cancelled:
      break;
  }
  return "✕";
}

void print_plan(const tr_core::planner::PlanResult& plan) {
  for (const auto& [kind, text] : plan.failures) {
    err(fmt::format("  {} model failed, escalated: {}\n", tr_core::llm::to_string(kind), printable(first_line(text))));
  }
  if (plan.reused_from) {
    out(fmt::format("Planned {} tasks from an earlier goal like this one: \"{}\" ({}% alike), no model needed:\n",
                    plan.tasks.size(), printable(*plan.reused_from),
                    std::lround(static_cast<double>(plan.similarity) * 100.0)));
  } else {
    std::size_t used = plan.pattern_ids.size();
    std::string patterns = used == 0 ? "" : fmt::format(", using {} learned pattern{}", used, used == 1 ? "" : "s");
    out(fmt::format("Planned {} tasks with {} ({}){}:\n", plan.tasks.size(), planner_name(plan.backend), plan.model,
                    patterns));
  }
  for (const auto& t : plan.tasks) {
    std::string after = t.depends_on.empty() ? "" : "  after " + printable(fmt::format("{}", fmt::join(t.depends_on, ", ")));
    out(fmt::format("{}{} {}  {}{}\n", indent(t), status_mark(t.status), t.id, printable(t.title), after));
  }
}

void print_task_detail(Store& store, const model::Task& task, bool with_attempts) {
  auto goal = store.goal(task.goal_id);
  out(fmt::format("{} {}  {}\n", status_mark(task.status), task.id, printable(task.title)));
  out(fmt::format("    goal: {} ({})\n", printable(goal.title), goal.id));
  if (task.parent_id) {
    auto parent = store.task(*task.parent_id);
    out(fmt::format("    part of: {}  {}\n", parent.id, printable(parent.title)));
  }
  if (!task.description.empty()) out(fmt::format("    {}\n", printable(task.description)));
  if (task.estimate_minutes) out(fmt::format("    estimate: {} min\n", *task.estimate_minutes));
  if (!task.depends_on.empty()) out(fmt::format("    after: {}\n", printable(fmt::format("{}", fmt::join(task.depends_on, ", ")))));
  for (const auto& c : task.criteria) out(fmt::format("    {} {}\n", criterion_mark(c), printable(c.text)));
  if (!with_attempts) return;
  for (const auto& a : store.attempts(task.id)) {
    std::string notes = a.notes.empty() ? "" : fmt::format(" — {}", printable(a.notes));
    out(fmt::format("    {} {}{}\n", minute_utc(a.created_at), model::to_string(a.outcome), notes));
  }
}

void set_status(std::string_view id, model::TaskStatus status) {
  Store store = open_store();
  auto task = store.set_task_status(id, status);
  out(fmt::format("{} {}  {}  [{}]\n", status_mark(task.status), task.id, printable(task.title),
                  model::to_string(task.status)));
}

std::string describe(const tr_core::learn::Pattern& p) {
  std::string scope = p.scope == tr_core::learn::Scope::global
                          ? ""
                          : fmt::format(" [{}: {}]", tr_core::learn::to_string(p.scope), printable(p.scope_value));
  return fmt::format("{} ({}, {:.2f}) When {}: {}{}", p.id, tr_core::learn::to_string(p.status), p.confidence,
                     printable(p.trigger), printable(p.guidance), scope);
}

std::string describe_change(const tr_core::learn::AddOutcome& outcome) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, tr_core::learn::Added>) {
          return "Learned (review with `tr patterns inbox`): " + describe(o.pattern);
        } else if constexpr (std::is_same_v<T, tr_core::learn::Merged>) {
          return "Reinforced: " + describe(o.pattern);
        } else {
          return "Skipped (you rejected this before): " + describe(o.pattern);
        }
      },
      outcome);
}

void print_learning(const tr_core::learn::Learned& learned) {
  for (const auto& o : learned.outcomes) out(describe_change(o) + "\n");
  if (learned.reflect_error) {
    err(fmt::format("Reflection deferred ({}); run `tr reflect` later.\n",
                    printable(first_line(*learned.reflect_error))));
  }
  if (learned.pruned != 0) {
    out(fmt::format("Pruned {} stale pattern{}.\n", learned.pruned, learned.pruned == 1 ? "" : "s"));
  }
}

// ---- The runner ----

void run(const Cli& cli) {
  RunScope scope;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::Add>) {
          cmd_add(c);
        } else if constexpr (std::is_same_v<T, Command::Plan>) {
          cmd_plan(c);
        } else if constexpr (std::is_same_v<T, Command::Next>) {
          cmd_next(c);
        } else if constexpr (std::is_same_v<T, Command::Done>) {
          cmd_done(c);
        } else if constexpr (std::is_same_v<T, Command::Start>) {
          set_status(c.id, model::TaskStatus::in_progress);
        } else if constexpr (std::is_same_v<T, Command::Block>) {
          set_status(c.id, model::TaskStatus::blocked);
        } else if constexpr (std::is_same_v<T, Command::Unblock>) {
          set_status(c.id, model::TaskStatus::todo);
        } else if constexpr (std::is_same_v<T, Command::Cancel>) {
          set_status(c.id, model::TaskStatus::cancelled);
        } else if constexpr (std::is_same_v<T, Command::List>) {
          cmd_list(c);
        } else if constexpr (std::is_same_v<T, Command::Show>) {
          cmd_show(c);
        } else if constexpr (std::is_same_v<T, Command::Auth>) {
          cmd_auth(c);
        } else if constexpr (std::is_same_v<T, Command::Llm>) {
          cmd_llm();
        } else if constexpr (std::is_same_v<T, Command::Mcp>) {
          mcp::serve(home());
        } else if constexpr (std::is_same_v<T, Command::Serve>) {
          serve::run(home(), serve::ServeOptions{.port = c.port, .static_dir = c.static_dir, .no_sync = c.no_sync});
        } else if constexpr (std::is_same_v<T, Command::Feedback>) {
          cmd_feedback(c);
        } else if constexpr (std::is_same_v<T, Command::Learn>) {
          cmd_learn(c);
        } else if constexpr (std::is_same_v<T, Command::Patterns>) {
          patterns(c.action);
        } else if constexpr (std::is_same_v<T, Command::Reflect>) {
          cmd_reflect();
        } else if constexpr (std::is_same_v<T, Command::Episodes>) {
          cmd_episodes(c);
        } else if constexpr (std::is_same_v<T, Command::Agent>) {
          agent::run(c.action);
        } else if constexpr (std::is_same_v<T, Command::Skills>) {
          skills::run(c.action);
        } else {
          not_built(cli);
        }
      },
      cli.command.value);
}

}  // namespace tr_cli
