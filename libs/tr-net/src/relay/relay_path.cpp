#include "relay/relay_path.hpp"

#include <utility>

#include "tr_net/error.hpp"

namespace tr_net::detail {

RelayPath::RelayPath(asio::io_context& io, const SecretKey& key, const RelayPathOptions& options,
                     std::function<void()> changed)
    : url_(options.url) {
  RelayClientOptions o;
  o.url = options.url.url;
  o.seed = key.seed();
  o.access_token = options.token;
  o.extra_ca_pem = options.extra_ca_pem;
  RelayClientHandlers h;
  h.datagram = [this](const RelayId& from, std::span<const std::uint8_t> datagram) {
    Receiver r;
    {
      std::lock_guard lk(m_);
      r = receiver_;
    }
    if (!r) return;
    // Checking a key is costly: each sender's id is made once (handlers run one at a time).
    auto it = ids_.find(from);
    if (it == ids_.end()) {
      try {
        if (ids_.size() >= 4096) ids_.clear();
        it = ids_.emplace(from, EndpointId::from_bytes(from)).first;
      } catch (const Error&) {
        return;  // the relay admitted no such key; dropped
      }
    }
    r(it->second, datagram);
  };
  h.state = [changed = std::move(changed)](bool, const std::string&) {
    if (changed) changed();
  };
  try {
    client_ = std::make_unique<RelayClient>(io, std::move(o), std::move(h));
  } catch (const std::exception& e) {
    throw Error(ErrorKind::invalid, "relay " + url_.url + ": " + e.what());
  }
}

RelayPath::~RelayPath() { stop(); }

void RelayPath::stop() { client_->stop(); }

void RelayPath::send(const EndpointId& to, std::span<const std::uint8_t> datagram) {
  client_->send(to.bytes(), datagram);
}

void RelayPath::set_receiver(Receiver receiver) {
  std::lock_guard lk(m_);
  receiver_ = std::move(receiver);
}

std::optional<RelayUrl> RelayPath::url() const {
  if (!client_->connected()) return std::nullopt;
  return url_;
}

}  // namespace tr_net::detail
