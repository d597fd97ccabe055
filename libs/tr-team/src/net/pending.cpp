// Placeholder until the team protocol runs on the transport.
#include "tr_core/base/error.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

SyncReport Teams::join(Network&, const Link&, std::string_view) const {
  throw tr_core::Error("joining a team over the network is not part of this build yet");
}

}  // namespace tr_team
