#include "tr_team/backup/services.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_team::backup {

namespace fs = std::filesystem;

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

struct HeaderIds {
  std::string team;
  std::string key;
};

void decode(const tr_core::json::Node& n, HeaderIds& out) {
  tr_core::json::Fields f(n, "Header", {"team", "key", "nonce"});
  out.team = f.required<std::string>("team");
  out.key = f.required<std::string>("key");
  (void)f.required<std::string>("nonce");
}

// The header of a backup file when it is one, else nothing.
std::optional<HeaderIds> header_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string magic(6, '\0');
  if (!in.read(magic.data(), 6) || (magic != "TRBK1\n" && magic != "EGBK1\n")) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) || in.eof()) return std::nullopt;
  try {
    return tr_core::json::read_text<HeaderIds>(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> data, const std::array<std::uint8_t, 16>& key, int c, int d) {
  const std::uint64_t k0 = load_le(std::span(key).first(8));
  const std::uint64_t k1 = load_le(std::span(key).last(8));
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() - (data.size() % 8);
  auto message = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  };
  for (std::size_t i = 0; i < whole; i += 8) message(load_le(data.subspan(i, 8)));
  message((std::uint64_t{data.size() & 0xFF} << 56) | load_le(data.subspan(whole)));
  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string digest(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0xFF);
  return fmt::format("{:016x}", siphash(bytes, {}, 1, 3));
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plain, std::span<const std::uint8_t, 24> nonce,
                                  std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> ad) {
  std::vector<std::uint8_t> out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                                 nullptr, nonce.data(), key.data()) != 0)
    throw tr_core::Error("encryption failed");
  out.resize(len);
  return out;
}

std::optional<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t, 24> nonce,
                                                 std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t> ad) {
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                 ad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string header_json(std::string_view team, std::string_view key_id, std::span<const std::uint8_t, 24> nonce) {
  const std::string n = tr_core::base64::encode_url({reinterpret_cast<const char*>(nonce.data()), nonce.size()});
  tr_core::json::Writer w;
  w.begin_object().field("team", team).field("key", key_id).field("nonce", n).end_object();
  return w.take();
}

std::string seal_file(std::string_view team, std::string_view key_id, std::span<const std::uint8_t, 24> nonce,
                      const BackupKey& key, std::string_view snapshot_json) {
  auto raw = decode_key(key);
  std::vector<std::uint8_t> sealed;
  try {
    sealed = encrypt(std::span(reinterpret_cast<const std::uint8_t*>(snapshot_json.data()), snapshot_json.size()),
                     nonce, raw, std::span(reinterpret_cast<const std::uint8_t*>(team.data()), team.size()));
  } catch (...) {
    sodium_memzero(raw.data(), raw.size());
    throw;
  }
  sodium_memzero(raw.data(), raw.size());
  std::string out = "TRBK1\n" + header_json(team, key_id, nonce) + "\n";
  out.append(sealed.begin(), sealed.end());
  return out;
}

RecoveryKey parse_recovery_key(std::string_view text) {
  const std::string_view t = tr_core::text::trim_unicode(text);
  if (t.size() <= 6 || (!t.starts_with("trkey1.") && !t.starts_with("egkey1.")))
    throw tr_core::Error("not a Tallowreach recovery key (it starts with trkey1.)");
  const std::string_view rest = t.substr(7);
  const auto first = rest.find('.');
  if (first == std::string_view::npos) throw tr_core::Error("the recovery key is incomplete");
  const auto second = rest.find('.', first + 1);
  if (second == std::string_view::npos) throw tr_core::Error("the recovery key is incomplete");
  RecoveryKey out;
  out.team = std::string(rest.substr(0, first));
  if (!is_uuid_text(out.team)) throw tr_core::Error("the recovery key is damaged");
  out.key_id = std::string(rest.substr(first + 1, second - first - 1));
  out.key = BackupKey{std::string(rest.substr(second + 1)), "", {}, 0};
  (void)decode_key(out.key);
  return out;
}

std::string recovery_key_text(std::string_view team, std::string_view key_id, const BackupKey& key) {
  return fmt::format("trkey1.{}.{}.{}", team, key_id, key.key);
}

fs::path expand_home(std::string_view path, const std::optional<fs::path>& user_home) {
  if (path.starts_with("~/") && user_home) return *user_home / std::string(path.substr(2));
  return fs::path(std::string(path));
}

std::string slug(std::string_view name, std::string_view team_id) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = tr_core::unicode::decode(name, i);
    if (d.cp == U'_' || tr_core::unicode::is_alnum(d.cp))
      out.append(name.substr(i, d.len));
    else
      out += '-';
    i += d.len;
  }
  const auto b = out.find_first_not_of('-');
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('-') - b + 1);
  return fmt::format("{}-{}", out, tr_core::unicode::first_chars(team_id, 8));
}

std::string file_name(std::chrono::system_clock::time_point at, std::string_view device) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  // The milliseconds are written here: {fmt} leaves them out of "%S" for a time of milliseconds on some versions.
  return fmt::format("{:%Y%m%dT%H%M%S}.{:03}Z-{}.trbackup", secs, (ms - secs).count(), device.substr(0, 8));
}

namespace {

// The time a backup file's name begins with, as "YYYYMMDDTHHMMSS.mmm", and whether the name wrote the milliseconds;
// a name of another form is its own key.
std::pair<std::string, bool> written_at(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dash = name.find('-');
  const std::string_view time = std::string_view(name).substr(0, dash == std::string::npos ? name.size() : dash);
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const bool seconds = time.size() >= 15 && digits(time.substr(0, 8)) && time[8] == 'T' && digits(time.substr(9, 6));
  if (seconds && time.size() == 16 && time[15] == 'Z') return {std::string(time.substr(0, 15)) + ".000", false};
  if (seconds && time.size() == 20 && time[15] == '.' && digits(time.substr(16, 3)) && time[19] == 'Z')
    return {std::string(time.substr(0, 19)), true};
  return {name, false};
}

}  // namespace

bool written_before(const fs::path& a, const fs::path& b) {
  return std::tuple(written_at(a), a) < std::tuple(written_at(b), b);
}

fs::path newest_for(const fs::path& path, std::string_view team, std::string_view key_id) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  std::vector<fs::path> folders{path};
  auto children = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e))
      if (it->is_directory(e)) out.push_back(it->path());
    return out;
  };
  for (const auto& sub : children(path)) {
    folders.push_back(sub);
    if (sub.filename() == "Tallowreach backups" || sub.filename() == "Emberglade backups")
      for (const auto& team_dir : children(sub)) folders.push_back(team_dir);
  }
  std::vector<fs::path> found;
  for (const auto& dir : folders) {
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
      const auto ext = it->path().extension();
      if (ext != ".trbackup" && ext != ".egbackup") continue;
      const auto header = header_of(it->path());
      if (header && header->team == team && header->key == key_id) found.push_back(it->path());
    }
  }
  if (found.empty()) throw tr_core::Error(fmt::format("no backup for this team and key in {}", path.string()));
  return *std::max_element(found.begin(), found.end(), written_before);
}

}  // namespace tr_team::backup
