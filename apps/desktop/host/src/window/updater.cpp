/*
 * Finds, fetches, verifies and installs new builds of the program, driven by the page commands
 * that arrive in run. A check reads a manifest from the configured endpoints and keeps a newer
 * version under an id; a download fetches that version's archive and hands it on only once its
 * minisign signature verifies; an install unpacks the executable and the window shell module and
 * renames both into place. Offers and verified archives live between commands in one process-wide
 * store behind a mutex, so the page passes only ids. The calls therefore go check, download,
 * install, or check and then the combined command.
 */
#include "window/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/args.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/http.hpp"

namespace tr_desktop_lib::updater {

using tr_core::Error;
using tr_core::json::Value;

#if defined(__x86_64__)
// Fixed when the program is built, from the processor it is compiled for; any processor but these
// two stops the build.
const char* const kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
const char* const kPlatform = "linux-aarch64";
#else
#error "no update platform for this processor"
#endif

namespace {

// These two names are the only entries unpack accepts in an archive; the module's name is also the
// one Installation::running searches for.
constexpr std::string_view kExecutableName = "tallowreach";
constexpr std::string_view kModuleName = "tallowreach-desktop.so";

// Splits at line feeds and drops one carriage return before each, so "a\r\nb\n" gives "a" and "b"
// with no empty line at the end, while empty lines in between are kept. The results are views into
// the text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// sodium_init may be called again once it has succeeded, so each entry point that uses libsodium
// calls this itself rather than rely on an earlier one.
void start_sodium() {
  if (sodium_init() < 0) throw Error("cannot start the signature checks");
}

// As minisign prints key ids: the little-endian number in hexadecimal.
std::string key_id_text(const std::uint8_t* id) {
  std::string out;
  // The highest byte is last in memory, so the loop runs backwards: the bytes 01 02 03 04 05 06 07
  // 08 print as 0807060504030201.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
  return out;
}

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

// The setting is the whole minisign public key file in Base64, and the key line inside it is
// Base64 again, hence two rounds of decoding with a different failure text for each.
PublicKey parse_public_key(std::string_view setting) {
  start_sodium();
  auto fail = [](std::string_view why) {
    return Error(fmt::format("the updater's public key is not a minisign public key: {}", why));
  };
  auto file = tr_core::base64::decode(setting);
  if (!file) throw fail("it is not Base64 text");
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    throw fail("it has no comment line and key line");
  auto key = tr_core::base64::decode(lines[1]);
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    throw fail("its key line is not an Ed25519 key with its id");
  PublicKey out;
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, so the id
  // starts at 2 and the key at 10. The size check above keeps both copies in bounds.
  std::memcpy(out.id.data(), key->data() + 2, 8);
  std::memcpy(out.key.data(), key->data() + 10, 32);
  return out;
}

// Checks the form first, then the key id, then the signature over the data and last the global
// signature over the trusted comment. It takes the decoded signature file, not the Base64 text of
// the manifest. The trusted comment is returned only after both signatures hold; every failure
// throws.
std::string verify(const PublicKey& key, std::string_view data, std::string_view signature_file) {
  start_sodium();
  auto malformed = [](std::string_view why) {
    return Error(fmt::format("the update's signature is not a minisign signature: {}", why));
  };
  auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    throw malformed("it needs a comment, the signature, a trusted comment and the global signature");
  auto signature = tr_core::base64::decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature itself.
  if (!signature || signature->size() != 74) throw malformed("its signature line is not one");
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") throw malformed("it names an algorithm other than Ed25519");
  auto global = tr_core::base64::decode(lines[3]);
  if (!global || global->size() != 64) throw malformed("its global signature line is not one");

  const std::uint8_t* id = bytes(*signature) + 2;
  // Comparing ids first gives a message that names both keys. A matching id proves nothing alone,
  // since no signature covers it; the checks below decide.
  if (std::memcmp(id, key.id.data(), 8) != 0)
    throw Error(fmt::format("the update is signed with the key {}, not with the updater's key {}", key_id_text(id),
                            key_id_text(key.id.data())));
  const std::uint8_t* sig = bytes(*signature) + 10;
  int rc = 0;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. The two letters differ
  // only in case, so the comparison must stay exact or the wrong bytes are checked.
  if (algorithm == "ED") {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes(data), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.key.data());
  }
  if (rc != 0) throw Error("the update's signature does not verify against the updater's key");

