// Writing a team's backups and restoring a team from one.
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/merge.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_team/backup/services.hpp"
#include "tr_team/lib/forms.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

namespace fs = std::filesystem;
namespace json = tr_core::json;

namespace {

constexpr std::size_t kKeptBackups = 5;

[[noreturn]] void backup_os_error(int err) { throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(err)); }

struct Snapshot {
  std::string team;
  std::string name;
  std::vector<log::Entry> entries;
  std::vector<tr_memory::Episode> episodes;
};

std::string snapshot_json(const Snapshot& s) {
  json::Writer w;
  w.begin_object().field("team", s.team).field("name", s.name).key("entries").begin_array();
  for (const auto& e : s.entries) forms::write(w, e);
  w.end_array().key("episodes").begin_array();
  for (const auto& e : s.episodes) w.value(json::Ordered::parse(e.to_json()));
  w.end_array().end_object();
  return w.take();
}

void decode(const json::Node& n, Snapshot& out) {
  json::Fields f(n, "Snapshot", {"team", "name", "entries", "episodes"});
  out.team = f.required<std::string>("team");
  out.name = f.required<std::string>("name");
  out.entries = f.required<std::vector<log::Entry>>("entries");
  decode_episodes(f.node("episodes"), out.episodes);
}

struct Header {
  std::string team;
  std::string key;
  std::string nonce;
};

void decode(const json::Node& n, Header& out) {
  json::Fields f(n, "Header", {"team", "key", "nonce"});
  out.team = f.required<std::string>("team");
  out.key = f.required<std::string>("key");
  out.nonce = f.required<std::string>("nonce");
}

std::string read_backup_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) backup_os_error(errno);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes under a fresh name in the folder: "{time}-{device}.trbackup", never over
// another file.
fs::path write_backup_file(const fs::path& dir, std::string_view device, std::string_view bytes) {
  const fs::path tmp = dir / fmt::format(".{}.tmp", log::new_uuid());
  {
    tr_core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) backup_os_error(errno);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || ::fsync(fd.get()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        backup_os_error(err);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      backup_os_error(err);
    }
  }
  for (;;) {
    const fs::path target = dir / backup::file_name(std::chrono::system_clock::now(), device);
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      tr_core::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.get() >= 0) ::fsync(folder.get());
      return target;
    }
    if (errno != EEXIST) {
      const int err = errno;
      ::unlink(tmp.c_str());
      backup_os_error(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void prune_backups(const fs::path& dir, std::string_view device) {
  std::vector<fs::path> mine;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto ext = e.path().extension();
    if ((ext == ".trbackup" || ext == ".egbackup") && e.path().stem().string().ends_with(device.substr(0, 8)))
      mine.push_back(e.path());
  }
  std::sort(mine.begin(), mine.end(), backup::written_before);
  for (std::size_t i = 0; i + kKeptBackups < mine.size(); ++i) {
    std::error_code ec;
    fs::remove(mine[i], ec);
  }
}

}  // namespace

std::string RestoreReport::json() const {
  json::Writer w;
  w.begin_object()
      .field("team", team)
      .field("new_team", new_team)
      .field("learnings", learnings)
      .field("file", file)
      .end_object();
  return w.take();
}

void Teams::set_backup(std::string_view id, const std::optional<std::string>& folder) const {
  if (!view(id).role) throw tr_core::Error("this device is no longer in the team");
  std::optional<backup::BackupConf> conf;
  if (folder) {
    const std::optional<fs::path> user_home =
        home_.user.home.empty() ? std::nullopt : std::optional<fs::path>(home_.user.home);
    const fs::path dir = backup::expand_home(*folder, user_home);
    if (!dir.is_absolute()) throw tr_core::Error("choose a full folder path, like ~/Nextcloud/Backups");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw tr_core::Error(fmt::format("can't use {}", dir.string()), {ec.message()});
    conf = backup::BackupConf{dir.string(), std::nullopt, std::nullopt, std::nullopt};
  }
  locked(id, [&](TeamFile& file) { file.backup = conf; });
}

