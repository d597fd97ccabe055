// The node's shared state: pairing tokens, the local peer files and the trust rule.
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "node/inner.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/device_key.hpp"

namespace tr_sync {

namespace {

namespace json = tr_core::json;

// The bytes of a UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_length_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5U) == 6 ? 2 : (b >> 4U) == 14 ? 3 : (b >> 3U) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1FU) : n == 3 ? (b & 0x0FU) : (b & 0x07U);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6U) != 2) return 0;
    cp = (cp << 6U) | (c & 0x3FU);
  }
  return n;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::string> read_id_list(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::try_parse(text.str());
  std::vector<std::string> ids;
  if (!value || !value->is_array()) return ids;
  for (const auto& v : *value) {
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

void write_id_list(const fs::path& path, const std::vector<std::string>& ids) {
  const std::string text = json::write(json::Value(ids));
  write_private_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Adds `id` to the list in `name` of the folder unless it is there, under this process's lock
// and the folder's "peers.lock".
void add_to_id_list(std::mutex& held, const fs::path& folder, const char* name, const std::string& id) {
  std::lock_guard hold(held);
  auto lock = tr_core::platform::lock_file(folder / "peers.lock");
  const auto path = folder / name;
  auto ids = read_id_list(path);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  write_id_list(path, ids);
}

}  // namespace

SharedStore::SharedStore(tr_core::store::Store store)
    : store(std::make_unique<tr_core::store::Store>(std::move(store))) {}
SharedStore::~SharedStore() = default;

std::string clean_name(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size() && count < 64;) {
    char32_t cp = 0;
    const std::size_t n = utf8_length_at(name, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
    if (!control) {
      out.append(name.substr(i, n));
      ++count;
    }
    i += n;
  }
  return out;
}

bool Inner::take_token(std::string_view token, std::string_view claimant) {
  std::lock_guard hold(tokens_lock_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(tokens_, [&](const PairToken& t) { return t.expires <= now; });
  for (auto& t : tokens_) {
    if (!equal_in_constant_time(t.token, token)) continue;
    // Used once: a claimed token serves nobody, its first user included.
    if (t.claimed_by) return false;
    t.claimed_by = std::string(claimant);
    return true;
  }
  return false;
}

void Inner::give_back_token(std::string_view token, std::string_view claimant) {
  std::lock_guard hold(tokens_lock_);
  for (auto& t : tokens_) {
    if (!equal_in_constant_time(t.token, token)) continue;
    if (t.claimed_by && *t.claimed_by == claimant) t.claimed_by.reset();
    return;
  }
}

std::string Inner::add_token() {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += kHex[randombytes_random() >> 28U];
  std::lock_guard hold(tokens_lock_);
  tokens_.push_back({token, std::chrono::steady_clock::now() + limits.token_life, std::nullopt});
  return token;
}

void Inner::note_synced(std::string_view peer) {
  bool any = false;
  {
    std::lock_guard hold(tokens_lock_);
    for (auto& t : tokens_) {
      if (t.claimed_by && *t.claimed_by == peer && !t.joined) any = t.joined = true;
    }
  }
  if (any) joined_.notify_all();
}

std::optional<std::string> Inner::wait_joined(std::string_view token, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock hold(tokens_lock_);
  std::optional<std::string> who;
  joined_.wait_until(hold, deadline, [&] {
    for (const auto& t : tokens_) {
      if (t.joined && equal_in_constant_time(t.token, token)) who = t.claimed_by;
    }
    return who.has_value();
  });
  return who;
}

std::vector<std::string> Inner::session_only() const {
  return read_id_list(replica.parent_path() / "session-only.json");
}

void Inner::mark_session_only(const std::string& id) {
  add_to_id_list(files_lock_, replica.parent_path(), "session-only.json", id);
}

std::vector<std::string> Inner::revoked_here() const { return read_id_list(replica.parent_path() / "revoked.json"); }

void Inner::mark_revoked_here(const std::string& id) {
  add_to_id_list(files_lock_, replica.parent_path(), "revoked.json", id);
}

void Inner::lift_revoked_here(const std::string& id) {
  std::lock_guard hold(files_lock_);
  auto lock = tr_core::platform::lock_file(replica.parent_path() / "peers.lock");
  const auto path = replica.parent_path() / "revoked.json";
  auto ids = read_id_list(path);
  const auto before = ids.size();
  std::erase(ids, id);
  if (ids.size() != before) write_id_list(path, ids);
}

std::uint64_t Inner::start_serving(const std::string& peer, const tr_net::Connection& conn) {
  std::optional<tr_net::Connection> older;
  std::uint64_t serial = 0;
  {
    std::lock_guard hold(serving_lock_);
    serial = ++serving_serial_;
    auto [it, added] = serving_.try_emplace(peer, serial, conn);
    if (!added) {
      older = std::move(it->second.second);
      it->second = {serial, conn};
    }
  }
  // Outside the lock: a close may wait a moment for the peer's acknowledgements.
  if (older) older->close(1, "sync failed");
  return serial;
}

void Inner::stop_serving(const std::string& peer, std::uint64_t serial) {
  std::lock_guard hold(serving_lock_);
  const auto it = serving_.find(peer);
  if (it != serving_.end() && it->second.first == serial) serving_.erase(it);
}

bool Trust::is_trusted(std::string_view id) const {
  if (id == inner_->id) return false;
  const auto revoked = inner_->revoked_here();
  if (std::find(revoked.begin(), revoked.end(), id) != revoked.end()) return false;
  return inner_->kept->is_trusted(id);
}

std::vector<AgentPeer> Trust::agents() const {
  std::ifstream in(inner_->agents_file(), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::try_parse(text.str());
  if (!value || !value->is_array()) return {};
  std::vector<AgentPeer> out;
  for (const auto& v : *value) {
    if (!v.is_object()) return {};
    const auto id = v.find("id");
    const auto name = v.find("name");
    const auto added = v.find("added_at");
    if (id == v.end() || name == v.end() || added == v.end() || !id->is_string() || !name->is_string() ||
        !added->is_string()) {
      return {};
    }
    out.push_back({id->get<std::string>(), name->get<std::string>(), added->get<std::string>()});
  }
  return out;
}

bool Trust::is_agent(std::string_view id) const {
  const auto list = agents();
  return std::any_of(list.begin(), list.end(), [&](const AgentPeer& a) { return a.id == id; });
}

std::string Trust::pair_agent(std::string_view token, std::string_view key, std::string_view name) {
  if (key == inner_->id) tr_core::fail("that pairing code is from this device");
  if (is_trusted(key)) tr_core::fail("this key already belongs to a paired device; an agent needs its own");
  if (!inner_->take_token(token, key)) tr_core::fail("the code was already used or has expired");
  try {
    auto list = agents();
    std::erase_if(list, [&](const AgentPeer& a) { return a.id == key; });
    const std::string trimmed(tr_core::text::trim_unicode(name));
    list.push_back({std::string(key), clean_name(trimmed),
                    tr_replica::device_time(
                        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))});
    json::Ordered arr = json::Ordered::array();
    for (const auto& a : list) {
      json::Ordered o;
      o["id"] = a.id;
      o["name"] = a.name;
      o["added_at"] = a.added_at;
      arr.push_back(std::move(o));
    }
    const std::string text = json::write_pretty(arr);
    write_private_file(inner_->agents_file(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  } catch (...) {
    inner_->give_back_token(token, key);
    throw;
  }
  return inner_->name;
}

}  // namespace tr_sync
