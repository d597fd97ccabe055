// Fetching one library file from teammates, checked against its hash.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "net/frames.hpp"
#include "tr_core/base/error.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_team {

namespace {

bool is_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Canonical padded standard base64 only.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4U]);
    out.push_back(kHex[b & 15U]);
  }
  return out;
}

}  // namespace

std::string fetch_blob(const Teams& teams, Network& network, std::string_view sha256) {
  // A thread that serves a teammate would hold that connection open while it dials others.
  if (net::serving_here()) throw tr_core::Error("the teammate fetcher does not run while serving a teammate");
  if (!is_hash(sha256)) throw tr_core::Error("bad hash");
  tr_core::Error last("no teammate has this file (or none is online)");
  for (const auto& team : teams.teams_holding(sha256)) {
    TeamFile file;
    try {
      file = teams.load(team);
    } catch (const std::exception&) {
      continue;
    }
    const log::State state = file.log.state();
    if (state.current(teams.id()) == nullptr) continue;
    for (const auto& m : state.members) {
      if (m.left_at || m.id == teams.id()) continue;
      try {
        tr_net::EndpointAddr to{tr_net::EndpointId::parse(m.id), {}};
        if (auto it = file.addrs.find(m.id); it != file.addrs.end()) to = it->second;
        Request request = Request::empty(team);
        request.kind = Kind::blob;
        request.blob = std::string(sha256);
        Reply reply;
        {
          auto channel = network.dial_address(to);
          reply = Reply::parse(channel->request(request.json()));
          channel->close("done");
        }
        if (!reply.ok) throw tr_core::Error(reply.error.value_or("the member refused"));
        const auto bytes = reply.blob ? decode_base64(*reply.blob) : std::nullopt;
        if (!bytes || sha256_hex(*bytes) != sha256) throw tr_core::Error("a teammate sent a damaged file");
        return *bytes;
      } catch (const std::exception& e) {
        last = tr_core::Error::from(e);
      }
    }
  }
  throw last;
}

std::string fetch_blob_within(std::shared_ptr<const Teams> teams, std::shared_ptr<Network> network,
                              std::string_view sha256, std::chrono::milliseconds limit) {
  auto task = std::make_shared<std::packaged_task<std::string()>>(
      [teams = std::move(teams), network = std::move(network), hash = std::string(sha256)] {
        return fetch_blob(*teams, *network, hash);
      });
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready)
    throw tr_core::Error("timed out fetching the file from teammates");
  return done.get();
}

}  // namespace tr_team
