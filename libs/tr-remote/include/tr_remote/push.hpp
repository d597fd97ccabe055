#pragma once
// Web Push to the paired phones: the VAPID key, the phones' subscriptions and
// the task that sends every notify event while the user is away.
#include <filesystem>
#include <memory>
#include <string>

#include "tr_core/base/broadcast.hpp"
#include "tr_core/base/json.hpp"
#include "tr_sync/node.hpp"

namespace tr_remote::push {

class Push {
 public:
  // Opens "vapid.key" and "subscriptions.json" in the folder, making the key when there is none.
  static std::shared_ptr<Push> open(const std::filesystem::path& folder);

  // The VAPID public key: unpadded base64url of its uncompressed point.
  std::string public_key() const;
  // Checks the subscription and keeps it as the device's one subscription.
  void subscribe(const std::string& device, const tr_core::json::Value& subscription);
  void unsubscribe(const std::string& device);

  // Sends every notify event of the channel to the subscriptions of paired devices, on a thread of its own,
  // until the channel closes.
  static void spawn(std::shared_ptr<Push> push, tr_sync::Trust trust,
                    tr_core::broadcast::Receiver<tr_core::json::Ordered> events);
};

}  // namespace tr_remote::push
