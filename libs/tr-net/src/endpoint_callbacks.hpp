#pragma once
// ngtcp2's callbacks of a connection: the crypto helper's for the handshake and
// packet protection, and the endpoint's own for connection IDs, the handshake's
// end, stream events and path validation. Each gets the connection's
// `ConnState` as its user data and runs on the strand with the endpoint's lock held.
#include <ngtcp2/ngtcp2.h>

namespace tr_net::detail {

ngtcp2_callbacks callbacks(bool server);

}  // namespace tr_net::detail
