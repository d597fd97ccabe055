/*
 * Names and writes the files that browser sessions leave on disk, and parses small pieces of
 * requests and addresses. A directory helper prepares an owner-only folder, stamp or slug supplies
 * part of the file name, and write_private or write_new_private opens the file and passes the
 * descriptor to write_all, which also closes it. File errors are thrown as tr_core::Error. No
 * state is kept between calls.
 */
#include "tr_browser/captures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_core/home.hpp"

namespace fs = std::filesystem;

namespace tr_browser::browse {

namespace {

fs::path owner_only_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", dir.string()), {ec.message()});
  // Applied on every call, so a folder that already existed with wider rights is narrowed too.
  // Parent folders created on the way keep their default rights.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", dir.string()), {ec.message()});
  return dir;
}

}  // namespace

fs::path captures_dir(const fs::path& home) {
  return owner_only_dir(tr_core::home_file(home, tr_core::Location::captures));
}

fs::path recordings_dir(const fs::path& home) {
  return owner_only_dir(tr_core::home_file(home, tr_core::Location::recordings));
}

// Only builds the path; unlike the two functions above, it creates nothing.
fs::path recording_path(const fs::path& home) { return tr_core::home_file(home, tr_core::Location::browser_recording); }

std::string stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%d at %H.%M.%S", &local);
  return {out, n};
}

// Other characters only set a flag, and the dash is written when the next letter or digit comes.
// So runs shrink to one dash and none stands at either end: " My Café 2!" gives "my-caf-2". A name
// without ASCII letters or digits gives empty text.
std::string slug(std::string_view name) {
  std::string out;
  bool dash = false;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = 1;
    // A non-ASCII character counts once, whatever its length in bytes.
    if (c >= 0xC0) {
      while (i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80) ++len;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(letter ? static_cast<char>(c | 0x20) : static_cast<char>(c));
    } else {
      dash = true;
    }
    i += len;
  }
  return out;
}

namespace {

void write_all(tr_core::UniqueFd& fd, std::string_view bytes) {
  if (const int err = tr_core::platform::write_all(fd.get(), bytes)) throw tr_core::Error(tr_core::os_error(err));
  // Some file systems report a failed write only on close, so its result counts as well.
  if (fd.close() != 0) throw tr_core::Error(tr_core::os_error(errno));
}

}  // namespace

void write_private(const fs::path& path, std::string_view bytes) {
  tr_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw tr_core::Error(tr_core::os_error(errno));
  // The mode given to open applies only to a file it creates; this call also narrows one that was
  // already there.
  if (::fchmod(fd.get(), 0600) != 0) throw tr_core::Error(tr_core::os_error(errno));
  write_all(fd, bytes);
}

fs::path write_new_private(const fs::path& dir, std::string_view stem, std::string_view extension,
                           std::string_view bytes) {
  for (unsigned n = 1;; ++n) {
    const fs::path path =
        dir / (n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{} {}{}", stem, n, extension));
    // O_EXCL makes the test for a free name and the creation one step, so no existing file is
    // overwritten. A taken "a.png" leads to "a 2.png", then "a 3.png".
    tr_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      throw tr_core::Error(tr_core::os_error(errno));
    }
    write_all(fd, bytes);
    return path;
  }
}

double num(const tr_core::json::Value& args, std::string_view key) {
  if (args.is_object()) {
    const auto it = args.find(std::string(key));
    if (it != args.end() && it->is_number()) return it->get<double>();
  }
  throw tr_core::Error(fmt::format("missing `{}`", key));
}

// Keeps the scheme and the host with its port, up to the first slash, question mark or hash. Text
// without "://" gives an empty result.
std::string origin(std::string_view address) {
  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return {};
  const std::size_t host = sep + 3;
  const std::size_t end = address.find_first_of("/?#", host);
  return std::string(address.substr(0, end == std::string_view::npos ? address.size() : end));
}

std::string normalize(std::string_view typed) {
  const std::string_view t = tr_core::text::trim_unicode(typed);
  if (t.find("://") != std::string_view::npos || t.starts_with("about:") || t.starts_with("data:")) {
    return std::string(t);
  }
  // Local hosts default to plain http, since local servers seldom have a certificate.
  if (t.starts_with("localhost") || t.starts_with("127.")) return "http://" + std::string(t);
  return "https://" + std::string(t);
}

}  // namespace tr_browser::browse
