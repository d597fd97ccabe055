#pragma once
// A team's membership log: signed grants and entries, the log's heads, and its replay into
// the team as it stands (members, names, roles), with appending decided by that replay.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr_net/keys.hpp"

namespace tr_team::log {

enum class Role { admin, member };

// "admin" or "member".
std::string_view role_name(Role role);
// Trimmed; "admin", "member" or "user"; else "unknown role `{}` (use admin or member)".
Role parse_role(std::string_view text);

// The current UTC time, e.g. "2025-03-01T10:00:00Z".
std::string now();
// A fresh random version 4 UUID, lower-case and hyphenated.
std::string new_uuid();
// The public key text of a device key (64 lower-case hexadecimal digits).
std::string member_id(const tr_net::SecretKey& key);

inline constexpr std::string_view kEntryDomain = "emberglade-team-entry-v1";
inline constexpr std::string_view kGrantDomain = "emberglade-team-grant-v1";
inline constexpr std::string_view kEntryDomainAlt = "tallowreach-team-entry-v1";
inline constexpr std::string_view kGrantDomainAlt = "tallowreach-team-grant-v1";

// An admin's signed permission for one person to join.
struct Grant {
  std::string team;
  std::string invite;
  Role role = Role::member;
  std::string expires_at;
  std::string by;
  std::string sig;

  static Grant make(const tr_net::SecretKey& key, std::string team, Role role, std::string expires_at);
  std::string signed_bytes(std::string_view domain) const;
  bool verify() const;
  bool operator==(const Grant&) const = default;
};

namespace op {
struct Create {
  std::string name;
  std::string member_name;
  bool operator==(const Create&) const = default;
};
struct Join {
  Grant grant;
  std::string member_name;
  bool operator==(const Join&) const = default;
};
struct Remove {
  std::string member;
  bool operator==(const Remove&) const = default;
};
struct SetRole {
  std::string member;
  Role role = Role::member;
  bool operator==(const SetRole&) const = default;
};
struct Rename {
  std::string name;
  bool operator==(const Rename&) const = default;
};
struct Leave {
  bool operator==(const Leave&) const = default;
};
}  // namespace op

using Op = std::variant<op::Create, op::Join, op::Remove, op::SetRole, op::Rename, op::Leave>;

// The wire name of an operation ("create", "join", ...).
std::string_view op_name(const Op& op);

// One signed step of the log.
struct Entry {
  std::string team;
  std::string id;
  std::string at;
  std::string by;
  std::vector<std::string> after;
  Op op;
  std::string sig;

  std::string signed_bytes(std::string_view domain) const;
  bool verify() const;
  bool operator==(const Entry&) const = default;
};

// One membership; a person who left and joined again has two.
struct Member {
  std::string id;
  std::string name;
  std::string joined_at;
  std::optional<std::string> left_at;
  Role role = Role::member;
  bool operator==(const Member&) const = default;
};

// The team as a replay of its log found it.
struct State {
  std::string name;
  std::vector<Member> members;
  std::set<std::string> applied;
  std::map<std::string, std::string> rejected;

  // The first current record of that member.
  const Member* current(std::string_view id) const;
  // The member's most recent record, current or not.
  const Member* ever(std::string_view id) const;
  bool is_admin(std::string_view id) const;
  bool operator==(const State&) const = default;
};

struct Log {
  std::string team;
  std::vector<Entry> entries;

  // A new team: one create entry whose id is the new team id; names trimmed.
  static Log create(const tr_net::SecretKey& key, std::string_view name, std::string_view member_name);
  // Ids no entry names in its `after`, ascending.
  std::vector<std::string> heads() const;
  // The replay: entries in causal order (ties by time, then id), each signature checked once. A removed or demoted
  // member's concurrent actions fall whatever order they arrived in; an entry signed for another team counts for
  // nothing.
  State state() const;
  // Signs `op` after the heads and keeps it when the replay applies it; else throws the rule's
  // message and leaves the entries as they were.
  Entry append(const tr_net::SecretKey& key, Op op);
  bool operator==(const Log&) const = default;
};

// Signs an entry or grant's bytes: unpadded base64url of the Ed25519 signature.
std::string sign_text(const tr_net::SecretKey& key, std::string_view bytes);
// True when `sig` verifies for the signer over one of the candidates; never throws.
bool verify_sig(std::string_view signer, std::span<const std::string> candidates, std::string_view sig);

}  // namespace tr_team::log