void Teams::ensure_backup_key(std::string_view id) const {
  locked(id, [&](TeamFile& file) {
    const log::State state = file.log.state();
    if (state.current(id_) == nullptr) return;
    std::set<std::string> former;
    for (const auto& m : state.members)
      if (m.left_at && state.current(m.id) == nullptr) former.insert(m.id);
    const auto newest = backup::newest_key(file.keys);
    if (newest && std::all_of(former.begin(), former.end(), [&](const std::string& f) {
          const auto& ex = newest->second.excludes;
          return std::find(ex.begin(), ex.end(), f) != ex.end();
        }))
      return;
    std::uint64_t generation = 0;
    for (const auto& [kid, k] : file.keys) generation = std::max(generation, k.generation + 1);
    file.keys.emplace(log::new_uuid(), backup::BackupKey::generate({former.begin(), former.end()}, generation));
  });
}

std::string Teams::recovery_key(std::string_view id) const {
  ensure_backup_key(id);
  const auto newest = backup::newest_key(load(id).keys);
  if (!newest) throw tr_core::Error("the team has no backup key");
  return backup::recovery_key_text(id, newest->first, newest->second);
}

std::optional<fs::path> Teams::backup(std::string_view id, bool force) const {
  ensure_backup_key(id);
  const TeamFile file = load(id);
  if (!file.backup) throw tr_core::Error("backup is off for this team");
  std::optional<fs::path> written;
  std::optional<std::string> failure;
  try {
    const log::State state = file.log.state();
    const auto newest = backup::newest_key(file.keys);
    if (!newest) throw tr_core::Error("the team has no backup key");
    const std::vector<tr_memory::Episode> learnings = prepare(id, state);
    std::vector<std::string> items;
    for (const auto& e : file.log.entries) items.push_back(e.id);
    for (const auto& l : learnings) items.push_back(l.uuid);
    std::stable_sort(items.begin(), items.end());
    items.push_back(newest->first);
    const std::string digest = backup::digest(fmt::format("{}", fmt::join(items, ",")));
    if (force || file.backup->last_digest != digest) {
      const std::string snapshot = snapshot_json(Snapshot{std::string(id), state.name, file.log.entries, learnings});
      std::array<std::uint8_t, 24> nonce{};
      randombytes_buf(nonce.data(), nonce.size());
      const std::string bytes = backup::seal_file(id, newest->first, nonce, newest->second, snapshot);
      const fs::path dir = fs::path(file.backup->dir) / "Tallowreach backups" / backup::slug(state.name, id);
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) throw tr_core::Error(fmt::format("can't use {}", dir.string()), {ec.message()});
      written = write_backup_file(dir, id_, bytes);
      prune_backups(dir, id_);
      locked(id, [&](TeamFile& f) {
        if (f.backup) f.backup->last_digest = digest;
      });
    }
  } catch (const std::exception& e) {
    failure = tr_core::Error::from(e).chain();
  }
  locked(id, [&](TeamFile& f) {
    if (!f.backup) return;
    if (failure) {
      f.backup->last_error = failure;
    } else {
      if (written) f.backup->last_at = log::now();
      f.backup->last_error.reset();
    }
  });
  if (failure) throw tr_core::Error(*failure);
  return written;
}

std::vector<std::pair<std::string, BackupResult>> Teams::backup_all() const {
  std::vector<TeamView> views;
  try {
    views = list();
  } catch (const std::exception&) {
  }
  std::vector<std::pair<std::string, BackupResult>> out;
  for (const auto& v : views) {
    if (!v.role || !v.backup) continue;
    BackupResult r;
    try {
      r.file = backup(v.id, false);
    } catch (const std::exception& e) {
      r.error = tr_core::Error::from(e).chain();
    }
    out.emplace_back(v.id, std::move(r));
  }
  return out;
}

