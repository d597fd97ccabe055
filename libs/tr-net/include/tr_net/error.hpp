#pragma once
// The one error type of the transport: a message, what kind of failure it is,
// and the close of the connection when that is what ended the operation.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tr_net {

// Why a connection ended, as the side that holds it saw it.
enum class CloseKind {
  local,        // this side closed it with `Connection::close`
  application,  // the peer closed it with an application code and reason
  transport,    // a protocol error closed it, on either side
  timed_out,    // no packet within the idle time-out, or the handshake took too long
  endpoint,     // the endpoint was closed
};

struct CloseReason {
  CloseKind kind = CloseKind::local;
  std::uint64_t code = 0;
  std::string reason;
};

// "closed by peer: 2 not paired", "timed out", ...
std::string describe(const CloseReason& reason);

enum class ErrorKind {
  invalid,         // bad input (a key, an id, an address)
  io,              // a socket could not be made or bound
  load,            // GnuTLS or ngtcp2 could not be loaded
  connect,         // the handshake failed
  closed,          // the connection is closed (`Error::close` says how)
  reset,           // the peer reset the stream (`Error::code`)
  finished_early,  // the stream ended before the bytes asked for arrived
  too_long,        // more bytes than the limit
  timed_out,       // an operation's own time limit passed
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, std::optional<CloseReason> close = std::nullopt,
        std::uint64_t code = 0)
      : std::runtime_error(message), kind_(kind), close_(std::move(close)), code_(code) {}

  ErrorKind kind() const { return kind_; }
  const std::optional<CloseReason>& close() const { return close_; }
  // The application code of a stream reset.
  std::uint64_t code() const { return code_; }

 private:
  ErrorKind kind_;
  std::optional<CloseReason> close_;
  std::uint64_t code_;
};

}  // namespace tr_net
