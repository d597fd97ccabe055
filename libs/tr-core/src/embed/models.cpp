#include "embed/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"

#ifndef TR_MODELS_BUILD_DIR
#define TR_MODELS_BUILD_DIR "models"
#endif

namespace tr_core::embed {
namespace fs = std::filesystem;

namespace detail {

std::vector<fs::path> model_folders() {
  std::vector<fs::path> out;
  if (const char* env = std::getenv("TR_MODELS_DIR"); env && *env) out.emplace_back(env);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path canon = fs::canonical(exe, ec);
    if (!ec) {
      fs::path dir = canon.parent_path();
      out.push_back(dir / "../Resources/models");
      out.push_back(dir / "models");
    }
  }
  out.emplace_back(TR_MODELS_BUILD_DIR);
  return out;
}

namespace {

std::string joined(const std::vector<fs::path>& folders) {
  std::string s;
  for (const auto& f : folders) {
    if (!s.empty()) s += ", ";
    s += f.string();
  }
  return s;
}

// A regular file opened for reading, or -1.
int open_regular(const fs::path& p, std::uint64_t& size) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

[[noreturn]] void not_found(std::string_view name, const std::vector<fs::path>& folders) {
  fail("model file {} not found (looked in {})", name, joined(folders));
}

}  // namespace

std::string joined_folders() { return joined(model_folders()); }

bool any_model_file(std::initializer_list<std::string_view> names) {
  for (const auto& folder : model_folders()) {
    for (auto name : names) {
      std::error_code ec;
      if (fs::symlink_status(folder / fs::path(name), ec).type() != fs::file_type::not_found && !ec) return true;
    }
  }
  return false;
}

std::string files_digest(std::initializer_list<std::string_view> names) {
  if (sodium_init() < 0) fail("libsodium could not start");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(1 << 20);
  for (auto name : names) {
    auto file = ModelFile::open(name);
    for (std::uint64_t left = file.size(); left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      file.read(buf.data(), n);
      crypto_hash_sha256_update(&state, buf.data(), n);
      left -= n;
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

ModelFile ModelFile::open(std::string_view name) {
  auto folders = model_folders();
  for (const auto& folder : folders) {
    fs::path p = folder / fs::path(name);
    std::uint64_t size = 0;
    int fd = open_regular(p, size);
    if (fd < 0) continue;
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
      ::close(fd);
      continue;
    }
    ModelFile m;
    m.path_ = p;
    m.file_.reset(f);
    m.size_ = size;
    return m;
  }
  not_found(name, folders);
}

void ModelFile::read(void* dst, std::size_t n) {
  if (n == 0) return;
  if (std::fread(dst, 1, n, file_.get()) != n) {
    if (std::ferror(file_.get())) fail("reading {}: {}", path_.string(), os_error(errno));
    fail("reading {}: unexpected end of file", path_.string());
  }
}

void ModelFile::skip(std::uint64_t n) {
  if (n == 0) return;
  if (::fseeko(file_.get(), static_cast<off_t>(n), SEEK_CUR) != 0)
    fail("reading {}: {}", path_.string(), os_error(errno));
}

}  // namespace detail

Bytes read_model_file(std::string_view name) {
  auto folders = detail::model_folders();
  for (const auto& folder : folders) {
    fs::path p = folder / fs::path(name);
    std::uint64_t size = 0;
    int fd = detail::open_regular(p, size);
    if (fd < 0) continue;
    Bytes data;
    bool ok = true;
    try {
      data.resize(size);
      std::size_t got = 0;
      while (got < data.size()) {
        ssize_t r = ::read(fd, data.data() + got, data.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          ok = false;
          break;
        }
        got += static_cast<std::size_t>(r);
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    ::close(fd);
    if (ok) return data;
  }
  detail::not_found(name, folders);
}

}  // namespace tr_core::embed
