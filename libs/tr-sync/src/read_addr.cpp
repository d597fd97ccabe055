/*
 * Turns a JSON node into an endpoint address, passing a parse error's text to the node's own fail.
 */
#include "tr_sync/read_addr.hpp"

#include <exception>

#include "tr_core/base/json.hpp"
#include "tr_net/address_json.hpp"

namespace tr_sync {

tr_net::EndpointAddr read_addr(const tr_core::json::Node& n) {
  try {
    return tr_net::from_json_value(n.value());
  } catch (const std::exception& e) {
    n.fail(e.what());
  }
}

}  // namespace tr_sync
