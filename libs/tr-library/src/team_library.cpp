/*
 * Lets the devices of a team exchange library collections and the indexes of their files. One side
 * states what it holds with have(), the other answers with offer(), and the first passes that
 * answer to apply(), so only newer manifests and lacking indexes travel. blob() and
 * teams_holding() answer for a single content by its hash. The object keeps no state: each call
 * opens the library under the teams' library home, and what lasts is in its store. have() and
 * offer() can write too, because both list collections through collections(), which claims and
 * signs before it lists.
 */
#include "tr_library/team_library.hpp"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "blobs.hpp"
#include "chunk.hpp"
#include "library.hpp"
#include "manifest.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_memory/config.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_library {

namespace {

namespace json = tr_core::json;
using tr_team::LibraryHoldings;
using tr_team::LibraryOffer;

// Index files of one offer stop before their total passes 24 MiB.
constexpr std::size_t kMaxOfferedIndexBytes = 25'165'824;

// A manifest without `by` gives an empty last part, so the key keeps its shape.
std::string version_key(const Manifest& m) {
  return fmt::format("p2p:{}:{}:{}", m.collection, m.created_at, m.by.value_or(""));
}

// Whether `m` is newer than the other side's stamp of its collection.
bool newer_than_stamp(const Manifest& m, const std::pair<std::string, std::optional<std::string>>& stamp) {
  // Times are compared as strings and `by` only breaks a tie: at equal times "b" beats "a" and
  // also beats no signer. Equal pairs are not newer, so a version the other side already has is
  // not offered again.
  if (m.created_at != stamp.first) return m.created_at > stamp.first;
  return m.by && (!stamp.second || *m.by > *stamp.second);
}

class LibraryForTeams final : public tr_team::TeamLibrary {
 public:
  LibraryHoldings have(const tr_team::Teams& teams, std::string_view team,
                       const tr_team::log::State& state) const override {
    Library lib = open(teams);
    LibraryHoldings out;
    std::set<std::string> indexed;
    for (const auto& m : collections(teams, lib, team, state)) {
      out.collections.emplace(m.collection, std::make_pair(m.created_at, m.by));
      // The manifest's `indexed` flag is not enough: the store here must hold the index as well.
      // The set keeps a content that several files or collections list from being reported twice.
      for (const auto& f : m.files)
        if (f.indexed && !indexed.contains(f.sha256) && lib.store.index_state(f.sha256) == store::IndexState::Indexed) {
          indexed.insert(f.sha256);
          out.indexes.push_back(f.sha256);
        }
    }
    return out;
  }

  LibraryOffer offer(const tr_team::Teams& teams, std::string_view team, const tr_team::log::State& state,
                     const LibraryHoldings& theirs) const override {
    Library lib = open(teams);
    std::vector<Manifest> kept;
    for (auto& m : collections(teams, lib, team, state)) {
      auto it = theirs.collections.find(m.collection);
      if (it == theirs.collections.end() || newer_than_stamp(m, it->second)) kept.push_back(std::move(m));
    }
    LibraryOffer out;
    const std::unordered_set<std::string> held(theirs.indexes.begin(), theirs.indexes.end());
    std::unordered_set<std::string> offered;
    std::size_t total = 0;
    bool full = false;
    for (const auto& m : kept) {
      out.collections.push_back(json::parse(write_manifest(m)));
      for (const auto& f : m.files) {
        // `full` ends the indexes only; the outer loop runs on, so every kept manifest is still
        // offered. With files of 20, 3 and 2 MiB the first two go (23), the third makes 25 and
        // sets `full`, and a later small one is skipped as well. Sizes are counted before base64,
        // which makes the text about a third longer.
        if (full || !f.indexed || held.contains(f.sha256) || offered.contains(f.sha256)) continue;
        const auto shared = blobs::shared_index(lib, f.sha256);
        if (!shared) continue;
        const std::string& file = *shared;
        total += file.size();
        if (total > kMaxOfferedIndexBytes) {
          full = true;
          continue;
        }
        offered.insert(f.sha256);
        out.indexes.emplace_back(f.sha256, tr_core::base64::encode(file));
      }
    }
    return out;
  }

