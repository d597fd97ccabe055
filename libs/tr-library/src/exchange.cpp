/*
 * Carries collections between the local store and the team service in both directions. push signs
 * each pending manifest, uploads the blobs and index files it names, and sends the manifest after
 * them. sync picks the newest remote version of each group, and Taking checks it, fetches the
 * index files lacking here and stores it. Both record in the library's store which keys are
 * uploaded, which versions are seen and who signed first, and later runs use these records to skip
 * work and to judge signers. A version that cannot be sent or is refused becomes a line in the
 * report, and the loop goes on with the next.
 */
#include "exchange.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "blobs.hpp"
#include "manifest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_memory/sync/worker.hpp"
#include "tr_team/lib/log.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_library::blobs {

namespace json = tr_core::json;
using tr_memory::sync::worker::Worker;

namespace {

// Compressed index files taken from the service: as much as the text they may hold.
constexpr std::size_t kMaxIndexBytes = std::size_t{32} << 20;

std::string blob_key(std::string_view prefix, std::string_view sha256) {
  return fmt::format("{}blobs/{}", prefix, sha256);
}

std::string utc_date() { return fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::time(nullptr))); }

// The reference points into the library's settings, so it is valid only as long as they are
// unchanged.
const std::string& team_id_of(const Library& library) {
  if (!library.settings.team_id) throw tr_core::Error("TR_TEAM_ID is not set");
  return *library.settings.team_id;
}

