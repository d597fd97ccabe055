// The parts of the extension link's interface that every link shares.
#include "tr_browser/tab_link.hpp"

namespace tr_browser::tab_link {

// The base class is initialised before reason_, so the message is formatted while reason still
// holds its text; the move comes afterwards.
Detached::Detached(std::string reason)
    : tr_core::Error(fmt::format("Chrome ended the test run: {}. Tallowreach doesn't reconnect on its own; run the "
                                 "test again to start a new run",
                                 reason)),
      reason_(std::move(reason)) {}

// Wraps an element id in the one-key object that element() unwraps from results.
tr_core::json::Value ExtLink::arg(std::string_view id) { return tr_core::json::Value{{std::string(kElementKey), id}}; }

// Fails unless the result is an object with a string under kElementKey.
std::string ExtLink::element(const tr_core::json::Value& result) {
  if (result.is_object()) {
    auto it = result.find(kElementKey);
    if (it != result.end() && it->is_string()) return it->get<std::string>();
  }
  tr_core::fail("the page returned no element");
}

}  // namespace tr_browser::tab_link
