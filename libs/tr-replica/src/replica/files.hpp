#pragma once
// Whole files of the replica, written and renamed durably.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tr_replica::files {

// The file's bytes; `missing` when there is no such file. Fails with "reading {}". With `info`, the status of the
// file read.
std::vector<std::uint8_t> read_all(const std::filesystem::path& path, bool& missing, struct stat* info = nullptr);
// Writes the bytes and syncs the file to disk.
void write_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void sync_folder(const std::filesystem::path& folder);
// Renames, then syncs the folder so that the rename survives a crash.
void rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tr_replica::files