  // Returns the number of collections stored; indexes are not counted. An entry that fails a check
  // is skipped and the rest are still taken.
  std::size_t apply(const tr_team::Teams& teams, std::string_view team, const tr_team::log::State& state,
                    const LibraryOffer& received) const override {
    Library lib = open(teams);
    std::size_t stored = 0;
    std::set<std::string> remembered;
    for (const auto& value : received.collections) {
      Manifest m;
      try {
        m = json::read_value<Manifest>(value);
      } catch (const std::exception&) {
        continue;
      }
      if (!m.by || !m.sig || m.team != team) continue;
      const tr_team::log::Member* signer = state.ever(*m.by);
      if (signer == nullptr) continue;
      try {
        m.validate();
      } catch (const std::exception&) {
        continue;
      }
      // The signature is checked before anything is written, and before `author` is replaced by
      // the name the team's state has for the signer.
      if (!tr_team::log::verify_sig(*m.by, m.accepted_bytes(), *m.sig)) continue;
      if (auto stored_m = lib.store.any_manifest(m.collection); stored_m && !m.newer_than(*stored_m)) continue;
      m.author = signer->name;
      // Only manifests stored in this call add hashes, so an index is taken only along with a
      // newer collection that lists it as indexed.
      for (const auto& f : m.files)
        if (f.indexed) remembered.insert(f.sha256);
      lib.store.put_collection(m, std::nullopt, false, version_key(m));
      ++stored;
    }
    for (const auto& [hash, text] : received.indexes) {
      if (!is_sha256(hash) || !remembered.contains(hash)) continue;
      const auto bytes = tr_core::base64::decode(text);
      if (!bytes) continue;
      std::vector<store::Embedded> chunks;
      try {
        chunks = blobs::decode_index(*bytes);
      } catch (const tr_core::Error&) {
        continue;
      }
      // The comparison needs the file's bytes, so it is made only when they are cached here.
      if (const auto file = lib.cached_blob(hash); file && !blobs::chunks_match(chunks, *file)) continue;
      blobs::take_index(lib, hash, std::move(chunks));
    }
    return stored;
  }

  std::string blob(const tr_team::Teams& teams, std::string_view team, std::string_view sha256) const override {
    Library lib = open(teams);
    bool ours = false;
    for (const auto& at : lib.store.locations(sha256, std::nullopt)) {
      // One readable collection of this team is enough. A manifest that cannot be read counts as
      // not ours and the search goes on.
      try {
        const auto m = lib.store.manifest(at.collection);
        ours = m && m->team == team;
      } catch (const std::exception&) {
        ours = false;
      }
      if (ours) break;
    }
    if (!ours) throw tr_core::Error("no such file in this team's library");
    auto bytes = lib.cached_blob(sha256);
    if (!bytes) throw tr_core::Error("this device doesn't have that file");
    if (blobs::may_hold_secret(*bytes)) throw tr_core::Error("that file may hold a secret; it stays on this device");
    // The move is needed because returning `*bytes` plainly would copy the whole file out of the
    // optional.
    return std::move(*bytes);
  }

  std::set<std::string> teams_holding(const tr_team::Teams& teams, std::string_view sha256) const override {
    Library lib = open(teams);
    std::set<std::string> out;
    for (const auto& at : lib.store.locations(sha256, std::nullopt)) {
      try {
        if (const auto m = lib.store.manifest(at.collection); m && m->team) out.insert(*m->team);
      } catch (const std::exception&) {
        // A manifest that cannot be read names no team.
      }
    }
    return out;
  }

 private:
  static Library open(const tr_team::Teams& teams) {
    const auto& home = teams.library_home();
    return Library::open_at(home, tr_memory::config::Config::from_vars(home, home / ".env", {}));
  }

  // The team's signed collections, after this device, while a current member, has claimed and
  // signed the unsigned ones of the team and, when the team is its default, those of no team.
  static std::vector<Manifest> collections(const tr_team::Teams& teams, Library& lib, std::string_view team,
                                           const tr_team::log::State& state) {
    if (const tr_team::log::Member* me = state.current(teams.id())) {
      std::optional<std::string> fallback;
      try {
        // When this throws, `fallback` stays empty and equals no team, so collections without a
        // team are left unclaimed.
        fallback = teams.team_for_learning(std::nullopt);
      } catch (const std::exception&) {
        fallback.reset();
      }
      for (auto& m : lib.store.all_manifests()) {
        // A collection of no team that another device signed (taken in from the service) is not this one's.
        const bool mine = !m.by || *m.by == teams.id();
        // Two cases: a collection of no team, when this is the default team and no other device
        // signed it, or one already of this team that has no signature. A signed collection of the
        // team is left as it is.
        const bool claim = (!m.team && fallback == team && mine) || (m.team == team && !m.sig);
        if (!claim) continue;
        m.team = std::string(team);
        m.by = teams.id();
        m.author = me->name;
        // Team and signer are set first, so that signed_bytes() is taken from the manifest as it
        // will be stored.
        m.sig = teams.sign(m.signed_bytes());
        lib.store.put_collection(m, std::nullopt, false, version_key(m));
      }
    }
    // The store is read again because the loop above changed copies; this read includes what was
    // just signed. A device that is not a current member comes straight here and lists only what
    // is already signed.
    std::vector<Manifest> out;
    for (auto& m : lib.store.all_manifests())
      if (m.team == team && m.sig) out.push_back(std::move(m));
    return out;
  }
};

}  // namespace

std::shared_ptr<const tr_team::TeamLibrary> team_library() { return std::make_shared<const LibraryForTeams>(); }

}  // namespace tr_library
