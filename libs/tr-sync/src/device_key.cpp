// The device key file, owner-only writes and the default device name.
#include "tr_sync/device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_core/home.hpp"

namespace tr_sync {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void io_error(int err) { throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(err)); }

// The whole file, or the errno of the failed open or read.
struct KeyRead {
  std::string bytes;
  int err = 0;
};

KeyRead read_key_file(const fs::path& path) {
  tr_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {{}, errno};
  KeyRead out;
  std::array<char, 64> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, errno};
    }
    if (n == 0) break;
    out.bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (out.bytes.size() > 32) break;  // already too long to be a key
  }
  return out;
}

tr_net::SecretKey key_of(const std::string& bytes) {
  if (bytes.size() != 32) tr_core::fail("device key is corrupt");
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(bytes[i]);
  tr_net::SecretKey key = tr_net::SecretKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      io_error(errno);
    }
    off += static_cast<std::size_t>(n);
  }
}

// A name beside `path` that no other writer uses: the name, a random tag, ".tmp".
fs::path unique_temp(const fs::path& path) {
  if (sodium_init() < 0) tr_core::fail("the random source is not available");
  std::array<std::uint8_t, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::string hex;
  for (std::uint8_t b : tag) hex += fmt::format("{:02x}", b);
  return fs::path(path).concat(fmt::format(".{}.tmp", hex));
}

// Writes, syncs and closes an exclusively created owner-only file; removes it on failure.
void write_synced(const fs::path& tmp, std::span<const std::uint8_t> bytes) {
  tr_core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) io_error(errno);
  try {
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) io_error(errno);
    if (fd.close() != 0) io_error(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void sync_folder(const fs::path& folder) {
  tr_core::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

tr_net::SecretKey load_or_create_key(const fs::path& path) {
  KeyRead read = read_key_file(path);
  if (read.err == 0) return key_of(read.bytes);
  if (read.err != ENOENT) io_error(read.err);

  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) io_error(ec.value());
  }
  tr_net::SecretKey key = tr_net::SecretKey::generate();
  fs::path tmp = unique_temp(path);
  write_synced(tmp, key.seed());
  int linked = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err != EEXIST) io_error(err);
    // Another process made the key first: use that one.
    KeyRead again = read_key_file(path);
    if (again.err != 0) io_error(again.err);
    return key_of(again.bytes);
  }
  sync_folder(path.parent_path());
  return key;
}

tr_net::SecretKey device_key(const fs::path& home) {
  return load_or_create_key(tr_core::home_file(home, tr_core::Location::sync) / "device.key");
}

void create_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  tr_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) io_error(errno);
  write_all(fd.get(), bytes);
  if (fd.close() != 0) io_error(errno);
}

void write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path tmp = unique_temp(path);
  write_synced(tmp, bytes);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    io_error(err);
  }
  sync_folder(path.parent_path());
}

std::string default_device_name() {
  const auto run = tr_core::platform::run_for_output("hostname", {"-s"}, 4096);
  if (!run || !tr_core::text::valid_utf8(run->out)) return "device";
  std::string name(tr_core::text::trim_unicode(run->out));
  return name.empty() ? "device" : name;
}

}  // namespace tr_sync
