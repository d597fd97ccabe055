#include "tr_net/error.hpp"

namespace tr_net {

std::string describe(const CloseReason& r) {
  switch (r.kind) {
    case CloseKind::local:
      return "closed: " + std::to_string(r.code) + (r.reason.empty() ? "" : " " + r.reason);
    case CloseKind::application:
      return "closed by peer: " + std::to_string(r.code) + (r.reason.empty() ? "" : " " + r.reason);
    case CloseKind::transport:
      return "connection error: " + std::to_string(r.code) + (r.reason.empty() ? "" : " " + r.reason);
    case CloseKind::timed_out:
      return "timed out";
    case CloseKind::endpoint:
      return "endpoint closed";
  }
  return "closed";
}

}  // namespace tr_net
