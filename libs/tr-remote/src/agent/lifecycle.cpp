// What a task does with its chat session: submit, continue, close and the status read from the session.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>
#include <variant>

#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_remote/agent.hpp"

namespace tr_remote::agent {

namespace fs = std::filesystem;
namespace json = tr_core::json;
namespace chat = tr_session::chat;
using tr_session::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTerminalMode =
    "this computer runs Claude in Terminal mode; switch Tallowreach to Chat mode to take tasks from agents";

std::string trimmed(std::string_view s) { return std::string(tr_core::text::trim_unicode(s)); }

std::optional<tr_session::SessionView> find_session(const std::vector<tr_session::SessionView>& open,
                                                    std::string_view id) {
  const auto it = std::find_if(open.begin(), open.end(), [&](const auto& s) { return s.id == id; });
  if (it == open.end()) return std::nullopt;
  return *it;
}

void require_chat_mode(const tr_session::Manager& manager) {
  if (manager.settings().mode != tr_session::Mode::chat) throw tr_core::Error(std::string(kTerminalMode));
}

std::string now_text() { return tr_core::time::format_record(tr_core::time::now()); }

}  // namespace

std::string prompt_of(const json::Value& args) {
  std::string prompt = trimmed(text(args, "prompt"));
  std::string context;
  if (args.is_object()) {
    const auto it = args.find("context");
    if (it != args.end() && it->is_string()) context = trimmed(it->get<std::string>());
  }
  if (prompt.empty()) tr_core::fail("`title` and `prompt` must not be empty");
  if (prompt.size() + context.size() > kPromptBytes) {
    tr_core::fail("`prompt` and `context` are too long (at most {} KB together)", kPromptBytes / 1024);
  }
  if (context.empty()) return prompt;
  return fmt::format("{}\n\n<context>\n{}\n</context>", prompt, context);
}

json::Value status_view(const Task& task, std::string_view status) {
  json::Value out = json::Value::object();
  out["task"] = task.id;
  out["title"] = task.title;
  out["created_at"] = task.created_at;
  out["status"] = status;
  if (task.continues) out["continues"] = *task.continues;
  return out;
}

std::uint64_t AgentServer::user_turns(std::string_view session) const {
  try {
    const auto log = manager_.chat_log(session);
    return static_cast<std::uint64_t>(std::count_if(
        log.begin(), log.end(), [](const chat::ChatItem& item) { return std::holds_alternative<chat::User>(item); }));
  } catch (const std::exception&) {
    return 0;
  }
}

json::Value AgentServer::status(const Task& task) const { return session_status(task, manager_.list()); }

json::Value AgentServer::session_status(const Task& task, const std::vector<tr_session::SessionView>& open) const {
  const auto session = find_session(open, task.session);
  if (!session) return status_view(task, "closed");
  std::vector<chat::ChatItem> log;
  try {
    log = manager_.chat_log(task.session);
  } catch (const std::exception&) {
    // A log that cannot be read counts as empty.
  }
  std::optional<std::string> status;
  std::optional<std::string> result;
  std::vector<std::string> pieces;
  const auto reply = [&] { return fmt::format("{}", fmt::join(pieces, "\n\n")); };
  bool found = false;
  std::uint64_t users = 0;
  for (const auto& item : log) {
    if (!found) {
      if (std::holds_alternative<chat::User>(item) && users++ == task.turn) found = true;
      continue;
    }
    if (std::holds_alternative<chat::User>(item)) {
      status = "done";
      result = reply();
      break;
    }
    if (const auto* done = std::get_if<chat::Done>(&item)) {
      status = done->is_error ? "failed" : "done";
      const std::string text = reply();
      result = text.empty() ? done->result.value_or("") : text;
      break;
    }
    if (const auto* piece = std::get_if<chat::Text>(&item)) pieces.push_back(trimmed(piece->text));
  }
  if (!status) {
    switch (session->status) {
      case Status::stopped:
      case Status::ready:
        status = found ? "done" : "running";
        if (found) result = reply();
        break;
      case Status::waiting:
        status = "waiting";
        break;
      case Status::exited: {
        status = "failed";
        result = "Claude stopped before finishing";
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
          const auto* notice = std::get_if<chat::Notice>(&*it);
          if (notice && !notice->text.empty()) {
            result = notice->text;
            break;
          }
        }
        break;
      }
      case Status::starting:
      case Status::busy:
        status = "running";
        break;
    }
  }
  json::Value out = status_view(task, *status);
  if (result) out["result"] = *result;
  return out;
}