  std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment's text, without
  // the "trusted comment: " label, the algorithm or the key id. This ties the comment to this one
  // signature.
  std::string signed_comment = signature->substr(10, 64) + std::string(trusted);
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0)
    throw Error("the update signature's trusted comment does not verify against the updater's key");
  return std::string(trusted);
}

namespace {

bool numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Orders two dot-separated pieces of a pre-release as -1, 0 or 1. Numbers are never converted, so
// their length cannot overflow anything: after leading zeros are dropped the longer one is larger,
// and 9 comes before 10 because one digit is fewer than two. Equal lengths fall through to the
// text comparison, which then agrees with the numeric order.
int compare_identifiers(std::string_view a, std::string_view b) {
  bool an = numeric(a), bn = numeric(b);
  if (an && bn) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (an != bn) {
    return an ? -1 : 1;  // numeric identifiers come first
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Answers below, equal or above zero. Only the three numbers and the pre-release count, and the
// first difference decides.
int compare(const SemanticVersion& a, const SemanticVersion& b) {
  const std::pair<unsigned, unsigned> parts[] = {{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}};
  for (auto [x, y] : parts)
    if (x != y) return x < y ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  std::string_view ra = a.pre_release, rb = b.pre_release;
  for (;;) {
    auto da = ra.find('.'), db = rb.find('.');
    // find answers npos when no dot is left, and substr(0, npos) then takes the whole rest as the
    // last piece.
    if (int c = compare_identifiers(ra.substr(0, da), rb.substr(0, db)); c != 0) return c;
    bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
    // All pieces so far were equal, so the one with more of them is later: alpha comes before
    // alpha.1, and alpha.1 before alpha.beta, because a numeric piece sorts ahead of a text one.
    if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
    ra.remove_prefix(da + 1);
    rb.remove_prefix(db + 1);
  }
}

namespace {

// A text member of a manifest object; nothing when absent (or null, when allowed).
std::optional<std::string> text_member(const Value& object, const char* name, std::string_view where, bool required) {
  auto it = object.find(name);
  // Null counts as absent only for optional members; a required one that is null falls through and
  // is refused as not being text.
  if (it == object.end() || (!required && it->is_null())) {
    if (required) throw Error(fmt::format("the update manifest has no \"{}\"{}", name, where));
    return std::nullopt;
  }
  if (!it->is_string()) throw Error(fmt::format("the update manifest's \"{}\"{} is not text", name, where));
  return it->get<std::string>();
}

}  // namespace

// Required are a semantic version, a "platforms" object and, in the platform's entry, "url" and
// "signature". Entries for other platforms are not looked at, so a mistake there does not matter
// here. The signature is kept as the Base64 text it came in; download decodes it.
Update parse_manifest(std::string_view text, std::string_view platform) {
  auto manifest = tr_core::json::try_parse(std::string(text));
  if (!manifest || !manifest->is_object()) throw Error("the update manifest is not a JSON object");
  Update u;
  // Dereferencing is sound because text_member with `required` set either answers a value or
  // throws.
  std::string version = *text_member(*manifest, "version", "", true);
  try {
    u.version = SemanticVersion::parse(version);
  } catch (const std::exception&) {
    throw Error(fmt::format("the update manifest's version `{}` is not a semantic version", version));
  }
  u.notes = text_member(*manifest, "notes", "", false).value_or("");
  u.pub_date = text_member(*manifest, "pub_date", "", false);
  auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object())
    throw Error("the update manifest has no \"platforms\" object");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) throw Error(fmt::format("the update manifest offers nothing for {}", platform));
  if (!entry->is_object()) throw Error(fmt::format("the update manifest's entry for {} is not an object", platform));
  std::string where = fmt::format(" for {}", platform);
  u.url = *text_member(*entry, "url", where, true);
  u.signature = *text_member(*entry, "signature", where, true);
  // Must come last: `platforms` and `entry` point into the manifest, which is emptied by the move.
  u.manifest = std::move(*manifest);
  return u;
}

fs::path running_executable() {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) throw Error(fmt::format("cannot find the running program: {}", ec.message()));
  constexpr std::string_view kGone = " (deleted)";
  // Linux adds this suffix once the running file's name has been replaced or removed, as happens
  // after an install in this same process. Without the cut, a second install would look for a file
  // by the wrong name.
  if (exe.ends_with(kGone)) exe.resize(exe.size() - kGone.size());
  return exe;
}

