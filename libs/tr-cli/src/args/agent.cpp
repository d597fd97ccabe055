#include "tr_cli/agent.hpp"

#include "args/builder.hpp"

namespace tr_cli {

build::ActionSet<agent::AgentAction> agent_actions() {
  using A = agent::AgentAction;
  using build::Cmd;
  build::ActionSet<A> set;
  set.add(Cmd<A::List>("list", "Show each feature and whether it is on").opt("json", &A::List::json));
  set.add(Cmd<A::On>("on", "Turn features on").pos("features", &A::On::features));
  set.add(Cmd<A::Off>("off", "Turn features off").pos("features", &A::Off::features));
  return set;
}

}  // namespace tr_cli