// The team a collection of no team goes to: this device's only team, else none.
std::optional<std::string> default_team(const tr_team::Teams& teams) {
  try {
    return teams.team_for_learning(std::nullopt);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The manifest as it goes up: files without chunks to share are marked not indexed, a file that
// may hold a secret keeps the whole collection here, and the device signs it.
Manifest upload_form(const Library& library, const tr_team::Teams& teams, Manifest m) {
  // Several paths can share one hash; the set makes each content be read and scanned once, and the
  // verdict in `shareable` then holds for all of those paths.
  std::set<std::string> checked;
  std::set<std::string> shareable;
  for (auto& f : m.files) {
    if (checked.insert(f.sha256).second) {
      const auto bytes = library.cached_blob(f.sha256);
      if (bytes && may_hold_secret(*bytes)) tr_core::fail("{} may hold a secret; not uploading it", f.path);
      // A hash without cached bytes is not shareable, so its files go up as not indexed.
      if (bytes && library.store.embedder_of(f.sha256)) shareable.insert(f.sha256);
    }
    f.indexed = f.indexed && shareable.contains(f.sha256);
  }
  if (!m.team) m.team = default_team(teams);
  if (m.team) {
    try {
      const tr_team::log::State state = teams.load(*m.team).log.state();
      if (const auto* me = state.current(teams.id())) m.author = me->name;
    } catch (const std::exception&) {
      // A team file that cannot be read leaves the author as it was.
    }
  }
  // Signing comes after every change to the manifest made here, including team, author and the
  // indexed marks, so the signature is made over the form that is uploaded.
  m.by = teams.id();
  m.sig = teams.sign(m.signed_bytes());
  return m;
}

json::Value description(std::string_view kind, std::string_view name, std::size_t size) {
  json::Value d = json::Value::object();
  d["kind"] = std::string(kind);
  d["name"] = std::string(name);
  d["size"] = size;
  return d;
}

// Uploads what one collection needs and then its version; the version's key.
std::string push_one(Library& library, const Worker& worker, const std::string& prefix, const Manifest& m,
                     PushReport& report) {
  // Maps each object key to its hash and whether it is an index file. Files with equal content
  // fall on the same key and are sent once.
  std::map<std::string, std::pair<std::string, bool>> needed;
  for (const auto& f : m.files) {
    needed.emplace(blob_key(prefix, f.sha256), std::pair{f.sha256, false});
    if (f.indexed) needed.emplace(index_key(prefix, f.sha256), std::pair{f.sha256, true});
  }
  std::vector<std::string> keys;
  for (const auto& [key, what] : needed) {
    bool known = false;
    try {
      known = library.store.is_uploaded(key);
    } catch (const std::exception&) {
      // A failed lookup counts as not known. The cost is only that the service is asked about the
      // key below.
      known = false;
    }
    if (!known) keys.push_back(key);
  }
  // The service is asked once for all unknown keys together, and not at all when the local records
  // cover everything.
  const std::set<std::string> there = keys.empty() ? std::set<std::string>{} : worker.existing(keys);
  for (const auto& key : keys) {
    const auto& [sha256, is_index] = needed.at(key);
    if (there.contains(key)) {
      if (!is_index) ++report.blobs_already_there;
      // Recording the key spares the question to the service on the next push.
      library.store.mark_uploaded(key);
      continue;
    }
    std::string body;
    if (is_index) {
      auto file = shared_index(library, sha256);
      // The content may have gone since the manifest was made. Failing here stops before the
      // manifest is sent, so no version goes up that names a file the service lacks.
      if (!file) tr_core::fail("file {} is no longer indexed here; add the folder again", sha256);
      body = std::move(*file);
      worker.put_object(description("index", key.substr(key.rfind('/') + 1), body.size()), body);
    } else {
      auto bytes = library.cached_blob(sha256);
      if (!bytes) tr_core::fail("file {} is no longer cached; add the folder again", sha256);
      body = std::move(*bytes);
      worker.put_object(description("blob", sha256, body.size()), body);
    }
    // Marked after each upload rather than at the end, so when a later file fails, the next push
    // does not send this one again.
    library.store.mark_uploaded(key);
    report.bytes_uploaded += body.size();
    ++(is_index ? report.indexes_uploaded : report.blobs_uploaded);
  }
  // The manifest goes last, when all it refers to is in place. The limit is the one `checked`
  // applies on the receiving side, so a larger manifest would be refused by the devices that sync
  // it.
  std::string text = write_manifest(m);
  if (text.size() > kMaxManifestBytes)
    tr_core::fail("its manifest is {} bytes, more than teammates take ({})", text.size(), kMaxManifestBytes);
  // The random part keeps two versions uploaded on the same day from sharing a name.
  json::Value d =
      description("collection", fmt::format("{}-{}.json", utc_date(), tr_team::log::new_uuid()), text.size());
  d["collection"] = m.collection;
  return worker.put_object(d, std::move(text));
}

// The teams of this device by id, with their membership.
std::map<std::string, tr_team::log::State> team_states(const tr_team::Teams& teams) {
  std::map<std::string, tr_team::log::State> out;
  for (const auto& t : teams.list()) out.emplace(t.id, teams.load(t.id).log.state());
  return out;
}

// What one sync run shares between its downloads. It holds only references, so it must not outlive
// the locals of sync, and its const methods still change the report and the store through them.
struct Taking {
  Library& library;
  const Worker& worker;
  const std::string& prefix;
  const std::map<std::string, tr_team::log::State>& states;
  const std::set<std::string>& pending;
  SyncReport& report;

  // The version `key` as this device takes it in; throws why not.
  Manifest checked(const std::string& bytes) const {
    // The size is tested before parsing, so an oversized body is never parsed.
    if (bytes.size() > kMaxManifestBytes)
      tr_core::fail("manifest is {} bytes, more than {}", bytes.size(), kMaxManifestBytes);
    Manifest m = read_manifest(bytes);
    m.validate();
    // False also when the manifest names no signer or carries no signature; the && order keeps the
    // empty optionals from being read.
    const bool signature = m.by && m.sig && tr_team::log::verify_sig(*m.by, m.accepted_bytes(), *m.sig);
    if (!states.empty()) {
      const auto team = m.team ? states.find(*m.team) : states.end();
      // One null stands for every refusal: a bad signature, no team in the manifest, a team this
      // device does not have, or a signer who is not a current member.
      const auto* signer = signature && team != states.end() ? team->second.current(*m.by) : nullptr;
      if (signer == nullptr) throw tr_core::Error("not signed by a member of the team");
      // The name comes from the team's log and replaces whatever author the manifest states.
      m.author = signer->name;
    } else {
      if (!signature) throw tr_core::Error("not signed by a member of the team");
      // With no recorded first signer any valid signature passes, and take then hands that signer
      // to keep_first_signer.
      if (const auto first = library.store.first_signer(m.collection); first && *first != *m.by)
        throw tr_core::Error("signed by another device than its first version");
    }
    // Both branches have required a signature, so m.by is set in whatever is returned; take
    // dereferences it without a test.
    return m;
  }

  // Downloads the index files of the manifest's files that have none here.
  void take_indexes(const Manifest& m) const {
    std::map<std::string, std::string> wanted;  // key, hash
    for (const auto& f : m.files) {
      if (!f.indexed) continue;
      std::optional<store::IndexState> state;
      try {
        state = library.store.index_state(f.sha256);
      } catch (const std::exception&) {
        // An index state that cannot be read is treated as none, so the index is downloaded
        // afresh.
        state.reset();
      }
      if (!state) wanted.emplace(index_key(prefix, f.sha256), f.sha256);
    }
    std::vector<std::string> keys;
    for (const auto& [key, sha256] : wanted) keys.push_back(key);
    worker.get_each(keys, [&](tr_memory::sync::worker::Fetched got) {
      // A response carries only its key; the map leads back to the hash.
      const std::string& sha256 = wanted.at(got.key);
      std::vector<store::Embedded> chunks;
      try {
        if (got.error) throw *got.error;
        if (!got.bytes) throw tr_core::Error("no response");
        if (got.bytes->size() > kMaxIndexBytes)
          tr_core::fail("index file is {} bytes, more than {}", got.bytes->size(), kMaxIndexBytes);
        chunks = decode_index(*got.bytes);
        if (const auto bytes = library.cached_blob(sha256); bytes && !chunks_match(chunks, *bytes))
          throw tr_core::Error("the index holds text that is not in its file");
      } catch (const std::exception& e) {
        // A bad index file costs only itself: it is reported, and the manifest is stored all the
        // same.
        report.errors.push_back(got.key + ": " + tr_core::Error::from(e).chain());
        return;
      }
      take_index(library, sha256, std::move(chunks));
      // What was just fetched is on the service, so a later push from here need not upload it.
      library.store.mark_uploaded(got.key);
      ++report.indexes_downloaded;
    });
  }

  void take(tr_memory::sync::worker::Fetched got) const {
    Manifest m;
    try {
      if (got.error) throw *got.error;
      if (!got.bytes) throw tr_core::Error("no response");
      m = checked(*got.bytes);
      // Frees the raw manifest, which may be up to 16 MiB, before the index files are downloaded.
      got.bytes.reset();
      if (const auto here = library.store.any_manifest(m.collection)) {
        // Same signer and same signature mean this version is already here, for instance one that
        // this device pushed itself. It is marked seen and not reported as an update.
        if (here->by == m.by && here->sig == m.sig) {
          library.store.mark_seen(got.key);
          return;
        }
        if (!m.newer_than(*here)) throw tr_core::Error("older than the version here");
      }
      // Local changes not yet pushed win over the remote version. As the key is not marked seen,
      // the version is met again on the next sync, when the push may be done.
      if (pending.contains(m.collection)) throw tr_core::Error("kept the local changes");
    } catch (const std::exception& e) {
      report.errors.push_back(got.key + ": " + tr_core::Error::from(e).chain());
      return;
    }
    take_indexes(m);
    library.store.put_collection(m, std::nullopt, false, got.key);
    // Marked seen only after the collection is stored: if storing throws, the version is still
    // unseen and is fetched again.
    library.store.mark_seen(got.key);
    library.store.keep_first_signer(m.collection, *m.by);
    (m.deleted ? report.collections_removed : report.collections_updated).push_back(m.collection);
  }
};

}  // namespace

json::Value to_json(const PushReport& r) {
  return TR_JSON_MEMBERS(json::Value, r, collections, queued, blobs_uploaded, blobs_already_there, indexes_uploaded,
                         bytes_uploaded);
}

json::Value to_json(const SyncReport& r) {
  return TR_JSON_MEMBERS(json::Value, r, collections_updated, collections_removed, errors, versions_seen,
                         indexes_downloaded);
}

PushReport push(Library& library, const tr_team::Teams& teams) {
  const auto pending = library.store.pending_collections();
  PushReport report;
  // Returns before the team id is needed, so a device with nothing to send can push without one
  // set.
  if (pending.empty()) return report;
  const std::string prefix = library_prefix(team_id_of(library));
  const Worker worker = Worker::make(library.settings);
  for (const auto& stored : pending) {
    Manifest m;
    std::string version;
    try {
      m = upload_form(library, teams, stored);
      version = push_one(library, worker, prefix, m, report);
    } catch (const std::exception& e) {
      // The pending mark is untouched, so the next push tries again. Objects uploaded before the
      // failure stay counted in the report.
      report.queued.push_back(stored.collection + ": " + tr_core::Error::from(e).chain());
      continue;
    }
    // Stores the signed form that went up, not the one read from the store, so a later sync can
    // recognise its own upload by signer and signature.
    library.store.put_collection(m, std::nullopt, true, std::nullopt);
    library.store.mark_pushed(m.collection, version);
    library.store.keep_first_signer(m.collection, *m.by);
    report.collections.push_back(m.collection);
  }
  return report;
}

SyncReport sync(Library& library, const tr_team::Teams& teams) {
  const std::string prefix = library_prefix(team_id_of(library));
  const Worker worker = Worker::make(library.settings);
  const auto listed = worker.list_library();
  // Counts every listed object, including those the loop below passes over.
  SyncReport report{.versions_seen = listed.size()};
  const std::string area = prefix + "collections/";
  std::map<std::string, const tr_memory::sync::worker::RemoteObject*> newest;  // by group
  for (const auto& o : listed) {
    if (!o.key.starts_with(area)) continue;
    const std::string_view rest = std::string_view(o.key).substr(area.size());
    // The group is the first path part after the area: "docs/a.json" gives "docs", and a rest
    // without a slash is taken whole.
    const std::string group(rest.substr(0, rest.find('/')));
    if (group.empty()) continue;
    // The map points into `listed`, which stays unchanged until the function returns.
    auto [it, fresh] = newest.try_emplace(group, &o);
    // Equal times are decided by the key, so the choice does not depend on the order of the
    // listing.
    if (!fresh && std::pair(o.last_modified, o.key) > std::pair(it->second->last_modified, it->second->key))
      it->second = &o;
  }
  std::vector<std::string> keys;
  for (const auto& [group, o] : newest) {
    // Only the newest version of a group is looked up; once it is seen, older ones are not
    // fetched.
    bool seen = false;
    try {
      seen = library.store.is_seen(o->key);
    } catch (const std::exception&) {
      seen = false;
    }
    if (!seen) keys.push_back(o->key);
  }
  if (keys.empty()) return report;
  // Read once before the downloads start, and then used for every version in this run.
  std::set<std::string> pending;
  for (const auto& m : library.store.pending_collections()) pending.insert(m.collection);
  const auto states = team_states(teams);
  const Taking taking{library, worker, prefix, states, pending, report};
  worker.get_each(keys, [&](tr_memory::sync::worker::Fetched got) { taking.take(std::move(got)); });
  return report;
}

}  // namespace tr_library::blobs
