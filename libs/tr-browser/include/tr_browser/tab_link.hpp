#pragma once
// The link to the one Chrome tab that the browser extension drives for a test
// run, as the browser session sees it. The link itself is made elsewhere; the
// session and the DevTools route only call through this interface.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"

namespace tr_browser::tab_link {

// The W3C web element identifier.
inline constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Every call on a link that has ended fails with this, recognised by its type.
class Detached : public tr_core::Error {
 public:
  explicit Detached(std::string reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class ExtLink {
 public:
  ExtLink() = default;
  ExtLink(const ExtLink&) = delete;
  ExtLink& operator=(const ExtLink&) = delete;
  virtual ~ExtLink() = default;

  // One action of the extension with its arguments; none as the limit means 90 seconds. Fails with Detached once
  // the link has ended, or with the link's or the extension's own error.
  virtual tr_core::json::Value call(std::string_view action, const tr_core::json::Value& args,
                                    std::optional<std::chrono::milliseconds> limit) = 0;
  // Why the link ended; none while it is live.
  virtual std::optional<std::string> ended() const = 0;
  // Ends the run in the tab; never fails.
  virtual void detach() = 0;
  // Queues a run progress event for the extension; never fails nor waits.
  virtual void progress(const tr_core::json::Value& event) = 0;

  // The element reference for passing an element to a page script.
  static tr_core::json::Value arg(std::string_view id);
  // The id inside a page script's element reference; "the page returned no element" otherwise.
  static std::string element(const tr_core::json::Value& result);
};

}  // namespace tr_browser::tab_link