// Finds the files that install replaces, starting from the running executable rather than from a
// setting.
Installation Installation::running() {
  std::string exe = running_executable().string();
  std::error_code ec;
  Installation out;
  out.executable = exe;
  fs::path folder = out.executable.parent_path();
  // The module beside the executable wins. For /opt/app/bin/tallowreach the candidates are
  // /opt/app/bin/tallowreach-desktop.so and then /opt/app/lib/tallowreach/tallowreach-desktop.so.
  // A candidate that cannot be examined counts as not there, because `ec` takes the error.
  for (const fs::path& module : {folder / kModuleName, folder.parent_path() / "lib" / "tallowreach" / kModuleName})
    if (fs::is_regular_file(module, ec)) {
      out.shell_module = module;
      return out;
    }
  throw Error(fmt::format("the window shell {} is not beside {}", kModuleName, exe));
}

namespace {

// A number of a tar header field: octal digits, blanks and NULs around them.
std::optional<std::uint64_t> octal(std::string_view field) {
  std::uint64_t v = 0;
  bool digits = false, done = false;
  for (char c : field) {
    if (c >= '0' && c <= '7' && !done) {
      // Below 2^60, eight times the value plus seven still fits in 64 bits; from there on the
      // number is refused.
      if (v >> 60) return std::nullopt;
      v = v * 8 + static_cast<std::uint64_t>(c - '0');
      digits = true;
    } else if (c == ' ' || c == '\0') {
      // A blank or NUL ends the number only once a digit was seen, so leading blanks are skipped.
      // After that a further digit is refused: "12 3" is no number, while "0000644" with a NUL
      // gives 420.
      done = digits;
    } else {
      return std::nullopt;
    }
  }
  return digits ? std::optional(v) : std::nullopt;
}

// A field that fills its whole width has no NUL; find then answers npos and the entire field is
// taken.
std::string_view c_text(std::string_view field) { return field.substr(0, field.find('\0')); }

}  // namespace

// Reads the tar archive in memory and accepts exactly two regular files, the executable and the
// module, once each and in either order. Anything else throws, so no path from the archive ever
// reaches the file system.
Program unpack(std::string_view artifact) {
  constexpr size_t kBlock = 512;
  std::optional<std::string> executable, module;
  size_t at = 0;
  for (;;) {
    // Also catches an archive without its closing zero block, and one whose last file lacks its
    // padding, since `at` may by then lie past the end.
    if (at + kBlock > artifact.size()) throw Error("the update's archive is cut short");
    std::string_view header = artifact.substr(at, kBlock);
    // One block of zeros ends the archive; what follows it is not read.
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    auto recorded = octal(header.substr(148, 8));
    std::uint64_t sum = 0;
    // The checksum is defined with its own eight bytes read as blanks, which adds 8 * 32 = 256 to
    // the sum. Bytes must count as unsigned, or names outside ASCII would give another total.
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    if (!recorded || *recorded != sum) throw Error("the update's archive is damaged");
    std::string name(c_text(header.substr(0, 100)));
    // A POSIX archive may put the start of a long name in the prefix field.
    if (header.substr(257, 6) == std::string_view("ustar\0", 6) && !c_text(header.substr(345, 155)).empty())
      name.insert(0, std::string(c_text(header.substr(345, 155))).append("/"));
    // Archives made from the current folder name their entries "./name"; without this they would
    // match neither allowed name.
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    char type = header[156];
    auto size = octal(header.substr(124, 12));
    if (!size) throw Error("the update's archive is damaged");
    // Such headers can replace the name or size of the entries after them, which this reader does
    // not apply, so it refuses them instead of misreading what follows.
    if (type == 'x' || type == 'g')
      throw Error("the update's archive has extended headers; it must be a plain ustar or GNU tar archive");
    if (type != '0' && type != '\0')
      throw Error(fmt::format("the update's archive holds {}, which is not a regular file", name));
    std::optional<std::string>* slot =
        name == kExecutableName ? &executable : (name == kModuleName ? &module : nullptr);
    if (!slot)
      throw Error(
          fmt::format("the update's archive holds {}; it may hold only {} and {}", name, kExecutableName, kModuleName));
    if (*slot) throw Error(fmt::format("the update's archive holds {} twice", name));
    at += kBlock;
    // `at` is at most the archive's size here, as the header block was in bounds, so the
    // subtraction cannot wrap. Adding a huge recorded size to `at` could.
    if (*size > artifact.size() - at) throw Error("the update's archive is cut short");
    slot->emplace(artifact.substr(at, *size));
    // Contents are padded to whole blocks: 513 bytes advance by 1024, 512 by 512 and an empty file
    // by nothing.
    at += (*size + kBlock - 1) / kBlock * kBlock;
  }
  if (!executable) throw Error(fmt::format("the update's archive has no {}", kExecutableName));
  if (!module) throw Error(fmt::format("the update's archive has no {}", kModuleName));
  return Program{std::move(*executable), std::move(*module)};
}

