// The agent task server's state: the task file, its lock and the work folders.
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "shared.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_remote/agent.hpp"

namespace tr_remote::agent {

namespace fs = std::filesystem;
namespace json = tr_core::json;

json::Ordered to_json(const Task& task) {
  json::Ordered o = TR_JSON_MEMBERS(json::Ordered, task, id, owner, session, title, created_at, turn);
  if (task.continues) o["continues"] = *task.continues;
  return o;
}

void decode(const json::Node& node, Task& task) {
  json::Fields f(node, "Task", {"id", "owner", "session", "title", "created_at", "turn", "continues"});
  task.id = f.required<std::string>("id");
  task.owner = f.required<std::string>("owner");
  task.session = f.required<std::string>("session");
  task.title = f.required<std::string>("title");
  task.created_at = f.required<std::string>("created_at");
  task.turn = f.with_default<std::uint64_t>("turn", 0);
  task.continues = f.optional<std::string>("continues");
}

AgentServer::AgentServer(tr_session::Manager manager, tr_sync::Trust trust, fs::path dir, Limits limits)
    : manager_(std::move(manager)),
      dir_(std::move(dir)),
      trust_(std::move(trust)),
      shared_(std::make_shared<Shared>()),
      limits_(limits) {
  const fs::path work = work_dir();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", work.string()), {ec.message()});
  manager_.trust_folder(work);
}

std::vector<Task> AgentServer::load() const {
  const fs::path file = dir_ / "tasks.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return {};
    throw tr_core::Error(fmt::format("reading {}", file.string()), {tr_core::os_error(err)});
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw tr_core::Error(fmt::format("reading {}", file.string()), {tr_core::os_error(errno)});
  return json::read_text<std::vector<Task>>(text.str());
}

Task AgentServer::task(std::string_view owner, std::string_view id) const {
  for (auto& t : load()) {
    if (t.id == id && t.owner == owner) return t;
  }
  tr_core::fail("no task {}", id);
}

void AgentServer::save_task(std::string_view owner, const Task& task) const {
  std::lock_guard hold(shared_->tasks_lock);
  std::vector<Task> tasks = load();
  tasks.push_back(task);
  const auto mine = static_cast<std::size_t>(
      std::count_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.owner == owner; }));
  if (mine > kTasksPerAgent) drop_oldest(tasks, owner, mine - kTasksPerAgent);
  json::Ordered list = json::Ordered::array();
  for (const auto& t : tasks) list.push_back(to_json(t));
  const std::string text = json::write_pretty(list);

  const fs::path file = dir_ / "tasks.json";
  fs::path tmp = file;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw tr_core::Error(fmt::format("writing {}", tmp.string()), {tr_core::os_error(errno)});
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) throw tr_core::Error(fmt::format("renaming {} to {}", tmp.string(), file.string()), {ec.message()});
}

void drop_oldest(std::vector<Task>& tasks, std::string_view owner, std::size_t count) {
  std::size_t dropped = 0;
  std::erase_if(tasks, [&](const Task& t) {
    if (dropped == count || t.owner != owner) return false;
    ++dropped;
    return true;
  });
}

std::string text(const json::Value& args, std::string_view key) {
  if (args.is_object()) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  tr_core::fail("missing `{}`", key);
}

std::string random_id(std::size_t count) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> digit(0, 15);
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out += kHex[digit(random)];
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character begins at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
      if (chars == count) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace tr_remote::agent
