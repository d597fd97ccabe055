/*
 * Finds model files by trying the model folders in order, then reads them whole, streams them
 * through ModelFile, or identifies them by digest or by file status. A file that cannot be opened
 * in one folder is looked for in the next, and opening fails only when no folder is left.
 * files_digest joins the pieces: it opens the files, compares their identity with the one cached
 * beside the last of them, and hashes the contents only when the two differ.
 */
#include "embed/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/home.hpp"

#ifndef TR_MODELS_BUILD_DIR
// Without a definition from the build, the last folder tried is relative to the working directory.
#define TR_MODELS_BUILD_DIR "models"
#endif

namespace tr_core::embed {
namespace fs = std::filesystem;

namespace detail {

// Earlier folders win: the bundle's own, then those placed relative to the executable, then the
// build folder. The list is made anew on each call.
std::vector<fs::path> model_folders() {
  std::vector<fs::path> out;
  if (auto named = Bundle::current().models) out.push_back(std::move(*named));
  std::error_code ec;
  // When the executable's path cannot be resolved, its two folders are left out and the search
  // goes on with the others.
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
  // Asking the open descriptor, not the path, makes the type and size those of the very file that
  // will be read, even if the path is replaced meanwhile.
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
      // symlink_status does not follow a final link, so a dangling link counts as present. The ec
      // test drops lookups that failed, such as in a folder that may not be searched.
      if (fs::symlink_status(folder / fs::path(name), ec).type() != fs::file_type::not_found && !ec) return true;
    }
  }
  return false;
}

namespace {

// One line per file: its path, device, inode, size, and modification and change times.
std::string identity_of(const std::vector<ModelFile>& files) {
  std::string out;
  for (const auto& file : files) {
    struct stat st {};
    if (::fstat(::fileno(file.stream()), &st) != 0) fail("reading {}: {}", file.path().string(), os_error(errno));
    // The change time is there because it moves even when a program sets the modification time
    // back after an edit.
    out += fmt::format("{} {} {} {} {}.{:09} {}.{:09}\n", file.path().string(), st.st_dev, st.st_ino, st.st_size,
                       st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  return out;
}

// Hashes the contents as one run of bytes with nothing between files, so their order matters. It
// reads from each stream's current position, so the files must be freshly opened, and it leaves
// them at their end.
std::string sha256_prefix(std::vector<ModelFile>& files) {
  if (sodium_init() < 0) fail("libsodium could not start");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(1 << 20);
  for (auto& file : files) {
    // The length is the one noted at opening: a file that has shrunk since makes read() throw, and
    // bytes added later are not hashed.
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
  // Eight bytes give the 16 digits, high half first: 0xa7 becomes "a7".
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The whole file, or empty when it cannot be read.
std::string read_small(const fs::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1 << 16)) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Replaces the file through a temporary one beside it; a folder that cannot be
// written only leaves the digest uncached.
void write_small(const fs::path& path, const std::string& text) {
  // The process id in the name keeps two processes from writing to the same temporary file.
  const fs::path temp = path.string() + fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The rename swaps the file in one step, so a reader finds either the old text or the new, not a
  // part. After a short write or a failed rename the temporary file is removed.
  if (!whole || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

std::string files_digest(std::initializer_list<std::string_view> names) {
  std::vector<ModelFile> files;
  for (auto name : names) files.push_back(ModelFile::open(name));
  // With no names there is no last file to keep a cache beside, so the hash of no bytes is
  // returned directly.
  if (files.empty()) return sha256_prefix(files);
  const std::string identity = identity_of(files);
  const fs::path cache = files.back().path().string() + ".digest";
  const std::string cached = read_small(cache);
  // A cached text counts only if it is this identity followed by exactly 16 hex digits; a missing,
  // cut or stale one fails here and the files are hashed.
  if (cached.size() == identity.size() + 16 && cached.compare(0, identity.size(), identity) == 0 &&
      cached.find_first_not_of("0123456789abcdef", identity.size()) == std::string::npos)
    return cached.substr(identity.size());
  std::string digest = sha256_prefix(files);
  // Kept only when no file changed while it was read.
  if (identity_of(files) == identity) write_small(cache, identity + digest);
  return digest;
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
      // A failed fdopen leaves the descriptor with the caller, hence the close before the next
      // folder is tried.
      continue;
    }
    ModelFile m;
    m.path_ = p;
    // From here the stream owns the descriptor, and Closer's fclose closes both.
    m.file_.reset(f);
    m.size_ = size;
    return m;
  }
  not_found(name, folders);
}

void ModelFile::read(void* dst, std::size_t n) {
  if (n == 0) return;
  if (std::fread(dst, 1, n, file_.get()) != n) {
    // fread reports an error and an early end alike as a short count; ferror tells them apart, and
    // errno has a meaning only for the first.
    if (std::ferror(file_.get())) fail("reading {}: {}", path_.string(), os_error(errno));
    fail("reading {}: unexpected end of file", path_.string());
  }
}

// Seeking past the end is not an error in itself; it shows at the next read() of one or more
// bytes.
void ModelFile::skip(std::uint64_t n) {
  if (n == 0) return;
  if (::fseeko(file_.get(), static_cast<off_t>(n), SEEK_CUR) != 0)
    fail("reading {}: {}", path_.string(), os_error(errno));
}

}  // namespace detail

std::string model_files_identity() {
  const auto folders = detail::model_folders();
  std::string out;
  for (const std::string_view name : {"config.json", "minilm.f16.safetensors", "tokenizer.json", "rerank/config.json",
                                      "rerank/model.f16.safetensors", "rerank/tokenizer.json"}) {
    // A name found in no folder keeps its place as "-", so a file that appears or vanishes changes
    // the result. Nothing is opened or thrown for it.
    std::string line = "-";
    for (const auto& folder : folders) {
      const fs::path p = folder / fs::path(name);
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      line = fmt::format("{} {} {} {} {}.{:09} {}.{:09}", p.string(), st.st_dev, st.st_ino, st.st_size,
                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
      break;
    }
    out += line;
    out += '\n';
  }
  return out;
}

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
        // A signal may interrupt the read before any byte arrives; the same range is simply asked
        // for again.
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size seen at opening. As with an error, the partial
        // data is dropped and the next folder tried.
        if (r <= 0) {
          ok = false;
          break;
        }
        got += static_cast<std::size_t>(r);
      }
    } catch (const std::bad_alloc&) {
      // Catching this here lets the descriptor be closed and the search go on.
      ok = false;
    }
    ::close(fd);
    // An empty file skips the loop and is returned as empty data, not taken as missing.
    if (ok) return data;
  }
  detail::not_found(name, folders);
}

}  // namespace tr_core::embed
