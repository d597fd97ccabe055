#pragma once
// The JSON forms of the team records: the team file (indented) and the records it and the
// exchange messages carry (compact). Readers follow the strict record rules of tr_core::json.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_net/address.hpp"
#include "tr_team/lib/backup_keys.hpp"
#include "tr_team/lib/log.hpp"

namespace tr_memory {
struct Episode;
}

namespace tr_team {

using AddrMap = std::map<std::string, tr_net::EndpointAddr>;

// The outcome of this device's last exchange with one teammate.
struct PeerStatus {
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  bool operator==(const PeerStatus&) const = default;
};

// The content of one team file.
struct TeamFile {
  log::Log log;
  AddrMap addrs;
  std::map<std::string, PeerStatus> peers;
  std::map<std::string, backup::BackupKey> keys;
  std::map<std::string, std::set<std::string>> projects;
  std::optional<backup::BackupConf> backup;
  bool operator==(const TeamFile&) const = default;
};

void decode(const tr_core::json::Node& n, PeerStatus& out);
void decode(const tr_core::json::Node& n, TeamFile& out);
void decode_addrs(const tr_core::json::Node& n, AddrMap& out);
void decode_addr_list(const tr_core::json::Node& n, std::vector<tr_net::EndpointAddr>& out);
// A list of episodes in their ledger form; an episode the ledger refuses fails at its item.
void decode_episodes(const tr_core::json::Node& n, std::vector<tr_memory::Episode>& out);

namespace forms {
using tr_core::json::Writer;

void write(Writer& w, const log::Grant& g);
void write(Writer& w, const log::Entry& e);
void write(Writer& w, const log::Log& l);
void write(Writer& w, const backup::BackupKey& k);
void write(Writer& w, const backup::BackupConf& c);
void write(Writer& w, const PeerStatus& p);
void write(Writer& w, const AddrMap& addrs);
void write(Writer& w, const TeamFile& f);

// The team file's text: indented by two blanks, no line feed at the end.
std::string team_file_text(const TeamFile& f);
// Throws tr_core::json::ReadError with the reader's message.
TeamFile read_team_file(std::string_view text);

std::string entry_json(const log::Entry& e);
log::Entry read_entry(std::string_view text);
std::string grant_json(const log::Grant& g);
log::Grant read_grant(std::string_view text);
}  // namespace forms

}  // namespace tr_team

namespace tr_team::log {
void decode(const tr_core::json::Node& n, Role& out);
void decode(const tr_core::json::Node& n, Grant& out);
void decode(const tr_core::json::Node& n, Entry& out);
void decode(const tr_core::json::Node& n, Log& out);
}  // namespace tr_team::log

namespace tr_team::backup {
void decode(const tr_core::json::Node& n, BackupKey& out);
void decode(const tr_core::json::Node& n, BackupConf& out);
}  // namespace tr_team::backup
