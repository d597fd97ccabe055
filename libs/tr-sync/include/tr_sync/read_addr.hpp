#pragma once
// Endpoint addresses inside the records peers exchange (pairing codes, connection codes,
// team files).
#include "tr_net/address.hpp"

namespace tr_core::json {
class Node;
}

namespace tr_sync {

// The endpoint address at `n`; the address reader's refusal fails at `n`.
tr_net::EndpointAddr read_addr(const tr_core::json::Node& n);

}  // namespace tr_sync
