#pragma once
// The actions of `tr sync`: pairing with the user's other devices and syncing with them.
#include <cstdint>
#include <string>
#include <variant>

namespace tr_cli::sync {

// The alternatives of SyncAction.
namespace sync_action {
// Show a pairing code for another device and wait for it to join.
struct Pair {
  bool operator==(const Pair&) const = default;
};
// Pair with a device that is showing a pairing code.
struct Join {
  std::string code{};
  bool operator==(const Join&) const = default;
};
struct Now {
  bool operator==(const Now&) const = default;
};
struct Devices {
  bool operator==(const Devices&) const = default;
};
// Stop trusting a device.
struct Revoke {
  std::string id{};
  bool operator==(const Revoke&) const = default;
};
// Stay online; also sync every `every` seconds.
struct Listen {
  std::int64_t every = 0;
  bool operator==(const Listen&) const = default;
};
}  // namespace sync_action

struct SyncAction {
  using Pair = sync_action::Pair;
  using Join = sync_action::Join;
  using Now = sync_action::Now;
  using Devices = sync_action::Devices;
  using Revoke = sync_action::Revoke;
  using Listen = sync_action::Listen;

  std::variant<Pair, Join, Now, Devices, Revoke, Listen> value{};
  bool operator==(const SyncAction&) const = default;
};

}  // namespace tr_cli::sync
