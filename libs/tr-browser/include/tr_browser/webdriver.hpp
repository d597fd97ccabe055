#pragma once
// The browser session: the one handle through which web tests and the shared
// browser reach a browser. Without an extension link every operation is a W3C
// WebDriver command; with one it goes as DevTools commands and page scripts
// over the link, with the same results and the same failures.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_browser/tab_link.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"

namespace tr_core::http {
class Client;
}

namespace tr_browser::webdriver {

using tab_link::kElementKey;

// An error with a W3C code, from a WebDriver server or a page script. Its text is the code and the first line of
// the message, the code once when the message already begins with it.
class WdError : public tr_core::Error {
 public:
  WdError(std::string error, std::string message);
  const std::string& error() const { return error_; }
  const std::string& detail() const { return message_; }

 private:
  std::string error_;
  std::string message_;
};

// "{code}: {first line of message}", control characters left out; a first line that begins with "{code}: " (as
// chromedriver's do) stands alone.
std::string wd_display(std::string_view error, std::string_view message);

// Whether a failure may pass by itself: a WdError (also under added context) whose code is "no such element",
// "stale element reference", "element not interactable" or "element click intercepted".
bool is_transient(const std::exception& e);

// The id inside a WebDriver element reference; "WebDriver returned no element" otherwise.
std::string element_id(const tr_core::json::Value& value);

// The W3C actions body of a one-finger drag of (dx, dy) from (x, y) off the origin.
tr_core::json::Value drag_actions(const tr_core::json::Value& origin, std::int64_t x, std::int64_t y, std::int64_t dx,
                                  std::int64_t dy);

enum class Method { get, post, del };

class Session {
 public:
  // Opens a new session at the server; the request may take up to 600 s.
  static Session create(std::string_view webdriver_url, const tr_core::json::Value& capabilities);
  // Joins an existing session without contacting the server.
  static Session attach(std::string_view webdriver_url, std::string_view session_id);
  // A session over the extension link; sends nothing.
  static Session external(std::shared_ptr<tab_link::ExtLink> link);

  // One command: the session URL followed by the path ("" or "/url"), interpreted as WebDriver answers are.
  tr_core::json::Value request(Method method, std::string_view path,
                               const std::optional<tr_core::json::Value>& body = std::nullopt) const;
  // Ends the session: DELETE of the session, or the link's detach.
  void quit() const;
  // Why an external session ended; none for the others.
  std::optional<std::string> ended() const;
  // Hands "step", "run_start" and "run_end" events to the extension; others are dropped.
  void progress(const tr_core::json::Value& event) const;
  static tr_core::json::Value element_arg(std::string_view id);

  // Page and element operations.
  void open(const std::string& url) const;
  std::string current_url() const;
  std::string title() const;
  std::string screenshot() const;  // PNG bytes
  tr_core::json::Value execute(const std::string& script, const std::vector<tr_core::json::Value>& args) const;
  std::string find(const std::string& strategy, const std::string& value) const;
  std::string find_in(const std::string& parent, const std::string& strategy, const std::string& value) const;
  std::vector<std::string> find_all(const std::string& strategy, const std::string& value) const;
  std::string text(const std::string& id) const;
  std::optional<std::string> attribute(const std::string& id, const std::string& name) const;
  bool is_selected(const std::string& id) const;
  bool is_displayed(const std::string& id) const;
  void click(const std::string& id) const;

  // Pointer, touch and key actions.
  void click_at(const std::string& id, bool twice) const;
  void swipe(const tr_core::json::Value& origin, std::int64_t x, std::int64_t y, std::int64_t dx,
             std::int64_t dy) const;
  void type_text(const std::string& id, const std::string& text) const;

  // DevTools commands and windows.
  tr_core::json::Value cdp(const std::string& command, const tr_core::json::Value& params) const;
  std::vector<std::string> window_handles() const;
  std::string current_window() const;
  void switch_window(const std::string& handle) const;
  void set_window_size(std::uint32_t width, std::uint32_t height) const;
  std::string new_tab() const;
  void close_window() const;

  const std::string& session_url() const { return session_url_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<tab_link::ExtLink>& link() const { return link_; }
  bool ios() const { return ios_; }

 private:
  Session() = default;
  std::string session_url_;
  std::string base_url_;
  std::string session_id_;
  std::shared_ptr<const tr_core::http::Client> client_;
  std::shared_ptr<tab_link::ExtLink> link_;
  bool ios_ = false;
};

// Whether capabilities name the iOS platform: a top-level "platformName" equal to "ios" in any letter case.
bool names_ios(const tr_core::json::Value& capabilities);

}  // namespace tr_browser::webdriver
