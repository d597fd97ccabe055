#include "commands/state.hpp"

#include <iostream>

namespace tr_desktop_lib {

AppState AppState::open(const tr_core::Home& home, const tr_core::config::Config& config,
                        std::function<void(std::function<void()>)> post) {
  auto store = std::make_shared<tr_core::store::Store>(tr_core::store::Store::open_default(home));
  auto router = tr_core::llm::Router::from_config(config.llm);
  std::cerr << "teams are off: the team store is not part of this build yet\n" << std::flush;
  return AppState{std::move(router),
                  std::move(store),
                  std::make_shared<AsyncLock>(std::move(post)),
                  nullptr,
                  std::make_shared<SyncSlot>(),
                  std::make_shared<microbrowser::Host>(microbrowser::Host::make(home))};
}

}  // namespace tr_desktop_lib
