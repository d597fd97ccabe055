#pragma once
// The browser's native-messaging host: Chrome starts the program with the
// Browser Link extension's origin, and the host keeps an SSH reverse tunnel to
// a remote computer up, so that the remote computer's 127.0.0.1:3340 leads to
// the local relay here. Also the host's manifest for Chrome.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace asio {
class io_context;
}

namespace tr_browser::tunnel_host {

// The host's name, which Chrome's manifests and the extension use.
inline constexpr const char* kHostName = "com.tallowreach.browser_link";
// The longest native message read.
inline constexpr std::size_t kMaxMessage = 1048576;
// Browser Link's public key as its manifest's "key" holds it: Base64 of the DER SubjectPublicKeyInfo.
inline constexpr const char* kExtensionKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA8KduYjPtFAD2ymEI4HPtvHa/"
    "NQQj9yyUpBOuR3N1AUK8AngGiFK8FM4RC3ITiDdjVOG4Ep1i"
    "d4l403Sr9lt5cMkKjrtf/S3a9+xPwGUQ2mCS9k6C8H7Kenn3VBZfbNFv2DSySblsTkRsywaM19jXXyBYiW3/jdmf+xRzneW1d2i8oNT/"
    "VCNCVJPDUH+A"
    "DrA+8RGVa0U7kEbPeaPSJTw8NbKnlSENuYcDY76ATuuNy0k5dPSmwZTBytXGUieIds+"
    "ajjcJuZlRyO2tvI6ALPmndLCuXy0I5BuhJV8QPk5twThCI0Pb"
    "TIZEHTjJZ7bzbuzQ3d4qs+UxbS8iAihxRrF5VwIDAQAB";

// The id Chrome gives an extension with this public key (manifest "key" form): the first 16 bytes of the SHA-256
// of the DER key, each hex digit written as a letter from "a" to "p". Empty when the key is not Base64.
std::string extension_id(std::string_view key);
// Browser Link's id, from kExtensionKey.
const std::string& browser_link_id();

// The caller's origin: the whole second argument when it is valid UTF-8 and begins with "chrome-extension://";
// otherwise none.
std::optional<std::string> launched_by_chrome(const std::vector<std::string>& args);

// An SSH target that may start ssh: 1 to 255 bytes, not beginning with "-", only ASCII letters, digits and
// "%-.:@[]_".
bool valid_host(std::string_view text);

// The ssh process of a tunnel: standard input and output on /dev/null, standard error on a pipe.
struct SshCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};
SshCommand ssh_command(std::string_view target, const std::string& program);

// The text reported for a failed ssh from the lines it wrote on standard error and its exit code (none when a
// signal ended it).
std::string ssh_error(const std::vector<std::string>& lines, std::optional<int> exit_code);

// The status message {"error"?, "host", "state", "type": "status"}.
nlohmann::json status(std::string_view state, std::string_view host, std::optional<std::string_view> error);

// One native message from the descriptor: none at the end of input (also inside the length), an error for a
// length above kMaxMessage ("message of {} bytes is too large", refused before reading on), a cut body, a read
// error, or a body that is not JSON ("message is not JSON").
std::optional<nlohmann::json> read_message(int fd);
// Writes the value as one native message; throws when the descriptor cannot take it.
void write_message(int fd, const nlohmann::json& value);

// What the host takes from outside.
struct Options {
  std::string ssh = "ssh";  // TALLOWREACH_SSH, else "ssh" from the search path
  int in = 0;               // Chrome's end of the messages
  int out = 1;
};

// Serves the extension over `options.in` and `options.out` until the input ends; the local relay it starts runs
// on `io`. A caller other than Browser Link gets the status "error" with "unknown extension" and the error
// "refusing {origin}: not the Browser Link extension".
// Each "start" with a valid target replaces the tunnel before it and runs ssh, never through a shell:
// "connecting", "up", "error", and "retrying" with a new ssh 5 s after one that was up ended; "stop" answers
// "off". The end of the input kills ssh and then stops the relay.
void serve(const std::string& origin, asio::io_context& io, const Options& options);

// The profile folders of the user's Chrome-family browsers, whether they exist or not, in the order Google Chrome,
// Beta, Unstable, Chromium. Empty without a home folder.
std::vector<std::filesystem::path> profile_folders(const std::filesystem::path& user_home);

// The manifest folders of the user's Chrome-family browsers that exist, each with "NativeMessagingHosts", in the
// order Google Chrome, Beta, Unstable, Chromium; `override_dir` (TALLOWREACH_CHROME_NMH_DIR when not empty) alone
// instead. Empty without a home folder.
std::vector<std::filesystem::path> manifest_dirs(const std::optional<std::filesystem::path>& override_dir,
                                                 const std::filesystem::path& user_home);

// The host's manifest for the executable's path.
nlohmann::json manifest_json(const std::filesystem::path& executable);
// The manifest's file text: pretty-printed with a final newline.
std::string manifest_text(const std::filesystem::path& executable);

// Writes the manifest into every folder (a file that already holds it is left alone) and returns the files in the
// folders' order. Fails with "no Chrome profile folder found for this user" without folders, else with
// "creating {}" or "writing {}" over the system's error at the first folder that fails.
std::vector<std::filesystem::path> install(const std::filesystem::path& executable,
                                           const std::vector<std::filesystem::path>& dirs);

}  // namespace tr_browser::tunnel_host
