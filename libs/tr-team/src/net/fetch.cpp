// Fetching one library file from teammates, checked against its hash.
#include <future>
#include <thread>

#include "net/frames.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/digest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_team {

std::string fetch_blob(const Teams& teams, Network& network, std::string_view sha256) {
  // A thread that serves a teammate would hold that connection open while it dials others.
  if (net::serving_here()) throw tr_core::Error("the teammate fetcher does not run while serving a teammate");
  if (!tr_core::digest::is_sha256(sha256)) throw tr_core::Error("bad hash");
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
        const auto bytes = reply.blob ? tr_core::base64::decode(*reply.blob) : std::nullopt;
        if (!bytes || tr_core::digest::sha256_hex(*bytes) != sha256)
          throw tr_core::Error("a teammate sent a damaged file");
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
