#pragma once
// The disk steps the workspace's changes share: each works relative to an opened folder
// whose real place was checked, so a link swapped in after a path was resolved cannot send
// a write outside the session folder.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tr_core/base/error.hpp"

namespace tr_session::workspace::disk {

// The message with the system error `err` as its cause.
tr_core::Error sys_error(std::string message, int err);
// "{} is outside this session's folder" with the request as the caller passed it.
tr_core::Error outside(std::string_view request);
extern const char* const kInGit;

// Something is at the path, not following a final link.
bool exists_entry(const std::filesystem::path& p);
// The path's components with "." dropped and ".." taking back the last one, by text.
std::filesystem::path normalised(const std::filesystem::path& p);
// The request taken against the root and normalised; one longer than the system takes
// (PATH_MAX) is refused at once.
std::filesystem::path requested(const std::filesystem::path& root, std::string_view request);
// The canonical form of the longest part of `p` (absolute, normalised) that exists, with the
// rest put back as written, in one walk from the root. A link to nothing, or a loop, anywhere
// on the way is an error.
std::filesystem::path canonical_prefix(const std::filesystem::path& p);
// `p` is `root` or lies under it, component by component.
bool under(const std::filesystem::path& p, const std::filesystem::path& root);

// An open folder, closed when it goes.
class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The entry `name` of this folder as a path the kernel resolves through the open folder.
  std::filesystem::path entry(const std::filesystem::path& name) const {
    return std::filesystem::path("/proc/self/fd") / std::to_string(fd_) / name;
  }

 private:
  int fd_;
};

// Where the open folder really is; empty when that cannot be read.
std::filesystem::path real_place(const Dir& dir);
// Opens the folder; when a root is given, the folder's real place must lie inside it
// (else `outside(request)`).
Dir open_dir(const std::filesystem::path& dir, const std::filesystem::path* root, std::string_view request);
// Opens `dir`, which lies under `root`, one folder at a time from the root without
// following links, making the missing ones. A link met on the way means the folder moved
// since it was resolved: `outside(request)`. Other failures go through `fail` (errno).
Dir open_inside(const std::filesystem::path& root, const std::filesystem::path& dir, std::string_view request,
                const std::function<tr_core::Error(int)>& fail);
// Eight random lower-case hexadecimal digits, for a temporary sibling's name.
std::string random_hex();
// Writes all of `content`; throws std::system_error.
void write_all(int fd, std::string_view content);
// The atomic write inside the opened parent folder of `target`: through a temporary
// sibling renamed over it, or in place when the file has more hard links. Fails with
// "can't write {}" (the file name).
void write_in(const Dir& dir, const std::filesystem::path& target, std::string_view content);
// The root of the session folder and the request resolved in it, refused inside ".git".
std::pair<std::filesystem::path, std::filesystem::path> start(const std::filesystem::path& folder,
                                                              std::string_view request);

}  // namespace tr_session::workspace::disk
