#pragma once
// Collections through the team memory service: this device's changed collections go up, signed,
// with the files and index files the service lacks; teammates' newer versions come down, checked.
#include <cstdint>
#include <string>
#include <vector>

#include "library.hpp"
#include "tr_core/base/json.hpp"

namespace tr_team {
class Teams;
}

namespace tr_library::blobs {

struct PushReport {
  std::vector<std::string> collections{};
  std::vector<std::string> queued{};
  std::uint64_t blobs_uploaded = 0;
  std::uint64_t blobs_already_there = 0;
  std::uint64_t indexes_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;
};
tr_core::json::Value to_json(const PushReport& r);

struct SyncReport {
  std::vector<std::string> collections_updated{};
  std::vector<std::string> collections_removed{};
  std::vector<std::string> errors{};
  std::uint64_t versions_seen = 0;
  std::uint64_t indexes_downloaded = 0;
};
tr_core::json::Value to_json(const SyncReport& r);

// A manifest body the exchange takes or sends: at most 16 MiB.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{16} << 20;

// Uploads every pending collection, signed with the device key of `teams`; a collection that
// fails stays pending and is listed in `queued`.
PushReport push(Library& library, const tr_team::Teams& teams);

// Takes in the newest version of every collection in the service that this device has not
// seen, when it is signed by a member of its team (with no team here, by the device that signed
// the collection's first version) and newer than the version here, with the index files of its
// files; a version that is refused is listed in `errors` and tried again next time.
SyncReport sync(Library& library, const tr_team::Teams& teams);

}  // namespace tr_library::blobs
