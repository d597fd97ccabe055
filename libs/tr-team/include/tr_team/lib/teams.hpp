#pragma once
// The device's team store: one file per team in the folder "teams" of the home folder, read
// afresh by every operation and replaced whole under the team's lock file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tr_core/home.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_net/address.hpp"
#include "tr_net/keys.hpp"
#include "tr_team/lib/exchange.hpp"
#include "tr_team/lib/forms.hpp"
#include "tr_team/lib/link.hpp"
#include "tr_team/lib/log.hpp"

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_team {

struct MemberView {
  std::string id;
  std::string name;
  log::Role role = log::Role::member;
  bool this_device = false;
  std::string joined_at;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  bool operator==(const MemberView&) const = default;
};

struct BackupView {
  std::string dir;
  std::optional<std::string> last_at;
  std::optional<std::string> last_error;
  bool operator==(const BackupView&) const = default;
};

struct TeamView {
  std::string id;
  std::string name;
  std::optional<log::Role> role;  // none once this device left or was removed
  std::vector<MemberView> members;
  std::optional<BackupView> backup;
  bool operator==(const TeamView&) const = default;
};

// What a restore did.
struct RestoreReport {
  std::string team;
  bool new_team = false;
  std::uint64_t learnings = 0;
  std::filesystem::path file;
  std::string json() const;
};

// One team's outcome in backing up every team: the file written (none when unchanged) or the
// error's text.
struct BackupResult {
  std::optional<std::filesystem::path> file;
  std::optional<std::string> error;
};

// The JSON form of a view, members in field order.
std::string view_json(const TeamView& view);

// True for a UUID in one of its standard text forms.
bool is_team_id(std::string_view id);

class Teams;

// How long one exchange with a teammate may take before it is abandoned.
inline constexpr std::chrono::seconds kExchangeLimit{180};

// The handle of a running automatic sync: how many cycles it finished and whether it ended.
class AutoSync {
 public:
  struct Progress;
  explicit AutoSync(std::shared_ptr<Progress> progress) : progress_(std::move(progress)) {}
  std::uint64_t cycles() const;
  bool ended() const;
  // Waits until `n` cycles finished or the task ended, at most `timeout`; true when it did.
  bool wait_for_cycles(std::uint64_t n, std::chrono::milliseconds timeout) const;
  bool wait_until_ended(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Progress> progress_;
};

// The team library as the exchange uses it. The library implements it and the entry sets it
// into the store; a store without one holds no team library.
class TeamLibrary {
 public:
  virtual ~TeamLibrary() = default;
  // The team's signed collections this device holds, after claiming its local ones.
  virtual LibraryHoldings have(const Teams& teams, std::string_view team, const log::State& state) const = 0;
  // The manifests newer than the other side's and the index files it lacks.
  virtual LibraryOffer offer(const Teams& teams, std::string_view team, const log::State& state,
                             const LibraryHoldings& theirs) const = 0;
  // Stores the valid manifests signed by members that are newer than the stored ones, and the
  // index files of their files; returns how many manifests were stored.
  virtual std::size_t apply(const Teams& teams, std::string_view team, const log::State& state,
                            const LibraryOffer& received) const = 0;
  // The bytes of a file of this team's library: "no such file in this team's library" or
  // "this device doesn't have that file".
  virtual std::string blob(const Teams& teams, std::string_view team, std::string_view sha256) const = 0;
  // The teams named by the stored, not deleted manifests of the collections that list a file of
  // that hash, each once.
  virtual std::set<std::string> teams_holding(const Teams& teams, std::string_view sha256) const = 0;
};

class Teams {
 public:
  // Loads or creates the device key, creates the owner-only folder "teams".
  static Teams open(const tr_core::Home& home, const std::filesystem::path& ledger);

  const std::string& id() const { return id_; }
  // The home folder the store was opened in.
  const tr_core::Home& home() const { return home_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& ledger() const { return ledger_; }
  const std::filesystem::path& library_home() const { return library_home_; }
  // Sets the team library this store exchanges.
  void set_library(std::shared_ptr<const TeamLibrary> library) { library_ = std::move(library); }
  // Unpadded base64url of the device key's Ed25519 signature of the bytes.
  std::string sign(std::string_view bytes) const;

  // The library step of an exchange; "this device holds no team library" without one.
  LibraryHoldings lib_have(std::string_view id, const log::State& state) const;
  LibraryOffer lib_offer(std::string_view id, const log::State& state, const LibraryHoldings& theirs) const;
  std::size_t lib_apply(std::string_view id, const log::State& state, const LibraryOffer& received) const;
  // The teams whose collections hold a file of that hash; none without a team library.
  std::set<std::string> teams_holding(std::string_view sha256) const;

  // "{id}.json" in the folder; else "not a team id".
  std::filesystem::path path(std::string_view id) const;
  // "no team {} on this device"; "{} is damaged" also for a file of another team or whose
  // create entry does not verify; "{} is older than the copy this device saved last" when
  // entries this device saved are missing from it.
  TeamFile load(std::string_view id) const;
  // Loads the team file, lets `change` modify it and saves it, all under the team lock;
  // "the team is busy; try again" after 5 seconds of waiting. A failing change saves nothing.
  void locked(std::string_view id, const std::function<void(TeamFile&)>& change) const;
  // Writes a team file that is still missing, under the team lock; false when it exists.
  bool save_new(std::string_view id, const TeamFile& file) const;

  TeamView view(std::string_view id) const;
  // Every team on this device, by lower-cased name.
  std::vector<TeamView> list() const;
  // True when the device has been a member of a team on this device (a file that does not read
  // counts for nothing). Each file is read again only once it changed.
  bool knows(std::string_view member) const;
  // Deletes the file of a team this device is no longer in.
  void forget(std::string_view id) const;

  TeamView create(std::string_view name, std::string_view member_name) const;
  Link invite(std::string_view id, log::Role role, const tr_net::EndpointAddr& own_address) const;
  TeamView leave(std::string_view id) const;
  TeamView remove(std::string_view id, std::string_view member) const;
  TeamView rename(std::string_view id, std::string_view name) const;
  TeamView set_role(std::string_view id, std::string_view member, log::Role role) const;
  TeamView append_op(std::string_view id, log::Op op) const;

  // Merges received entries (same team, new id, valid signature, parents held) and addresses
  // (under their own endpoint id, of members only; the sender's replaces the stored one) and
  // returns the number of entries added with the merged state. When a sender is named and has
  // never been a member of the merged team, nothing is saved.
  std::pair<std::size_t, log::State> absorb(std::string_view id, const std::vector<log::Entry>& entries,
                                            const AddrMap& addrs, const std::optional<std::string>& sender) const;
  // Records the project hashes a teammate works on (none: an empty set); an equal set writes nothing.
  void works_on(std::string_view id, const std::string& member,
                const std::optional<std::set<std::string>>& projects) const;
  // Adds the keys of ids the file lacks; a key that is not 32 bytes or whose generation is
  // above 2^32 is dropped. An empty map touches nothing.
  void add_keys(std::string_view id, const std::map<std::string, backup::BackupKey>& keys) const;

  // Stores teammates' signed team learnings of this team whose signer has been a member,
  // under that member's name, skipping a former member's dated after its membership ended;
  // returns how many were new.
  std::size_t import(std::string_view id, const log::State& state,
                     const std::vector<tr_memory::Episode>& learnings) const;

  // Turns backups into the folder on, or off without one.
  void set_backup(std::string_view id, const std::optional<std::string>& folder) const;
  // A current member's team gets a new key when someone left since its newest key was made.
  void ensure_backup_key(std::string_view id) const;
  // "trkey1.{team}.{key id}.{key}" of the newest key.
  std::string recovery_key(std::string_view id) const;
  // Writes one encrypted backup file and keeps this device's newest 5; none when nothing
  // changed since the last one, unless forced.
  std::optional<std::filesystem::path> backup(std::string_view id, bool force) const;
  std::vector<std::pair<std::string, BackupResult>> backup_all() const;
  // Restores a team from a backup file or folder with its recovery key: merged into the team
  // when this device is still in it, else a new team of the same name.
  RestoreReport restore(std::string_view file, std::string_view recovery_key, std::string_view member_name) const;

  // The responder's side of an exchange with the member `requester` (the connection's peer).
  Reply answer(const std::string& requester, const Request& request) const;
  // The answer, or a Reply with ok false and the failure's text. A former member's refused sync
  // also carries the entries that ended its membership, with their causal past.
  Reply respond(const std::string& requester, const Request& request) const;
  // The answer as the wire carries it: a failure becomes a Reply with ok false and its text.
  std::string answer_json(const std::string& requester, const std::string& request_json) const;
  // Takes in the Final of a member's sync and records the requester's sync, or the library
  // the Final of a library exchange carries. A former member's content is dropped, its sync
  // still recorded.
  void take_final(const std::string& requester, const std::string& request_json, const std::string& final_json) const;
  void take_final(const std::string& requester, const Request& request, const Final& fin) const;

  // One sync with the teammate `peer` over a channel: request, absorb the reply, final; then,
  // while the peer is a current member, the library exchange, whose failure is reported in the
  // result's library_error.
  SyncReport sync_through(std::string_view id, const std::string& peer, Channel& channel) const;
  // Joins the team of an invite link through the channel to the admin who made it, then
  // syncs so the admin holds the join. Returns the team's view.
  TeamView join(const Link& link, std::string_view member_name, const std::string& admin, Channel& channel) const;
  // Joins the team of an invite link through the network: reaches a member at the link's
  // address, joins, then syncs with that member once; returns the report of that sync.
  SyncReport join(Network& network, const Link& link, std::string_view member_name) const;

  // One exchange with a teammate through the dialer, on a thread of its own and abandoned with
  // "sync timed out" when the limit passes; its outcome recorded in the team file's peers (the
  // time of the last success, the last error).
  SyncOutcome sync_peer(Dialer& dialer, std::string_view id, const std::string& member,
                        std::chrono::nanoseconds limit = kExchangeLimit) const;
  // Every other current member of the team in turn; "this device is no longer in {}".
  std::vector<std::pair<std::string, SyncOutcome>> sync_team(Dialer& dialer, std::string_view id,
                                                             std::chrono::nanoseconds limit = kExchangeLimit) const;
  // Every team this device is in, by name; the first team that fails ends the pass.
  std::vector<std::tuple<std::string, std::string, SyncOutcome>> sync_all(
      Dialer& dialer, std::chrono::nanoseconds limit = kExchangeLimit) const;
  // Starts the automatic sync and backup on a thread of its own: wait `every`, sync every team
  // through the dialer, back up every team, and again, until a wake finds the store gone. The
  // task keeps only a weak reference to the store; dropping the handle does not stop it.
  static AutoSync spawn_auto_sync(const std::shared_ptr<const Teams>& store, std::shared_ptr<Dialer> dialer,
                                  std::chrono::nanoseconds every, std::chrono::nanoseconds limit = kExchangeLimit);

  // The team meant by a name or id (none or blank: the only current team); none when the
  // device is in no team.
  std::optional<std::string> team_for_learning(const std::optional<std::string>& team) const;

  // The hashes of this device's repositories in the team; empty while auto_share is off.
  std::set<std::string> my_projects(std::string_view id) const;
  // This device's project folders that count for the team (folder -> label), and whether the
  // device is in two or more teams.
  std::pair<std::map<std::string, std::string>, bool> projects_for(std::string_view id, const log::State& state,
                                                                   tr_memory::ledger::Ledger& ledger) const;
  // The learnings this device offers to the team: private learnings the automatic sharing
  // picks become team learnings, this device's unsigned ones are signed, and every signed
  // learning of the team without a secret is returned, oldest first.
  std::vector<tr_memory::Episode> prepare(std::string_view id, const log::State& state) const;
  // What the automatic sharing would share with the team and has not yet, whether it is on or
  // not, with the counts of learnings that stay private by reason.
  tr_memory::share::Plan shareable(std::string_view id) const;
  // Why the private learning `uuid` stays private at the next sync of the team that automatic
  // sharing shares it with (no team: of a team this device joins); none when it is shared.
  std::optional<std::string> stays_private(const std::optional<std::string>& id, std::string_view uuid) const;
  // Shares the plan's learnings with the team now; returns how many.
  std::size_t share(std::string_view id) const;

 private:
  Teams(tr_core::Home home, tr_net::SecretKey key) : home_(std::move(home)), key_(key) {}
  // Writes the file whole through a temporary file of this writer, then the ids of its log's
  // entries into "{id}.seen"; the caller holds the lock.
  void write_file(std::string_view id, const TeamFile& file) const;
  // "{id}.seen" in the folder: the ids of the log's entries as this device saved it last.
  std::filesystem::path seen_path(std::string_view id) const;
  // locked() whose change says whether to save.
  void locked_maybe(std::string_view id, const std::function<bool(TeamFile&)>& change) const;
  TeamView view_of(std::string_view id, const TeamFile& file) const;
  // The ids of the team files in the folder; "cannot read {dir}" when it does not list.
  std::vector<std::string> team_ids() const;

  tr_core::Home home_;
  std::filesystem::path dir_;
  std::filesystem::path ledger_;
  std::filesystem::path library_home_;
  std::string id_;
  tr_net::SecretKey key_;
  std::shared_ptr<const TeamLibrary> library_;
  // Per team, the inputs of the last completed automatic sharing: projects, several teams,
  // count of private learnings.
  struct ShareMemo {
    std::mutex mutex;
    std::map<std::string, std::tuple<std::map<std::string, std::string>, bool, std::int64_t>> passes;
  };
  std::shared_ptr<ShareMemo> memo_ = std::make_shared<ShareMemo>();
  // Per team file, everyone its log ever listed, kept while the file's time and size stay.
  struct KnownMemo {
    std::mutex mutex;
    std::map<std::string, std::tuple<std::filesystem::file_time_type, std::uintmax_t, std::set<std::string>>> files;
  };
  std::shared_ptr<KnownMemo> known_ = std::make_shared<KnownMemo>();
};

// "tallowreach-project-v1\n{team}\n{repository}" as 64 lower-case hex digits of its SHA-256.
std::string project_hash(std::string_view team, std::string_view repo);

// The choice of team_for_learning among the teams of a list: a name (ASCII case ignored) or
// an id of a current team, else the only current team. Fails with "you're not in a team called
// {}" or "you're in several teams ({}); say which one with `team`".
std::optional<std::string> choose_team(const std::vector<TeamView>& teams, const std::optional<std::string>& team);

}  // namespace tr_team
