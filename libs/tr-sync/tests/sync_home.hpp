#pragma once
// A home folder with its store and a running sync node on loopback, relays off.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "node/inner.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/node.hpp"
#include "tr_test.hpp"

namespace sync_test {

namespace fs = std::filesystem;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct SyncHome {
  explicit SyncHome(std::string name, tr_sync::Limits limits = {}) {
    tr_core::config::SyncConfig settings;
    settings.relay = false;
    settings.device_name = std::move(name);
    store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(dir / "tallowreach.db"));
    node = tr_sync::Node::start(dir.path(), {.settings = settings, .store = store, .limits = limits});
  }
  const std::string& id() const { return node->id(); }
  tr_sync::Trust trust() const { return tr_sync::Trust(tr_sync::inner_of(*node)); }
  fs::path replica() const { return dir / "sync" / "replica.automerge"; }
  // The address on 127.0.0.1, so dialling never wanders over other interfaces.
  tr_net::EndpointAddr loopback() const {
    tr_net::EndpointAddr a{node->endpoint()->id(), {}};
    a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, node->endpoint()->bound_sockets().front().port));
    return a;
  }
  tr_sync::Invite invite() const {
    auto i = node->invite();
    i.addr = loopback();
    return i;
  }
  std::set<std::string> goal_titles() {
    std::lock_guard hold(store->lock);
    std::set<std::string> out;
    for (const auto& g : store->store->goals(true)) out.insert(g.title);
    return out;
  }
  std::set<std::string> task_titles() {
    std::lock_guard hold(store->lock);
    std::set<std::string> out;
    for (const auto& g : store->store->goals(true)) {
      for (const auto& t : store->store->tasks_for_goal(g.id)) out.insert(t.title);
    }
    return out;
  }
  std::string add_goal(const std::string& title, const std::vector<std::string>& tasks) {
    std::lock_guard hold(store->lock);
    auto goal = store->store->create_goal(title, "", {});
    std::vector<tr_core::store::NewTask> batch;
    for (const auto& t : tasks) {
      tr_core::store::NewTask task;
      task.key = t;
      task.title = t;
      batch.push_back(std::move(task));
    }
    store->store->insert_tasks(goal.id, batch);
    return goal.id;
  }
  std::optional<tr_core::store::SyncPeer> peer(const std::string& id) {
    std::lock_guard hold(store->lock);
    for (auto& p : store->store->sync_peers()) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  // Whether this home records a finished session with the device within the limit. The responder of a sync
  // saves its replica and records the session after the initiator's sync has returned.
  bool recorded_sync_with(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto p = peer(id); p && p->last_sync_at) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  tr_test::TempDir dir;
  std::shared_ptr<tr_sync::SharedStore> store;
  std::shared_ptr<tr_sync::Node> node;
};

}  // namespace sync_test
