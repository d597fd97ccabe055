#pragma once
// Keys, signed entries and grants with chosen fields, for building logs in tests.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "tr_net/keys.hpp"
#include "tr_team/lib/log.hpp"

namespace team_fixture {

using tr_team::log::Entry;
using tr_team::log::Grant;
using tr_team::log::Op;
using tr_team::log::Role;

inline tr_net::SecretKey key_of(std::uint8_t first) {
  std::vector<std::uint8_t> seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return tr_net::SecretKey::from_seed(seed);
}

inline std::string id_of(const tr_net::SecretKey& key) { return tr_team::log::member_id(key); }

inline Entry signed_entry(const tr_net::SecretKey& key, std::string team, std::string id, std::string at,
                          std::vector<std::string> after, Op op, std::string_view domain = tr_team::log::kEntryDomain) {
  Entry e{std::move(team), std::move(id), std::move(at), id_of(key), std::move(after), std::move(op), {}};
  e.sig = tr_team::log::sign_text(key, e.signed_bytes(domain));
  return e;
}

inline Grant signed_grant(const tr_net::SecretKey& key, std::string team, std::string invite, Role role,
                          std::string expires_at) {
  Grant g{std::move(team), std::move(invite), role, std::move(expires_at), id_of(key), {}};
  g.sig = tr_team::log::sign_text(key, g.signed_bytes(tr_team::log::kGrantDomain));
  return g;
}

// Entry ids that sort in the order of their number.
inline std::string eid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

}  // namespace team_fixture
