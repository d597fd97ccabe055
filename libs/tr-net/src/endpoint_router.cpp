// The handlers by ALPN: the router sets them into its endpoint, and each
// connection accepted for one runs it on a thread of its own.
#include "endpoint_state.hpp"

namespace tr_net {

namespace detail {

void EndpointState::deliver(ConnState& c) {
  const auto it = handlers.find(c.alpn);
  if (it == handlers.end()) return;
  std::erase_if(handler_threads, [](HandlerThread& h) {
    if (!*h.done) return false;
    h.thread.join();
    return true;
  });
  auto handle = std::make_shared<ConnHandle>(shared_from_this(), c.shared_from_this());
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds the only handle: were one left here, a handler done before this returns would leave the last
  // one to this function, whose close waits for the lock its caller holds.
  handler_threads.push_back({std::thread([handler = it->second, handle = std::move(handle), done]() mutable {
                               try {
                                 handler(Connection(std::move(handle)));
                               } catch (...) {
                                 // The handler's failure ends its connection; the endpoint goes on.
                               }
                               handle.reset();
                               *done = true;
                             }),
                             done});
}

}  // namespace detail

Router::Builder Router::builder(std::shared_ptr<Endpoint> endpoint) { return Builder(std::move(endpoint)); }

Router::Builder& Router::Builder::accept(std::string alpn, Handler handler) {
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

Router Router::Builder::spawn() {
  auto& ep = endpoint_->state();
  detail::Lock lk(ep.m);
  for (auto& [alpn, handler] : handlers_) ep.handlers[alpn] = std::move(handler);
  return Router(endpoint_);
}

void Router::shutdown() { endpoint_->close(); }

}  // namespace tr_net
