#pragma once
// The updater service: reads the update manifest, downloads the update with
// progress events, verifies its minisign signature against the configured key
// and puts the new program in place of the installed one.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "window/context.hpp"

namespace tr_desktop_lib::updater {

namespace fs = std::filesystem;

// This build's key in the manifest's "platforms", such as "linux-x86_64".
extern const char* const kPlatform;

// A minisign public key: its id and the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from its setting: Base64 of the two-line public-key file. Throws
// tr_core::Error when it is not one.
PublicKey parse_public_key(std::string_view setting);

// Checks a minisign signature file (its text) for `data`: the key ids match,
// the signature of the data (or of its BLAKE2b-512 hash, for the prehashed
// form) verifies, and so does the global signature over the signature and the
// trusted comment. Answers the trusted comment; throws tr_core::Error saying
// why the data does not verify.
std::string verify(const PublicKey& key, std::string_view data, std::string_view signature_file);

// Semantic-version precedence (build metadata does not count): below zero when
// `a` comes first, zero when equal, above zero when `a` comes later.
int compare(const SemanticVersion& a, const SemanticVersion& b);

// What the manifest offers this platform.
struct Update {
  SemanticVersion version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the signature file
  tr_core::json::Value manifest;
};

// Reads the manifest's JSON text; throws tr_core::Error naming what is wrong.
Update parse_manifest(std::string_view text, std::string_view platform = kPlatform);

// Where the running executable is installed. Once an update has replaced it,
// /proc/self/exe names the old file, which is gone; its place is what counts.
fs::path running_executable();

// The two files of an installed program: the executable and the window shell module.
struct Installation {
  fs::path executable;
  fs::path shell_module;
  // The running program's; throws tr_core::Error when the module is not found.
  static Installation running();
};

// The files an update carries. Its artifact is a tar archive holding exactly
// the regular files "tallowreach" and "tallowreach-desktop.so".
struct Program {
  std::string executable;
  std::string shell_module;
};

// Throws tr_core::Error when the archive is not of that form.
Program unpack(std::string_view artifact);

// Puts both files in place of the installed ones: each is written beside the
// one it replaces, synced, and renamed over it. On any failure the installed
// files are left as they were and nothing written stays behind.
void install(const Installation& where, const Program& program);

// Download events, as the caller receives them: {"event":"Started","data":
// {"contentLength":n or null}}, {"event":"Progress","data":{"chunkLength":n}}
// per chunk, then {"event":"Finished"}.
using OnEvent = std::function<void(const tr_core::json::Value& event)>;

// An https address, or an http one on a loopback host; throws tr_core::Error otherwise.
void check_address(const std::string& url);

// The manifest's offer when it is newer than `current`, else nothing.
std::optional<Update> check(const UpdaterSettings& settings, const SemanticVersion& current);

// Downloads the update's artifact with its events and answers it once its
// signature verifies against the settings' key.
std::string download(const UpdaterSettings& settings, const Update& update, const OnEvent& on_event);

// Emits a host-to-page event.
using Emit = std::function<void(const std::string& name, const tr_core::json::Value& payload)>;

// The event name of download events; each payload is the event with the
// caller's "onEvent" value as "id".
inline constexpr const char* kDownloadEvent = "updater-download";

// The updater's shell commands (check, download, install,
// download_and_install) for `key` "plugin:updater|<command>"; installs into
// `where`. Throws tr_core::Error with the failure text.
tr_core::json::Value run(const Context& context, const Emit& emit, const std::string& key, std::string_view command,
                         const std::optional<tr_core::json::Value>& args,
                         const std::function<Installation()>& where = Installation::running);

}  // namespace tr_desktop_lib::updater