namespace {

// Reads errno, so it must be called straight after the failed call, before anything that could
// change it.
Error os_failure(std::string_view what, const fs::path& path) {
  return Error(fmt::format("cannot {} {}: {}", what, path.string(), tr_core::os_error(errno)));
}

// Writes the content to a new file beside `target`, with the target's mode,
// and syncs it. Answers the new file's path.
fs::path write_beside(const fs::path& target, std::string_view content) {
  // The new file lies in the target's own folder because rename replaces a file in one step only
  // within one file system. mkostemp writes the real name over the X's in this string.
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw os_failure("write beside", target);
  auto fail = [&](std::string_view what) {
    // The error is built before close and unlink, either of which may overwrite errno.
    Error e = os_failure(what, name);
    ::close(fd);
    ::unlink(name.c_str());
    return e;
  };
  struct stat st {};
  // mkostemp creates the file readable by its owner alone, so the mode has to be set; 0755 serves
  // when the target cannot be examined.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (::fchmod(fd, mode) != 0) throw fail("set the mode of");
  // write may take only part of the content, so the loop goes on from what was taken, and a call
  // interrupted by a signal is repeated.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) throw fail("sync");
  // A failed close also means the content may not be stored. The descriptor must not be closed
  // again, so `fail` is not used here.
  if (::close(fd) != 0) {
    Error e = os_failure("write", name);
    ::unlink(name.c_str());
    throw e;
  }
  return name;
}

// Makes the renames in the folder last through a power cut. It is best effort: by then the new
// files are in place, so a failure is not reported.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Both new files are written and synced in full before either old one is touched, so a full disk
// or a missing write permission leaves the installation as it was. Then the module is replaced,
// and after it the executable. The lock keeps two installs in this process from mixing their files
// and from sharing the one ".previous" name.
void install(const Installation& where, const Program& program) {
  std::lock_guard lock(install_mutex());
  std::vector<fs::path> leftovers;
  auto clean = [&] {
    // Files already renamed no longer exist under these names; unlink then fails and the result is
    // ignored.
    for (const auto& p : leftovers) ::unlink(p.c_str());
  };
  try {
    fs::path new_module = write_beside(where.shell_module, program.shell_module);
    leftovers.push_back(new_module);
    fs::path new_executable = write_beside(where.executable, program.executable);
    leftovers.push_back(new_executable);
    // The old module stays reachable until the executable is in place too.
    fs::path previous = where.shell_module.parent_path() / ("." + where.shell_module.filename().string() + ".previous");
    ::unlink(previous.c_str());
    // A hard link gives the old module a second name without copying it. link refuses a name that
    // exists, hence the unlink of any earlier leftover just before.
    if (::link(where.shell_module.c_str(), previous.c_str()) != 0) throw os_failure("keep", where.shell_module);
    leftovers.push_back(previous);
    if (::rename(new_module.c_str(), where.shell_module.c_str()) != 0) throw os_failure("replace", where.shell_module);
    if (::rename(new_executable.c_str(), where.executable.c_str()) != 0) {
      Error e = os_failure("replace", where.executable);
      // Renaming the old module over the new one brings back a matching pair, as the old
      // executable is still in place.
      if (::rename(previous.c_str(), where.shell_module.c_str()) != 0)
        throw Error(fmt::format("{}, and cannot put the previous {} back: {}", e.message(), where.shell_module.string(),
                                tr_core::os_error(errno)));
      throw e;
    }
  } catch (...) {
    clean();
    throw;
  }
  // Both folders are synced before clean removes the old module's second name.
  sync_folder(where.shell_module.parent_path());
  sync_folder(where.executable.parent_path());
  clean();
}

namespace {

namespace http = tr_core::http;

// The address once it is one the updater may fetch.
http::Url checked_address(const std::string& url) {
  std::optional<http::Url> u = http::Url::try_parse(url);
  if (!u) throw Error(fmt::format("`{}` is not an address the updater can fetch", url));
  const std::string scheme = u->scheme();
  const std::string host = u->host();
  if (scheme == "https" && !host.empty()) return *u;
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) return *u;
  throw Error(fmt::format("the updater fetches only https addresses, not {}", url));
}

// One GET; the body is kept, and with a 200 answer the callbacks see its start and each chunk.
struct Transfer {
  std::function<void(std::optional<std::uint64_t> length)> on_start;
  std::function<void(size_t chunk)> on_chunk;
};

std::string fetch(const std::string& url, const Transfer& t) {
  const http::Url address = checked_address(url);
  // A redirect may only lead to https; a transfer that stalls for a minute ends.
  http::Options options;
  options.compressed = false;
  options.redirects = 5;
  const http::Client client({std::chrono::seconds(30), std::chrono::milliseconds(0), std::chrono::seconds(60)},
                            options);
  // Set when the answer starts and read at each chunk, so the body of an error page is not
  // reported as download progress.
  bool ok = false;
  http::Receiver receiver;
  receiver.on_start = [&](long status, std::optional<std::uint64_t> length) {
    ok = status == 200;
    if (ok && t.on_start) t.on_start(length);
  };
  receiver.on_chunk = [&](std::string_view chunk) {
    if (ok && t.on_chunk) t.on_chunk(chunk.size());
  };
  http::Request request;
  request.failure = fmt::format("cannot fetch {}", url);
  request.receiver = &receiver;
  http::Response response = client.send(address, request);
  if (response.status != 200) throw Error(fmt::format("the update server answered {} for {}", response.status, url));
  return std::move(response.body);
}

}  // namespace

