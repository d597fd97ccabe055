// Joining a team through an invite: a member at one of the invite's addresses hands out the log,
// this device appends its join, stores the team and syncs once with that member.
#include <filesystem>

#include <fmt/format.h>

#include "lib/merge.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

namespace {

// The addresses of a reply that name the member they are stored under, this device's left out.
AddrMap usable_addrs(const AddrMap& received, const std::string& self) {
  AddrMap out;
  for (const auto& [member, addr] : received)
    if (member != self && addr.id.to_string() == member) out.emplace(member, addr);
  return out;
}

}  // namespace

SyncReport Teams::join(Network& network, const Link& link, std::string_view member_name) const {
  const std::string name(tr_core::text::trim_unicode(member_name));
  if (name.empty()) throw tr_core::Error("say what your teammates should call you");
  if (link.grant.expires_at < log::now()) throw tr_core::Error("this invite has expired; ask an admin for a new one");
  std::error_code ec;
  if (std::filesystem::exists(path(link.team), ec) && view(link.team).role)
    throw tr_core::Error(fmt::format("you're already in {}", link.name));

  tr_core::Error last("the invite has no members to join through");
  for (const auto& address : link.addrs) {
    const std::string member = address.id.to_string();
    if (member == id_) throw tr_core::Error("that invite is from this device");
    try {
      Request request = Request::empty(link.team);
      request.grant = link.grant;
      Reply reply;
      {
        auto channel = network.dial_address(address);
        reply = Reply::parse(channel->request(request.json()));
        channel->close("done");
      }
      if (!reply.ok) throw tr_core::Error(reply.error.value_or("the member refused"));
      TeamFile file;
      file.log.team = link.team;
      merge_received(file.log, reply.entries);
      if (file.log.state().name.empty()) throw tr_core::Error("the member didn't send a valid member log");
      file.log.append(key_, log::op::Join{link.grant, name});
      file.addrs = usable_addrs(reply.addrs, id_);
      file.addrs.insert_or_assign(member, address);
      if (!save_new(link.team, file)) {
        // This device was in the team before: its file keeps what it holds and gains the join.
        locked(link.team, [&](TeamFile& held) {
          merge_received(held.log, file.log.entries);
          for (const auto& [id, addr] : file.addrs) held.addrs.insert_or_assign(id, addr);
        });
      }
      SyncOutcome first = sync_peer(network.dialer(), link.team, member);
      if (!first.report) throw tr_core::Error(first.error);
      tr_core::telemetry::record(home_, tr_core::telemetry::Event::team_joined());
      return std::move(*first.report);
    } catch (const std::exception& e) {
      last = tr_core::Error::from(e);
    }
  }
  throw last;
}

}  // namespace tr_team
