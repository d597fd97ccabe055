#pragma once
// The store, the model router and the sync node that a command or a server opens from a home folder.
#include <memory>

#include "tr_core/fwd.hpp"
#include "tr_webtest/mod.hpp"

namespace tr_sync {
class Node;
struct SharedStore;
}  // namespace tr_sync

namespace tr_cli {

// The store at home.store_path().
tr_core::store::Store open_store(const tr_core::Home& home);

// The model router built from the [llm] section of home's config.toml.
tr_core::llm::Router router(const tr_core::Home& home);

// This device's sync node over the store handle, with home's [sync] settings;
// `tr sync` and `tr serve` start it the same way.
std::shared_ptr<tr_sync::Node> start_sync_node(const tr_core::Home& home, std::shared_ptr<tr_sync::SharedStore> store);

// The opener of a remote test run's extension link, for `tr test` and run_web_test alike.
tr_webtest::RemoteOpener remote_opener(const tr_core::Environment& env);

}  // namespace tr_cli
