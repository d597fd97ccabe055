#include "tr_team/lib/teams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/regular_file.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_core/home.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_sync/device_key.hpp"

namespace tr_team {

namespace fs = std::filesystem;

namespace {

bool hex_run(std::string_view s, std::size_t from, std::size_t count) {
  if (from + count > s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                     s.begin() + static_cast<std::ptrdiff_t>(from + count),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool hyphenated_uuid(std::string_view s) {
  return s.size() == 36 && hex_run(s, 0, 8) && s[8] == '-' && hex_run(s, 9, 4) && s[13] == '-' && hex_run(s, 14, 4) &&
         s[18] == '-' && hex_run(s, 19, 4) && s[23] == '-' && hex_run(s, 24, 12);
}

[[noreturn]] void throw_os(int err) { throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(err)); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_folder(const fs::path& dir) {
  tr_core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw_os(errno);
}

tr_core::platform::FileLock take_team_lock(const fs::path& lock_path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (auto lock = tr_core::platform::try_lock_file(lock_path)) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= deadline) throw tr_core::Error("the team is busy; try again");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A team file holds the log, addresses, keys and project hashes: far less than this.
constexpr std::size_t kMaxTeamFile = std::size_t{64} << 20;
constexpr std::size_t kMaxSeenFile = std::size_t{16} << 20;

// The 32 hexadecimal digits of a team id in any of its forms, lower-cased.
std::string uuid_digits(std::string_view id) {
  if (id.size() == 45) id.remove_prefix(9);
  std::string out;
  for (const char c : id)
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) out += static_cast<char>(std::tolower(c));
  return out;
}

// What no genuine team file of this id can be: another team's, or one whose create entry
// does not verify. A copy may lack the create entry while it waits for it.
std::optional<std::string> not_this_team(std::string_view id, const log::Log& log) {
  if (!is_team_id(log.team) || uuid_digits(log.team) != uuid_digits(id))
    return fmt::format("it holds the team {}", log.team);
  const auto create =
      std::find_if(log.entries.rbegin(), log.entries.rend(), [&](const log::Entry& e) { return e.id == log.team; });
  if (create == log.entries.rend()) return std::nullopt;
  if (!std::holds_alternative<log::op::Create>(create->op) || create->team != log.team || !create->after.empty() ||
      !create->verify())
    return "its create entry does not verify";
  return std::nullopt;
}

// The ids of the entries this device saved last, one a line; none when it never saved one here.
std::optional<std::vector<std::string>> read_seen(const fs::path& p) {
  std::string text;
  try {
    text = tr_core::read_regular_file(p, kMaxSeenFile);
  } catch (const tr_core::Error&) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const std::string_view line : tr_core::text::split_lines(text))
    if (!line.empty()) ids.emplace_back(line);
  return ids;
}

void write_synced(const fs::path& tmp, const fs::path& target, std::string_view text) {
  {
    tr_core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw_os(errno);
    try {
      write_all(fd.get(), text);
      if (::fsync(fd.get()) != 0) throw_os(errno);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_os(err);
  }
}

}  // namespace

bool is_team_id(std::string_view id) {
  if (hyphenated_uuid(id)) return true;
  if (id.size() == 32) return hex_run(id, 0, 32);
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return hyphenated_uuid(id.substr(1, 36));
  if (id.size() == 45 && tr_core::text::ascii_lower(id.substr(0, 9)) == "urn:uuid:")
    return hyphenated_uuid(id.substr(9));
  return false;
}

std::string view_json(const TeamView& view) {
  tr_core::json::Writer w;
  w.begin_object().field("id", view.id).field("name", view.name).key("role");
  if (view.role)
    w.value(log::role_name(*view.role));
  else
    w.null();
  w.key("members").begin_array();
  for (const auto& m : view.members)
    w.begin_object()
        .field("id", m.id)
        .field("name", m.name)
        .field("role", log::role_name(m.role))
        .field("this_device", m.this_device)
        .field("joined_at", m.joined_at)
        .field("last_sync_at", m.last_sync_at)
        .field("last_error", m.last_error)
        .end_object();
  w.end_array().key("backup");
  if (view.backup)
    TR_JSON_FIELDS(w.begin_object(), *view.backup, dir, last_at, last_error).end_object();
  else
    w.null();
  w.end_object();
  return w.take();
}

Teams Teams::open(const tr_core::Home& home, const fs::path& ledger) {
  Teams teams(home, tr_sync::device_key(home.dir));
  teams.dir_ = home.file(tr_core::Location::teams);
  std::error_code ec;
  fs::create_directories(teams.dir_, ec);
  if (ec)
    throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("cannot create {}", teams.dir_.string()),
                         {ec.message()});
  fs::permissions(teams.dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec)
    throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("cannot protect {}", teams.dir_.string()),
                         {ec.message()});
  teams.ledger_ = ledger;
  teams.library_home_ = home.library_dir;
  teams.id_ = log::member_id(teams.key_);
  return teams;
}

