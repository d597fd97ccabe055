/*
 * Turns private learnings into copies for the team and remembers which texts must stay private.
 * `plan` walks the private learnings and sorts each into a candidate pair or a counted skip
 * reason; for the copy itself it relies on `draft`, which scrubs home folders and refuses personal
 * or secret content. `apply` takes those pairs, stores the copies, supersedes the originals and
 * carries their grades over. `keep_private` leaves a meta mark under a hash of the text, which a
 * later `plan` looks up.
 */
#include "tr_memory/sync/share.hpp"

#include <sodium.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_memory::share {

namespace {

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Agent tasks work in folders named by 24 random hex digits.
bool agent_task_project(std::string_view project) {
  if (project.size() != 24) return false;
  for (const char c : project)
    if (!is_hex(c)) return false;
  return true;
}

// The byte length of the user name starting at `at`: letters and digits of any script, ".", "_", "-".
std::size_t user_name_length(std::string_view text, std::size_t at) {
  // Steps by whole code points, so the length never ends inside a multi-byte letter. For
  // "/home/jo.d/x" with `at` 6 it takes "jo.d" and returns 4.
  std::size_t i = at;
  while (i < text.size()) {
    const auto d = tr_core::unicode::decode(text, i);
    const bool part = d.cp == '.' || d.cp == '_' || d.cp == '-' || (d.cp != 0xFFFD && tr_core::unicode::is_alnum(d.cp));
    if (!part) break;
    i += d.len;
  }
  return i - at;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The uuids of episodes whose learning was superseded or retired; a learning that carries no
// episode is passed over.
std::unordered_set<std::string> dropped_episodes(learnlog::States states) {
  std::unordered_set<std::string> out;
  for (auto& [id, state] : states) {
    if (!state.superseded_by && !state.retired) continue;
    if (const auto* e = state.learning().episode()) out.insert(e->uuid);
  }
  return out;
}

// Replaces each home folder, user name included, with "~". In "see C:\Users\ann\notes" the match
// starts at the colon, `start` steps back to the drive letter, and the result is "see ~\notes".
std::string scrub_home(std::string_view input) {
  std::string text(input);
  // The drive forms come first: with "/Users/" ahead of ":/Users/", "C:/Users/ann" would become
  // "C:~" and keep its drive letter.
  for (const std::string_view prefix : {":\\Users\\", ":/Users/", "/Users/", "/home/"}) {
    const bool drive = prefix.front() == ':';
    std::size_t pos = 0;
    while (true) {
      const auto found = text.find(prefix, pos);
      if (found == std::string::npos) break;
      const std::size_t name_at = found + prefix.size();
      const std::size_t name_len = user_name_length(text, name_at);
      // No name follows the prefix, so the text stays. Moving `pos` past the prefix keeps the same
      // match from being found forever.
      if (name_len == 0) {
        pos = name_at;
        continue;
      }
      // A folder shared by all users, not somebody's home. The whole name is compared, so
      // "Shared2" is still replaced.
      if (std::string_view(text).substr(name_at, name_len) == "Shared") {
        pos = name_at + name_len;
        continue;
      }
      const std::size_t start = drive && found > 0 && ascii_letter(text[found - 1]) ? found - 1 : found;
      text.replace(start, name_at + name_len - start, "~");
      pos = start + 1;
    }
  }
  return text;
}

// Derived from the original's uuid, so drafting the same learning twice gives the same copy uuid.
// Only the first 16 of the 32 digest bytes are used.
std::string shared_uuid(std::string_view uuid) {
  auto digest = sha256(fmt::format("shared:{}", uuid));
  // Sets the version to 4 and the variant bits to 10, the form of a random uuid: 0xAB at index 6
  // becomes 0x4B, 0xFF at index 8 becomes 0xBF.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

std::variant<Episode, std::string_view> draft(const Episode& learning, const std::optional<std::string>& home_name) {
  if (!learning.project || agent_task_project(*learning.project)) return kPersonal;
  if (home_name && tr_core::unicode::lower(*learning.project) == tr_core::unicode::lower(*home_name)) return kPersonal;
  Episode copy =
      Episode::make(learning.author, Space::team, learning.kind, learning.project, scrub_home(learning.text));
  copy.uuid = shared_uuid(learning.uuid);
  copy.created_at = learning.created_at;
  if (learning.why) copy.why = scrub_home(*learning.why);
  if (learning.instead) copy.instead = scrub_home(*learning.instead);
  copy.agent = learning.agent;
  // Runs last, so it judges the copy as it would be shared, with `why` and `instead` filled in.
  if (credentials::find(copy.full_text())) return kMaySecret;
  return copy;
}

Plan plan(ledger::Ledger& ledger, const std::optional<std::string>& home_name,
          const std::map<std::string, std::string>& projects, bool restrict_to_team) {
  const auto dropped = dropped_episodes(learnlog::states(ledger));
  // Full texts the team already has. Accepted candidates join them, so of two private learnings
  // with the same drafted text only the older becomes a candidate.
  std::set<std::string> shared;
  for (const auto& e : ledger.select_episodes_with("space = ?1 ORDER BY created_at", {"team"}))
    shared.insert(e.full_text());
  Plan out;
  for (auto& learning : ledger.select_episodes_with("space = ?1 ORDER BY created_at", {"private"})) {
    const auto skip = [&](std::string_view reason) {
      ++out.skipped[std::string(reason)];
      out.reasons.insert_or_assign(learning.uuid, std::string(reason));
    };
    std::optional<std::string> team_name;
    if (learning.project)
      if (const auto it = projects.find(*learning.project); it != projects.end()) team_name = it->second;
    // The order of the checks decides which reason is reported, since each learning gets at most
    // one: a replaced learning that is also marked private counts as `kReplaced`.
    if (dropped.contains(learning.uuid)) {
      skip(kReplaced);
      continue;
    }
    if (ledger.get_meta(keep_private_key(learning.text)) || ledger.get_meta("keep_private:" + learning.uuid)) {
      skip(kKeptPrivate);
      continue;
    }
    auto made = draft(learning, home_name);
    if (const auto* reason = std::get_if<std::string_view>(&made)) {
      skip(*reason);
      continue;
    }
    Episode copy = std::get<Episode>(std::move(made));
    if (restrict_to_team && !team_name) {
      skip(kNotTeamProject);
      continue;
    }
    // Tests and records in one step. It has to follow the other checks, or a learning skipped by
    // them would block a later one with the same text.
    if (!shared.insert(copy.full_text()).second) {
      skip(kAlreadyShared);
      continue;
    }
    if (team_name) copy.project = team_name;
    out.candidates.emplace_back(std::move(learning), std::move(copy));
  }
  return out;
}

void apply(ledger::Ledger& ledger, const std::vector<std::pair<Episode, Episode>>& candidates,
           std::string_view team_id) {
  if (candidates.empty()) return;
  // Read before the loop, so the grades are those from before any copy was stored.
  const auto states = learnlog::states(ledger);
  for (const auto& [learning, drafted] : candidates) {
    Episode copy = drafted;
    copy.team = std::string(team_id);
    learnlog::insert(ledger, copy, false);
    writeback::supersede(ledger, learning.uuid, copy, kSharedWhy);
    const std::string new_id = learnlog::learned_episode(ledger, copy);
    const auto old_id = learnlog::learning_of_episode(ledger, learning.uuid);
    // Without an old learning there are no grades to carry; the copy is already stored by now.
    if (!old_id) continue;
    const auto state = states.find(*old_id);
    if (state == states.end()) continue;
    // Grades are appended with their own time `g.at`, not the present one, so the copy keeps the
    // timing of its history.
    for (const auto& g : state->second.grades)
      learnlog::append_at(ledger, g.at, learnlog::Scope::project,
                          learnlog::Graded{new_id, g.grade, g.signal, std::nullopt});
  }
}

// The text is trimmed before hashing, so white space around it does not change the key.
std::string keep_private_key(std::string_view text) {
  const auto digest = sha256(tr_core::text::trim_unicode(text));
  std::string key = "keep_private:";
  key.reserve(key.size() + 2 * digest.size());
  for (unsigned char b : digest) key += fmt::format("{:02x}", b);
  return key;
}

void keep_private(ledger::Ledger& ledger, std::string_view text) { ledger.set_meta(keep_private_key(text), "1"); }

}  // namespace tr_memory::share