json::Value AgentServer::submit(std::string_view owner, const json::Value& args) {
  const std::string title = trimmed(text(args, "title"));
  if (title.empty()) tr_core::fail("`title` and `prompt` must not be empty");
  const std::string prompt = prompt_of(args);
  require_chat_mode(manager_);

  Task task;
  task.id = random_id(24);
  task.title = first_chars(title, kTitleChars);
  const fs::path folder = work_dir() / task.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", folder.string()), {ec.message()});
  const auto session = manager_.create(tr_core::text::lossy_utf8(folder.string()));

  std::string name = "Agent";
  for (const auto& a : trust_.agents()) {
    if (a.id == owner) {
      name = a.name;
      break;
    }
  }
  try {
    manager_.rename(session.id, fmt::format("{}: {}", name, task.title));
    manager_.send(session.id, prompt);
  } catch (...) {
    try {
      manager_.close(session.id);
    } catch (const std::exception&) {
      // The step's own error is the one to report.
    }
    throw;
  }
  task.owner = std::string(owner);
  task.session = session.id;
  task.created_at = now_text();
  save_task(owner, task);
  return status(task);
}

json::Value AgentServer::follow_up(std::string_view owner, const json::Value& args) {
  const Task earlier = task(owner, trimmed(text(args, "task")));
  const std::string prompt = prompt_of(args);
  require_chat_mode(manager_);
  std::string title = earlier.title;
  if (args.is_object()) {
    const auto it = args.find("title");
    const std::string given = it != args.end() && it->is_string() ? trimmed(it->get<std::string>()) : "";
    if (!given.empty()) title = first_chars(given, kTitleChars);
  }
  if (!find_session(manager_.list(), earlier.session)) {
    try {
      (void)manager_.reopen(earlier.session);
    } catch (const std::exception&) {
      tr_core::fail("the session for task {} is gone from this computer (closed and forgotten); submit a new task",
                    earlier.id);
    }
  }
  manager_.ensure(earlier.session);
  const auto started = Clock::now();
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(limits_.poll);
    const auto session = find_session(manager_.list(), earlier.session);
    if (!session) tr_core::fail("task {}'s session did not start on this computer", earlier.id);
    if (session->status == Status::ready) break;
    if (session->status == Status::busy || session->status == Status::waiting) {
      tr_core::fail("task {}'s session is still working; wait until its task is done, then continue", earlier.id);
    }
    if (session->status == Status::exited) {
      tr_core::fail("Claude has stopped in task {}'s session; submit a new task", earlier.id);
    }
    if (Clock::now() - started >= limits_.start_wait) {
      tr_core::fail("task {}'s session did not start on this computer", earlier.id);
    }
  }
  const std::uint64_t turn = user_turns(earlier.session);
  manager_.send(earlier.session, prompt);
  Task next;
  next.id = random_id(24);
  next.owner = std::string(owner);
  next.session = earlier.session;
  next.title = title;
  next.created_at = now_text();
  next.turn = turn;
  next.continues = earlier.id;
  save_task(owner, next);
  return status(next);
}

json::Value AgentServer::close(std::string_view owner, const json::Value& args) {
  const std::string id = trimmed(text(args, "task"));
  bool force = false;
  if (args.is_object()) {
    const auto it = args.find("force");
    force = it != args.end() && it->is_boolean() && it->get<bool>();
  }
  const std::vector<Task> tasks = load();
  const auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  if (it == tasks.end()) {
    tr_core::fail("no task {} on this computer; an agent can close only tasks it submitted", id);
  }
  if (it->owner != owner) {
    tr_core::fail("task {} was not submitted by this agent; an agent can close only its own tasks", id);
  }
  const Task& task = *it;
  json::Value closed = json::Value::array();
  for (const auto& t : tasks) {
    if (t.owner == owner && t.session == task.session) closed.push_back(t.id);
  }
  json::Value out = json::Value::object();
  out["task"] = id;
  out["status"] = "closed";
  out["closed"] = closed;

  const auto session = find_session(manager_.list(), task.session);
  if (!session) {
    out["already"] = true;
    return out;
  }
  if (!tr_core::paths::lies_inside(session->cwd, work_dir())) {
    tr_core::fail("task {}'s tab is not one the agent protocol started; not closing it", id);
  }
  const Status s = session->status;
  const bool working = s == Status::starting || s == Status::busy || s == Status::waiting;
  if (working && !force) {
    tr_core::fail(
        "task {}'s session is still working on a turn; wait until it is done, or close with force to stop that turn "
        "first",
        id);
  }
  if (s == Status::busy || s == Status::waiting) {
    manager_.interrupt(task.session);
    const auto interrupted = Clock::now();
    for (;;) {
      if (Clock::now() - interrupted >= limits_.interrupt_wait) break;
      const auto now = find_session(manager_.list(), task.session);
      if (!now || (now->status != Status::busy && now->status != Status::waiting)) break;
      std::this_thread::sleep_for(limits_.poll);
    }
  }
  manager_.close(task.session);
  return out;
}

}  // namespace tr_remote::agent