fs::path Teams::path(std::string_view id) const {
  if (!is_team_id(id)) throw tr_core::Error("not a team id");
  return dir_ / fmt::format("{}.json", id);
}

fs::path Teams::seen_path(std::string_view id) const {
  path(id);
  return dir_ / fmt::format("{}.seen", id);
}

TeamFile Teams::load(std::string_view id) const {
  const fs::path p = path(id);
  // Read before the team file: a save renames the team file first, so these ids are never
  // newer than the file read after them.
  const std::optional<std::vector<std::string>> seen = read_seen(seen_path(id));
  std::string text;
  try {
    text = tr_core::read_regular_file(p, kMaxTeamFile);
  } catch (const tr_core::Error& e) {
    throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("no team {} on this device", id), {e.chain()});
  }
  TeamFile file;
  try {
    file = forms::read_team_file(text);
  } catch (const tr_core::Error& e) {
    throw tr_core::Error(tr_core::Error::Kind::invalid, fmt::format("{} is damaged", p.string()), {e.message()});
  }
  if (auto wrong = not_this_team(id, file.log))
    throw tr_core::Error(tr_core::Error::Kind::invalid, fmt::format("{} is damaged", p.string()), {*wrong});
  if (seen) {
    std::set<std::string_view> held;
    for (const auto& e : file.log.entries) held.insert(e.id);
    // Entries are only ever added: a copy without one this device saved is an older one put back.
    if (std::any_of(seen->begin(), seen->end(), [&](const std::string& h) { return !held.contains(h); }))
      throw tr_core::Error(tr_core::Error::Kind::invalid,
                           fmt::format("{} is older than the copy this device saved last", p.string()),
                           {"it lacks entries of the team's log this device had"});
  }
  return file;
}

void Teams::write_file(std::string_view id, const TeamFile& file) const {
  const std::string uuid = log::new_uuid();
  write_synced(dir_ / fmt::format("{}.json.{}.tmp", id, uuid), path(id), forms::team_file_text(file));
  std::string ids;
  for (const auto& e : file.log.entries) ids += e.id + "\n";
  write_synced(dir_ / fmt::format("{}.seen.{}.tmp", id, uuid), seen_path(id), ids);
  sync_folder(dir_);
}

void Teams::locked(std::string_view id, const std::function<void(TeamFile&)>& change) const {
  locked_maybe(id, [&](TeamFile& file) {
    change(file);
    return true;
  });
}

void Teams::locked_maybe(std::string_view id, const std::function<bool(TeamFile&)>& change) const {
  path(id);
  const tr_core::platform::FileLock lock = take_team_lock(dir_ / fmt::format("{}.lock", id));
  TeamFile file = load(id);
  if (change(file)) write_file(id, file);
}

bool Teams::save_new(std::string_view id, const TeamFile& file) const {
  const fs::path p = path(id);
  const tr_core::platform::FileLock lock = take_team_lock(dir_ / fmt::format("{}.lock", id));
  std::error_code ec;
  if (fs::exists(p, ec)) return false;
  write_file(id, file);
  return true;
}

TeamView Teams::view_of(std::string_view id, const TeamFile& file) const {
  const log::State state = file.log.state();
  TeamView v;
  v.id = std::string(id);
  v.name = state.name;
  if (const log::Member* me = state.current(id_)) v.role = me->role;
  for (const auto& m : state.members) {
    if (m.left_at) continue;
    MemberView mv{m.id, m.name, m.role, m.id == id_, m.joined_at, std::nullopt, std::nullopt};
    if (auto it = file.peers.find(m.id); it != file.peers.end()) {
      mv.last_sync_at = it->second.last_sync_at;
      mv.last_error = it->second.last_error;
    }
    v.members.push_back(std::move(mv));
  }
  if (file.backup) v.backup = BackupView{file.backup->dir, file.backup->last_at, file.backup->last_error};
  return v;
}

TeamView Teams::view(std::string_view id) const { return view_of(id, load(id)); }

std::vector<std::string> Teams::team_ids() const {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("cannot read {}", dir_.string()), {ec.message()});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || !name.ends_with(".json") || !tr_core::text::valid_utf8(name)) continue;
    const std::string_view id = std::string_view(name).substr(0, name.size() - 5);
    if (is_team_id(id)) ids.emplace_back(id);
  }
  if (ec) throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("cannot read {}", dir_.string()), {ec.message()});
  return ids;
}

