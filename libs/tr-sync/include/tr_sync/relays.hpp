#pragma once
// The relay settings of [sync]: own relays with their token, extra
// certificate authorities, and the reachability check of own relays.
#include <optional>
#include <string>
#include <vector>

#include "tr_core/config.hpp"
#include "tr_net/address.hpp"

namespace tr_sync {

struct OwnRelays {
  std::vector<tr_net::RelayUrl> urls;  // ordered by URL, each once
  std::optional<std::string> token;    // the effective relay token
};

// Whether the relay's host is "localhost", "127.0.0.1" or "[::1]".
bool on_this_computer(const tr_net::RelayUrl& url);

// None when relay_urls is empty. Each entry is trimmed and must be an
// absolute https URL (http only to localhost, 127.0.0.1 or [::1]); the first
// bad entry fails with "sync.relay_urls: … is not a URL" or "… must use
// https:// (plain http only for a relay on this computer)".
std::optional<OwnRelays> own_relays(const tr_core::config::SyncConfig& s);

// None without relay_ca_file; else the PEM text of each CERTIFICATE section
// of the file, in order. Fails with "sync.relay_ca_file: reading …", "… is
// not PEM certificates" or "sync.relay_ca_file: no certificates in …".
std::optional<std::vector<std::string>> relay_roots(const tr_core::config::SyncConfig& s);

// Binds a throw-away endpoint on exactly the own relays and waits at most
// 15 s for a home relay; the URL reached, or "couldn't connect to … in 15 s: …".
std::string check_relays(const tr_core::config::SyncConfig& s);

}  // namespace tr_sync