void check_address(const std::string& url) { (void)checked_address(url); }

// Endpoints are tried in order, and the first that can be fetched decides. Only a failed fetch
// moves on to the next; a manifest that does not parse ends the check with its error.
std::optional<Update> check(const UpdaterSettings& settings, const SemanticVersion& current) {
  if (settings.endpoints.empty()) throw Error("the updater has no endpoint");
  std::optional<Error> last;
  for (const auto& endpoint : settings.endpoints) {
    std::string text;
    try {
      text = fetch(endpoint, Transfer{});
    } catch (const std::exception& e) {
      last = Error::from(e);
      continue;
    }
    Update update = parse_manifest(text);
    // An equal or older version is no update: with 1.4.0 running, an offer of 1.4.0 or 1.4.0-beta
    // gives nothing.
    if (compare(update.version, current) <= 0) return std::nullopt;
    return update;
  }
  // Reached only when every fetch failed. The list is not empty, so `last` holds an error.
  throw *last;
}

std::string download(const UpdaterSettings& settings, const Update& update, const OnEvent& on_event) {
  // The key and the signature's Base64 are checked before the transfer, so a mistake in either
  // costs no download.
  PublicKey key = parse_public_key(settings.pubkey);
  auto signature = tr_core::base64::decode(update.signature);
  if (!signature) throw Error("the update's signature is not Base64 text");
  Transfer t;
  t.on_start = [&](std::optional<std::uint64_t> length) {
    Value data = Value::object();
    // Null tells the page that the server gave no length.
    data["contentLength"] = length ? Value(*length) : Value(nullptr);
    on_event(Value{{"event", "Started"}, {"data", std::move(data)}});
  };
  t.on_chunk = [&](size_t chunk) { on_event(Value{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}); };
  std::string artifact = fetch(update.url, t);
  // "Finished" means the transfer has ended, not that the archive is accepted: verify runs after
  // it and may still throw.
  on_event(Value{{"event", "Finished"}});
  verify(key, artifact, *signature);
  return artifact;
}