std::vector<TeamView> Teams::list() const {
  std::vector<TeamView> views;
  for (const auto& id : team_ids()) views.push_back(view(id));
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < views.size(); ++i) keys.emplace_back(tr_core::unicode::lower(views[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TeamView> out;
  out.reserve(views.size());
  for (const auto& k : keys) out.push_back(std::move(views[k.second]));
  return out;
}

bool Teams::knows(std::string_view member) const {
  std::vector<std::string> ids;
  try {
    ids = team_ids();
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& id : ids) {
    std::error_code ec;
    const fs::path p = path(id);
    const auto time = fs::last_write_time(p, ec);
    const auto size = ec ? 0 : fs::file_size(p, ec);
    if (ec) continue;
    {
      std::lock_guard hold(known_->mutex);
      auto it = known_->files.find(id);
      if (it != known_->files.end() && std::get<0>(it->second) == time && std::get<1>(it->second) == size) {
        if (std::get<2>(it->second).contains(std::string(member))) return true;
        continue;
      }
    }
    std::set<std::string> listed;
    try {
      for (const auto& m : load(id).log.state().members) listed.insert(m.id);
    } catch (const std::exception&) {
      // A damaged or unreadable file vouches for no one.
    }
    const bool found = listed.contains(std::string(member));
    std::lock_guard hold(known_->mutex);
    known_->files.insert_or_assign(id, std::make_tuple(time, size, std::move(listed)));
    if (found) return true;
  }
  return false;
}

void Teams::forget(std::string_view id) const {
  const fs::path p = path(id);
  const tr_core::platform::FileLock lock = take_team_lock(dir_ / fmt::format("{}.lock", id));
  if (view(id).role) throw tr_core::Error("leave the team before removing it from this device");
  if (::unlink(p.c_str()) != 0) throw_os(errno);
  if (::unlink(seen_path(id).c_str()) != 0 && errno != ENOENT) throw_os(errno);
  sync_folder(dir_);
}

TeamView Teams::create(std::string_view name, std::string_view member_name) const {
  if (tr_core::text::trim_unicode(name).empty()) throw tr_core::Error("a team needs a name");
  if (tr_core::text::trim_unicode(member_name).empty()) throw tr_core::Error("say what your teammates should call you");
  TeamFile file;
  file.log = log::Log::create(key_, name, member_name);
  file.keys.emplace(log::new_uuid(), backup::BackupKey::generate({}, 0));
  const std::string id = file.log.team;
  if (!save_new(id, file)) throw tr_core::Error(fmt::format("a team {} is already on this device", id));
  tr_core::telemetry::record(home_, tr_core::telemetry::Event::team_created());
  return view(id);
}

Link Teams::invite(std::string_view id, log::Role role, const tr_net::EndpointAddr& own_address) const {
  const TeamFile file = load(id);
  const log::State state = file.log.state();
  if (!state.is_admin(id_)) throw tr_core::Error(fmt::format("only an admin can invite people to {}", state.name));
  const std::string expires = tr_core::time::format_whole_seconds(tr_core::time::now() + std::chrono::seconds(604800));
  Link link;
  link.team = std::string(id);
  link.name = state.name;
  link.grant = log::Grant::make(key_, std::string(id), role, expires);
  link.addrs.push_back(own_address);
  for (const auto& [member, addr] : file.addrs) {
    if (link.addrs.size() == 4) break;
    if (member != id_ && state.current(member) != nullptr) link.addrs.push_back(addr);
  }
  return link;
}

TeamView Teams::append_op(std::string_view id, log::Op op) const {
  locked(id, [&](TeamFile& file) { file.log.append(key_, op); });
  return view(id);
}

TeamView Teams::leave(std::string_view id) const { return append_op(id, log::op::Leave{}); }

TeamView Teams::remove(std::string_view id, std::string_view member) const {
  if (member == id_) throw tr_core::Error("to take yourself out of the team, leave it");
  return append_op(id, log::op::Remove{std::string(member)});
}

TeamView Teams::rename(std::string_view id, std::string_view name) const {
  return append_op(id, log::op::Rename{std::string(name)});
}

TeamView Teams::set_role(std::string_view id, std::string_view member, log::Role role) const {
  return append_op(id, log::op::SetRole{std::string(member), role});
}

std::optional<std::string> Teams::team_for_learning(const std::optional<std::string>& team) const {
  return choose_team(list(), team);
}

std::optional<std::string> choose_team(const std::vector<TeamView>& teams, const std::optional<std::string>& team) {
  std::vector<const TeamView*> current;
  for (const auto& t : teams)
    if (t.role) current.push_back(&t);
  const std::string_view wanted = team ? tr_core::text::trim_unicode(*team) : std::string_view();
  if (!wanted.empty()) {
    const std::string lower = tr_core::text::ascii_lower(wanted);
    for (const auto* t : current)
      if (t->id == wanted || tr_core::text::ascii_lower(t->name) == lower) return t->id;
    throw tr_core::Error(fmt::format("you're not in a team called {}", wanted));
  }
  if (current.empty()) return std::nullopt;
  if (current.size() == 1) return current.front()->id;
  std::vector<std::string_view> names;
  for (const auto* t : current) names.push_back(t->name);
  throw tr_core::Error(fmt::format("you're in several teams ({}); say which one with `team`", fmt::join(names, ", ")));
}

}  // namespace tr_team
