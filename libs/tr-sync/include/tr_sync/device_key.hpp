#pragma once
// The device's lasting identity: the Ed25519 key in "sync/device.key", owner-only files of the
// sync folder, and the device's default name.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "tr_net/keys.hpp"

namespace tr_sync {

// The key in the file `path`: exactly 32 bytes, else "device key is corrupt" (the file is left
// as it is). A missing file gets a new key: it is written to an owner-only temporary file,
// synced, and linked to `path`, so the name only ever holds a whole key. When another process
// links its key first, that key is read back and returned, so processes started together share
// one key. Other failures throw the I/O error.
tr_net::SecretKey load_or_create_key(const std::filesystem::path& path);

// load_or_create_key on "sync/device.key" of the home folder.
tr_net::SecretKey device_key(const std::filesystem::path& home);

// Creates `path` exclusively with mode 0600 and writes `bytes`; fails when the path exists.
void create_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Replaces `path` with an owner-only file holding `bytes`: written to a temporary file of its
// own beside it, synced, then renamed over `path`. A failure leaves `path` as it was.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The output of `hostname -s`, trimmed; "device" when it cannot run, is not UTF-8 or is blank.
std::string default_device_name();

}  // namespace tr_sync
