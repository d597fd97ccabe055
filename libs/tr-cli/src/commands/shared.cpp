// What the command bodies share: output, the store and router of a command,
// and the printers of tasks, plans and learning reports.
#include "commands.hpp"

#include "commands/bodies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <termios.h>
#include <unistd.h>

#include "tr_core/api/operations.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/planner.hpp"
#include "tr_core/store.hpp"
#include "tr_core/telemetry.hpp"

namespace tr_cli {

namespace model = tr_core::model;
using tr_core::store::Store;
// Every stored or outside text goes through this before it is printed.
using tr_core::text::printable;

namespace {

// `met` has three states: not judged yet gives the empty box, true the tick and false the cross.
std::string_view criterion_mark(const model::Criterion& c) {
  if (!c.met) return "☐";
  return *c.met ? "☑" : "☒";
}

// There is no default case, so a compiler can warn when a new kind is not handled. The cache
// leaves the switch and gets the text at the end, as no model was asked.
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

}  // namespace

// The flush shows the text at once and keeps it in order with what err() writes when both go to
// the same terminal. The length comes from the view, so a zero byte does not cut the text.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

namespace {
// Points to the state of the innermost open RunScope and is null outside a command. No lock guards
// the pointer itself, so scopes must not open or close while another thread is using it.
RunScope::State* running = nullptr;
}  // namespace

// Scopes nest: opening B inside A remembers A's state in outer_, and closing B makes A's current
// again. They have to close in reverse order. `running` points into this object, so it must stay
// where it is while open.
RunScope::RunScope(tr_core::Environment env) : outer_(running) {
  current_.env = std::move(env);
  running = &current_;
}

// The reference points into the open scope and must not be kept past its end. No lock is taken, as
// the constructor sets the environment before the scope becomes current.
const tr_core::Environment& environment() {
  if (running == nullptr) throw std::logic_error("no command is running");
  return running->env;
}
RunScope::~RunScope() { running = outer_; }

// Worked out on the first call and kept for the rest of the scope. The lock makes threads that ask
// at the same moment share one result.
const tr_core::UserFolders& user_folders() {
  if (running == nullptr) throw std::logic_error("no command is running");
  std::lock_guard<std::mutex> guard(running->lock);
  if (!running->user) {
    // The commands know no home without HOME; only the home folder's resolution asks the password database.
    running->user = tr_core::UserFolders::from([&env = running->env](std::string_view name) { return env.get(name); },
                                               std::filesystem::path());
  }
  return *running->user;
}

namespace {

// Usage is counted when config.toml names a service and neither its switch nor DO_NOT_TRACK stops it. A file
// that cannot be read counts nothing; a command that reads it says why.
void count_usage(const tr_core::Home& home) {
  tr_core::telemetry::count_in(home.dir);
  try {
    tr_core::telemetry::set_counting(tr_core::config::Config::load(home).telemetry.on());
  } catch (const std::exception&) {
    // Switched off expressly and not just left alone, so that counting turned on by an earlier
    // command in the same process does not go on.
    tr_core::telemetry::set_counting(false);
  }
}

}  // namespace

// Resolved once for each scope, and the usage setting is read in the same step. The lock is held
// throughout, and std::mutex is not recursive, so nothing called from here may call home() or
// user_folders() on this thread. If resolving throws, nothing is kept and the next call tries
// again.
const tr_core::Home& home() {
  if (running == nullptr) throw std::logic_error("no command is running");
  std::lock_guard<std::mutex> guard(running->lock);
  if (!running->home) {
    running->home = tr_core::Home::resolve(running->env);
    count_usage(*running->home);
  }
  return *running->home;
}

Store open_store() { return open_store(home()); }

tr_core::llm::Router router() { return router(home()); }

// Gives `0 tasks`, `1 task` and `2 tasks`; it suits only nouns whose plural just adds an s.
std::string counted(std::uint64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// On a terminal this returns one line without its line feed. Piped input is returned whole, with
// its line feeds and without a prompt, so trimming is left to the caller.
std::string read_secret(std::string_view prompt) {
  if (!::isatty(STDIN_FILENO)) {
    std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) throw tr_core::Error("reading standard input");
    return all;
  }
  err(prompt);
  termios old{};
  // True only while the echo is really off. The old settings are written back in that case alone,
  // so a failed tcgetattr does not put a zeroed termios on the terminal.
  bool quiet = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (quiet) {
    termios silent = old;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH throws away what was typed but not yet read, so keys pressed before the prompt do
    // not become part of the secret.
    quiet = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
  }
  std::string line;
  std::getline(std::cin, line);
  // Noted now and thrown below, so that the echo is back on before an error leaves the function.
  bool bad = std::cin.bad();
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // The user's Enter was not echoed, so the cursor is moved to the next line here.
  err("\n");
  if (bad) throw tr_core::Error("reading the key from the terminal");
  return line;
}

// A carriage return is dropped only in front of a line feed: "a\r\nb" gives "a", while "a\r" alone
// is returned unchanged.
std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Splits at the first comma after a leading "when", in upper or lower case: "When tests fail, read
// the log, then fix" gives "tests fail" and "read the log, then fix". Without that form, or with
// one side blank, the whole trimmed rule serves as both trigger and guidance.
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

// Splits at the first colon, so a value may contain more of them: "site:example.com:8080" gives
// the value "example.com:8080". Without a colon the whole text is the kind and the value is empty,
// which only the global scope accepts.
std::pair<tr_core::learn::Scope, std::string> parse_scope(std::string_view text) {
  auto colon = text.find(':');
  auto kind = tr_core::text::trim_unicode(text.substr(0, colon));
  auto value =
      colon == std::string_view::npos ? std::string_view{} : tr_core::text::trim_unicode(text.substr(colon + 1));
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

// Cancelled leaves the switch for the last line; without a default case a compiler can point out a
// status that has no mark.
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

// Failed models are told on standard error, so standard output holds the plan alone. A reused plan
// names the earlier goal and how alike it is, with 0.914 shown as 91%; otherwise the model is
// named, and learned patterns only if there were some.
void print_plan(const tr_core::planner::PlanResult& plan) {
  for (const auto& [kind, text] : plan.failures) {
    err(fmt::format("  {} model failed, escalated: {}\n", tr_core::llm::to_string(kind), printable(first_line(text))));
  }
  if (plan.reused_from) {
    out(fmt::format("Planned {} from an earlier goal like this one: \"{}\" ({}% alike), no model needed:\n",
                    counted(plan.tasks.size(), "task"), printable(*plan.reused_from),
                    std::lround(static_cast<double>(plan.similarity) * 100.0)));
  } else {
    std::size_t used = plan.pattern_ids.size();
    std::string patterns = used == 0 ? "" : ", using " + counted(used, "learned pattern");
    out(fmt::format("Planned {} with {} ({}){}:\n", counted(plan.tasks.size(), "task"), planner_name(plan.backend),
                    plan.model, patterns));
  }
  for (const auto& t : plan.tasks) {
    std::string after =
        t.depends_on.empty() ? "" : "  after " + printable(fmt::format("{}", fmt::join(t.depends_on, ", ")));
    out(fmt::format("{}{} {}  {}{}\n", indent(t), status_mark(t.status), t.id, printable(t.title), after));
  }
}

// The goal and the parent are looked up by id, so the task has to come from this same store.
// Attempts are read only when they are asked for.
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
  if (!task.depends_on.empty())
    out(fmt::format("    after: {}\n", printable(fmt::format("{}", fmt::join(task.depends_on, ", ")))));
  for (const auto& c : task.criteria) out(fmt::format("    {} {}\n", criterion_mark(c), printable(c.text)));
  if (!with_attempts) return;
  for (const auto& a : store.attempts(task.id)) {
    std::string notes = a.notes.empty() ? "" : fmt::format(" — {}", printable(a.notes));
    out(fmt::format("    {} {}{}\n", minute_utc(a.created_at), model::to_string(a.outcome), notes));
  }
}

// The line is printed from the task that the operation returned, and an error there means that
// nothing is printed.
void set_status(std::string_view id, model::TaskStatus status) {
  Store store = open_store();
  auto task = tr_core::api::set_status(store, id, status);
  out(fmt::format("{} {}  {}  [{}]\n", status_mark(task.status), task.id, printable(task.title),
                  model::to_string(task.status)));
}

// The confidence has two decimals, so 0.8 reads 0.80. A global pattern ends after its guidance;
// another scope is added in brackets, such as ` [language: cpp]`.
std::string describe(const tr_core::learn::Pattern& p) {
  std::string scope = p.scope == tr_core::learn::Scope::global
                          ? ""
                          : fmt::format(" [{}: {}]", tr_core::learn::to_string(p.scope), printable(p.scope_value));
  return fmt::format("{} ({}, {:.2f}) When {}: {}{}", p.id, tr_core::learn::to_string(p.status), p.confidence,
                     printable(p.trigger), printable(p.guidance), scope);
}

// Each branch returns a std::string, as std::visit needs one return type for all alternatives. The
// last branch takes each outcome that is neither Added nor Merged.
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

// A failed reflection is a note on standard error and not a failure: the outcomes before it are
// printed first, and the pruned count still follows when it is not zero.
void print_learning(const tr_core::learn::Learned& learned) {
  for (const auto& o : learned.outcomes) out(describe_change(o) + "\n");
  if (learned.reflect_error) {
    err(fmt::format("Reflection deferred ({}); run `tr reflect` later.\n",
                    printable(tr_core::text::error_line(*learned.reflect_error))));
  }
  if (learned.pruned != 0) {
    out(fmt::format("Pruned {}.\n", counted(learned.pruned, "stale pattern")));
  }
}

// UTC makes the text the same in any time zone, and gmtime_r fills the local `tm` instead of a
// buffer shared between threads. Seconds are cut and not rounded: 09:59:59 gives 09:59.
std::string minute_utc(model::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// A folder that cannot be read is an error, so callers do not have to test for an empty path.
std::filesystem::path current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) throw tr_core::Error(fmt::format("reading the current folder: {}", ec.message()));
  return cwd;
}

// There are two depths only: a task with a parent gets six blanks, however deep that parent itself
// lies.
std::string_view indent(const model::Task& t) { return t.parent_id ? "      " : "  "; }

}  // namespace tr_cli
