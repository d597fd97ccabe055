#include "tr_cli/sync.hpp"

#include "args/builder.hpp"

namespace tr_cli {

build::ActionSet<sync::SyncAction> sync_actions() {
  using S = sync::SyncAction;
  using build::Cmd;
  build::ActionSet<S> set;
  set.add(Cmd<S::Pair>("pair", "Show a pairing code (QR) for another device, and wait for it to join"));
  set.add(Cmd<S::Join>("join", "Pair with a device that is showing a pairing code").pos("code", &S::Join::code));
  set.add(Cmd<S::Now>("now", "Sync with every paired device now"));
  set.add(Cmd<S::Devices>("devices", "List paired devices"));
  set.add(Cmd<S::Revoke>("revoke", "Stop trusting a device (it keeps what it already has)").pos("id", &S::Revoke::id));
  set.add(Cmd<S::Listen>("listen", "Stay online so other devices can sync with this one")
              .opt("every", &S::Listen::every,
                   {.help = "Also sync with paired devices every this many seconds", .def = "300"}));
  return set;
}

}  // namespace tr_cli
