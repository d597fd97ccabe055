#pragma once
// Keys, signed entries and grants with chosen fields, for building logs in tests, and team stores of temporary
// homes joined by in-process connections.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "tr_core/home.hpp"
#include "tr_net/keys.hpp"
#include "tr_team/lib/exchange.hpp"
#include "tr_team/lib/log.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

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

// A device's team store in a temporary home.
struct TeamsHome {
  tr_test::TempDir dir;
  tr_team::Teams teams = tr_team::Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db");
};

// A connection from one device to another in this process; it answers at once, so nothing is left waiting.
struct InProcessPipe : tr_team::Channel {
  const TeamsHome& from;
  const TeamsHome& to;
  std::string last;
  InProcessPipe(const TeamsHome& f, const TeamsHome& t) : from(f), to(t) {}
  std::string request(const std::string& json) override {
    last = json;
    return to.teams.answer_json(from.teams.id(), json);
  }
  void finish(const std::string& json) override { to.teams.take_final(from.teams.id(), last, json); }
  void abandon() override {}
};

}  // namespace team_fixture
