#pragma once
// Web Push to the paired phones: the VAPID key, the phones' subscriptions and
// the task that sends every notify event while the user is away.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/broadcast.hpp"
#include "tr_core/base/http.hpp"
#include "tr_core/base/json.hpp"
#include "tr_sync/node.hpp"

namespace tr_remote::web_push {

// The push services whose subscriptions are taken, each with its subdomains.
inline constexpr std::string_view kServiceHosts[] = {
    "fcm.googleapis.com",         // Firebase Cloud Messaging
    "web.push.apple.com",         // Apple
    "push.services.mozilla.com",  // Mozilla
    "notify.windows.com",         // Windows Push Notification Services
};
// How long a message waits at its service, and how long a token is valid.
inline constexpr std::chrono::seconds kLifetime{3600};
// The time limit of one push request.
inline constexpr std::chrono::seconds kRequestTime{15};

// The VAPID key pair (P-256).
class Key;

// One push request, ready to send.
struct Message {
  std::vector<tr_core::http::Header> headers;
  std::string body;
};

// A checked subscription: its push resource and the keys its messages are encrypted for.
class Builder {
 public:
  const tr_core::http::Url& endpoint() const { return endpoint_; }
  // The POST of `plaintext`, encrypted for the subscription ("aes128gcm") and signed with `key` for `contact`,
  // valid from `now` for kLifetime.
  Message build(std::string_view plaintext, const Key& key, std::string_view contact,
                std::chrono::system_clock::time_point now) const;

 private:
  friend Builder builder(const tr_core::json::Value& subscription);
  Builder(tr_core::http::Url endpoint, std::string p256dh, std::string auth);
  tr_core::http::Url endpoint_;
  std::string p256dh_;  // the phone's uncompressed point
  std::string auth_;    // 16 bytes
};

// The one check of a subscription object: "no push address", "not a push address", "{host} isn't a browser push
// service", "bad `auth`", "bad `p256dh`".
Builder builder(const tr_core::json::Value& subscription);

class Push {
 public:
  // Opens "vapid.key" and "subscriptions.json" in the folder, making the key when there is none.
  static std::shared_ptr<Push> open(const std::filesystem::path& folder);
  ~Push();
  Push(const Push&) = delete;
  Push& operator=(const Push&) = delete;

  // The VAPID public key: unpadded base64url of its uncompressed point.
  std::string public_key() const;
  // Checks the subscription and keeps it as the device's one subscription.
  void subscribe(const std::string& device, const tr_core::json::Value& subscription);
  void unsubscribe(const std::string& device);

  // Sends every notify event of the channel (but those "at_mac") to the subscriptions of paired devices, on a
  // thread of its own, until the channel closes. A device no longer paired loses its subscription unsent; a request
  // takes no proxy and follows no redirect, and a 404 or 410 removes the subscription.
  static void spawn(std::shared_ptr<Push> push, tr_sync::Trust trust,
                    tr_core::broadcast::Receiver<tr_core::json::Ordered> events);
  // The same on the calling thread.
  void run(const tr_sync::Trust& trust, tr_core::broadcast::Receiver<tr_core::json::Ordered>& events);

 private:
  Push(std::unique_ptr<Key> key, std::filesystem::path path, tr_core::http::Client client,
       std::map<std::string, tr_core::json::Value> subscriptions);
  // Writes the map over "subscriptions.json"; called with the mutex held.
  void save() const;
  // One notify event to every subscription, one request after the other.
  void send_all(const tr_sync::Trust& trust, const tr_core::json::Ordered& event);

  std::unique_ptr<Key> key_;
  std::filesystem::path path_;
  tr_core::http::Client client_;
  mutable std::mutex mutex_;
  std::map<std::string, tr_core::json::Value> subscriptions_;
};

}  // namespace tr_remote::web_push