RestoreReport Teams::restore(std::string_view file, std::string_view recovery_key, std::string_view member_name) const {
  const backup::RecoveryKey rk = backup::parse_recovery_key(recovery_key);
  const std::optional<fs::path> user_home =
      home_.user.home.empty() ? std::nullopt : std::optional<fs::path>(home_.user.home);
  const fs::path found = backup::newest_for(backup::expand_home(file, user_home), rk.team, rk.key_id);
  const std::string bytes = read_backup_file(found);
  const std::string_view b = bytes;
  const auto line_end = b.size() >= 6 ? b.find('\n', 6) : std::string_view::npos;
  if (b.size() < 6 || (b.substr(0, 6) != "TRBK1\n" && b.substr(0, 6) != "EGBK1\n") ||
      line_end == std::string_view::npos)
    throw tr_core::Error("not a Tallowreach backup");
  Header header;
  try {
    header = json::read_text<Header>(b.substr(6, line_end - 6));
  } catch (const tr_core::Error& e) {
    throw tr_core::Error("not a Tallowreach backup", {e.message()});
  }
  std::array<std::uint8_t, 25> nonce_raw{};
  std::size_t nonce_len = 0;
  const char* nonce_end = nullptr;
  if (sodium_base642bin(nonce_raw.data(), nonce_raw.size(), header.nonce.data(), header.nonce.size(), nullptr,
                        &nonce_len, &nonce_end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      nonce_end != header.nonce.data() + header.nonce.size() || nonce_len != 24)
    throw tr_core::Error("damaged backup");
  auto key = backup::decode_key(rk.key);
  const std::string_view sealed = b.substr(line_end + 1);
  const auto plain = backup::decrypt(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()),
                                     std::span<const std::uint8_t, 24>(nonce_raw.data(), 24), key,
                                     std::span(reinterpret_cast<const std::uint8_t*>(rk.team.data()), rk.team.size()));
  sodium_memzero(key.data(), key.size());
  if (!plain) throw tr_core::Error("the recovery key doesn't open this backup");
  const Snapshot snapshot =
      json::read_text<Snapshot>(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (snapshot.team != rk.team) throw tr_core::Error("the backup is for another team");
  log::Log restored{rk.team, {}};
  merge_received(restored, snapshot.entries);
  const log::State state = restored.state();

  RestoreReport report;
  report.file = found;
  std::error_code ec;
  if (is_team_id(rk.team) && fs::exists(path(rk.team), ec) && view(rk.team).role) {
    const auto merged = absorb(rk.team, snapshot.entries, {}, std::nullopt);
    report.team = rk.team;
    report.learnings = import(rk.team, merged.second, snapshot.episodes);
    locked(rk.team, [&](TeamFile& f) { f.keys.emplace(rk.key_id, rk.key); });
    return report;
  }
  if (tr_core::text::trim_unicode(member_name).empty()) throw tr_core::Error("say what your teammates should call you");
  const TeamView made = create(snapshot.name, member_name);
  report.team = made.id;
  report.new_team = true;
  auto ledger = tr_memory::ledger::Ledger::open(ledger_);
  for (const auto& old : snapshot.episodes) {
    if (!old.by || !old.sig || state.ever(*old.by) == nullptr) continue;
    const auto [former, current] = old.accepted_bytes();
    const std::array<std::string, 2> candidates{former, current};
    if (!log::verify_sig(*old.by, candidates, *old.sig)) continue;
    tr_memory::Episode fresh =
        tr_memory::Episode::make(old.author, tr_memory::Space::team, old.kind, old.project, old.text);
    fresh.text = old.text;
    fresh.why = old.why;
    fresh.instead = old.instead;
    fresh.created_at = old.created_at;
    fresh.team = made.id;
    if (ledger.insert(fresh, false)) ++report.learnings;
  }
  return report;
}

}  // namespace tr_team
