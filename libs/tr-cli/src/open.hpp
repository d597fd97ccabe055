#pragma once
// The store and the model router that a command or a server opens from a home folder.

namespace tr_core {
struct Home;
}
namespace tr_core::store {
class Store;
}
namespace tr_core::llm {
class Router;
}

namespace tr_cli {

// The store at home.store_path().
tr_core::store::Store open_store(const tr_core::Home& home);

// The model router built from the [llm] section of home's config.toml.
tr_core::llm::Router router(const tr_core::Home& home);

}  // namespace tr_cli
