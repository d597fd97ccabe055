#include "open.hpp"

#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/node.hpp"
#include "tr_web/ext_link.hpp"

namespace tr_cli {

tr_webtest::RemoteOpener remote_opener(const tr_core::Environment& env) {
  return [env](std::chrono::seconds allow, std::string_view label, const std::optional<std::string>& code) {
    return tr_web::connect(allow, label, code, env).link;
  };
}

tr_core::store::Store open_store(const tr_core::Home& home) { return tr_core::store::Store::open_default(home); }

tr_core::llm::Router router(const tr_core::Home& home) {
  auto config = tr_core::config::Config::load(home);
  return tr_core::llm::Router::from_config(config.llm, home.environment());
}

std::shared_ptr<tr_sync::Node> start_sync_node(const tr_core::Home& home, std::shared_ptr<tr_sync::SharedStore> store) {
  auto config = tr_core::config::Config::load(home);
  return tr_sync::Node::start(home.dir, {.settings = config.sync, .store = std::move(store)});
}

}  // namespace tr_cli
