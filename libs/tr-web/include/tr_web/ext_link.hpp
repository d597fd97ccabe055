#pragma once
// The extension link: one Chrome tab on any computer, driven through the Browser Link extension once the person
// at that browser allowed the run. Made by `connect`; used through the browser's `ExtLink` interface.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr_browser/tab_link.hpp"
#include "tr_core/base/env.hpp"

namespace tr_web {

// The link as `connect` opened it: the tab attached and the browser's name.
struct OpenLink {
  std::shared_ptr<tr_browser::tab_link::ExtLink> link;
  std::string url;   // the tab's address when it attached; empty when the answer gave none
  std::int64_t tab;  // the extension's id of the tab; 0 when the answer gave none
  std::string name;  // the browser's name
};

// Checks the code (the given one, else TALLOWREACH_BROWSER_CODE of `env`), starts the local relay when the code's relay
// is on this computer and none runs there, dials the extension on a fresh endpoint, says "hello" with the code's token,
// prints the waiting line on standard error and asks for the run ("test_start") for up to `allow`. The dial and the
// hello get 30 s each; the answer must carry the run's nonce and version 1. With TALLOWREACH_REMOTE_DEBUG set in `env`
// the link prints a line for each call on standard error.
OpenLink connect(std::chrono::seconds allow, std::string_view label, const std::optional<std::string>& code,
                 const tr_core::Environment& env);

// The code (the given one, else TALLOWREACH_BROWSER_CODE of `env`) trimmed and checked; the "which
// browser?" text when there is none.
std::string browser_code(const std::optional<std::string>& code, const tr_core::Environment& env);
// 32 random bytes as unpadded base64url: 43 characters.
std::string new_nonce();
// The words joined by single spaces, at most 200 characters; "Tallowreach test" when empty.
std::string run_label(std::string_view label);
// The text of an extension's reason code ("tab_closed; detail" gives "tab closed (…) [detail]").
std::string detached_reason(std::string_view code);

}  // namespace tr_web
