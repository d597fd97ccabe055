#pragma once
// The team memory service's part of `tr memory`: a snapshot written on demand, and the
// team lines of the status.
#include <string>

#include "tr_memory/config.hpp"

namespace tr_cli::memory {

// Writes a full team snapshot now; "Wrote {key}" and a line feed. Fails without the
// Worker URL and token, or with the snapshot's error.
std::string write_snapshot(const tr_memory::config::Config& settings);

// "User:      {user}  Team: {team or (none)}" and a line feed.
std::string user_line(const tr_memory::config::Config& settings);
// "Sync:      {}" with the Worker URL when team, URL and token are all set, else the
// settings to set; and a line feed.
std::string sync_line(const tr_memory::config::Config& settings);

}  // namespace tr_cli::memory