namespace {

// What the commands hold between calls: offered updates and verified downloads, by id.
struct Held {
  std::mutex mutex;
  std::uint32_t next = 1;
  std::map<std::uint32_t, Update> updates;
  std::map<std::uint32_t, std::string> downloads;
};

Held& held() {
  static Held h;
  return h;
}

std::uint32_t id_arg(const std::string& key, const std::optional<Value>& args, std::string_view name) {
  const Value& v = args::arg(key, args, name);
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 4294967295u) return v.get<std::uint32_t>();
  // Covers whole numbers the JSON value holds as signed. 4294967295 passes, -1 and 4294967296 are
  // an invalid value, and 1.5 or a text is an invalid type.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4294967295)
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  if (v.is_number_integer())
    throw args::bad_arg(key, name, fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
  throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected u32", args::kind_name(v)));
}

// The configured update source; without one the package manager updates the program.
const UpdaterSettings& source(const Context& context) {
  if (!context.updater)
    throw Error(
        "updates come from the package manager: no update source is set ([updater] endpoint and pubkey in "
        "config.toml)");
  return *context.updater;
}

// Answers a copy, so the lock is free again before the long download starts.
Update held_update(std::uint32_t id) {
  std::lock_guard lock(held().mutex);
  auto it = held().updates.find(id);
  if (it == held().updates.end()) throw Error(fmt::format("no update is known by the id {}; check for one first", id));
  return it->second;
}

}  // namespace

// `where` is called only when something is installed, so checking and downloading work even where
// the installation cannot be located.
Value run(const Context& context, const Emit& emit, const std::string& key, std::string_view command,
          const std::optional<Value>& args, const std::function<Installation()>& where) {
  if (command == "check") {
    auto update = check(source(context), context.package.version);
    if (!update) return nullptr;
    std::lock_guard lock(held().mutex);
    std::uint32_t id = held().next++;
    // The answer is built before the update is moved into the store, since it reads the update's
    // fields.
    Value out{{"rid", id},
              {"currentVersion", context.version},
              {"version", update->version.to_string()},
              {"date", update->pub_date ? Value(*update->pub_date) : Value(nullptr)},
              {"body", update->notes},
              {"rawJson", update->manifest}};
    held().updates.emplace(id, std::move(*update));
    return out;
  }
  if (command == "download" || command == "download_and_install") {
    Update update = held_update(id_arg(key, args, "rid"));
    Value channel = args::arg(key, args, "onEvent");
    std::string artifact = download(source(context), update, [&](const Value& event) {
      Value payload = event;
      // The page's own "onEvent" value is sent back as the id of each event, which tells it which
      // download the event belongs to.
      payload["id"] = channel;
      if (emit) emit(kDownloadEvent, payload);
    });
    if (command == "download_and_install") {
      install(where(), unpack(artifact));
      return nullptr;
    }
    std::lock_guard lock(held().mutex);
    std::uint32_t id = held().next++;
    held().downloads.emplace(id, std::move(artifact));
    return id;
  }
  if (command == "install") {
    // Called only for its check: an unknown update id throws here, before the archive is looked
    // up.
    held_update(id_arg(key, args, "updateRid"));
    std::uint32_t bytes_id = id_arg(key, args, "bytesRid");
    std::string artifact;
    {
      std::lock_guard lock(held().mutex);
      auto it = held().downloads.find(bytes_id);
      if (it == held().downloads.end())
        throw Error(fmt::format("no downloaded update is known by the id {}; download it first", bytes_id));
      // Copied so that the lock is not held while files are written and synced.
      artifact = it->second;
    }
    install(where(), unpack(artifact));
    std::lock_guard lock(held().mutex);
    // Dropped only after install succeeded; after a failure the page can try again with the same
    // id and no new download.
    held().downloads.erase(bytes_id);
    return nullptr;
  }
  throw Error(fmt::format("Command {} not found", key));
}

}  // namespace tr_desktop_lib::updater
