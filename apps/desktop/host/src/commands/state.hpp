#pragma once
// The desktop's shared state, opened once at start after the single-instance
// lock is taken: the model router, the one store connection behind a lock, the
// team store (absent when it could not be opened), the slots of the sync node
// and of its endpoint for the team commands, and the shared browser.
#include <functional>
#include <memory>
#include <mutex>

#include "base/async_lock.hpp"
#include "browser/microbrowser.hpp"

#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"

namespace tr_sync {
class Node;
}
namespace tr_team {
class Network;
class Teams;
}  // namespace tr_team

namespace tr_desktop_lib {

// A value set once by the network start-up; empty until then.
template <class T>
class SetOnce {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard hold(m_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard hold(m_);
    if (!value_) value_ = std::move(value);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> value_;
};

// The sync node.
using SyncSlot = SetOnce<tr_sync::Node>;
// The sync node's endpoint as the team commands use it.
using TeamNetworkSlot = SetOnce<tr_team::Network>;

struct AppState {
  tr_core::llm::Router router;
  std::shared_ptr<tr_core::store::Store> store;
  std::shared_ptr<AsyncLock> store_lock;  // one holder at a time for one operation, waiters in order
  std::shared_ptr<tr_team::Teams> teams;  // none when the team store could not be opened
  std::shared_ptr<SyncSlot> sync = std::make_shared<SyncSlot>();
  std::shared_ptr<TeamNetworkSlot> team_network = std::make_shared<TeamNetworkSlot>();
  // The shared browser's slot and place and the run events kept for replay; empty in tests without one.
  std::shared_ptr<microbrowser::Host> browser;

  // Opens the store, builds the router from config.toml's [llm] section and
  // opens the team store. Throws tr_core::Error; a team store that cannot be
  // opened is only reported, on a "teams are off: " line. The store lock hands
  // its next holder to `post`.
  static AppState open(const tr_core::Home& home, const tr_core::config::Config& config,
                       std::function<void(std::function<void()>)> post);
};

}  // namespace tr_desktop_lib
