// Placeholder until the team protocol runs on the transport.
#include "team/node.hpp"

#include "tr_core/base/error.hpp"

namespace tr_cli::teams {

TeamNode start_node(const std::shared_ptr<tr_team::Teams>&) {
  throw tr_core::Error("the team node is not part of this build yet");
}

}  // namespace tr_cli::teams
