#pragma once
// The desktop's shared state, opened once at start after the single-instance
// lock is taken: the model router, the one store connection behind a lock, and
// the teams (absent in this build), the slot of the sync node and the shared browser.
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
class Teams;
}

namespace tr_desktop_lib {

// The sync node, set once by the network start-up; empty until then.
class SyncSlot {
 public:
  std::shared_ptr<tr_sync::Node> get() const {
    std::lock_guard hold(m_);
    return node_;
  }
  void set(std::shared_ptr<tr_sync::Node> node) {
    std::lock_guard hold(m_);
    if (!node_) node_ = std::move(node);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<tr_sync::Node> node_;
};

struct AppState {
  tr_core::llm::Router router;
  std::shared_ptr<tr_core::store::Store> store;
  std::shared_ptr<AsyncLock> store_lock;  // one holder at a time for one operation, waiters in order
  std::shared_ptr<tr_team::Teams> teams;  // the team store; none while teams are off
  std::shared_ptr<SyncSlot> sync = std::make_shared<SyncSlot>();
  // The shared browser's slot and place and the run events kept for replay; empty in tests without one.
  std::shared_ptr<microbrowser::Host> browser;

  // Opens the store and builds the router from config.toml's [llm] section.
  // Throws tr_core::Error. Prints the "teams are off: " line. The store lock
  // hands its next holder to `post`.
  static AppState open(const tr_core::Home& home, const tr_core::config::Config& config,
                       std::function<void(std::function<void()>)> post);
};

}  // namespace tr_desktop_lib
