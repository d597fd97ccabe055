// The session's page, element, pointer, key and window operations on both routes.

#include <chrono>

#include "tr_browser/cdp.hpp"
#include "tr_browser/tab_link.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/base64.hpp"

namespace tr_browser::webdriver {

namespace {

constexpr std::chrono::seconds kNavigateLimit{60};
constexpr std::chrono::seconds kScreenshotLimit{30};

std::string decode_base64(const std::string& text) {
  auto bytes = tr_core::base64::decode(text);
  if (!bytes) tr_core::fail("not base64 text");
  return *std::move(bytes);
}

std::string text_or_empty(const tr_core::json::Value& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string element_path(std::string_view id, std::string_view rest) { return fmt::format("/element/{}{}", id, rest); }

constexpr std::string_view kTextScript = R"JS(const el = arguments[0];
if (!(el instanceof HTMLElement)) return (el.textContent || "").trim();
if (!visible(el)) return "";
return el.innerText.trim();)JS";

constexpr std::string_view kSelectedScript = R"JS(const el = arguments[0];
if (el instanceof HTMLInputElement && (el.type === "checkbox" || el.type === "radio")) return el.checked;
if (el instanceof HTMLOptionElement) return el.selected;
return false;)JS";

constexpr std::string_view kFocusScript = R"JS(const el = arguments[0];
if (el instanceof HTMLInputElement && el.type === "file") return "file";
el.scrollIntoView({block: "center", inline: "center", behavior: "instant"});
if (el.disabled) fail("element not interactable", "element " + describe(el) + " is disabled");
if (document.activeElement !== el) el.focus();
const a = document.activeElement;
const root = el.shadowRoot;
if (!(a === el || el.contains(a) || (root && root.contains(a)))) fail("element not interactable", "element " + describe(el) + " can't take keyboard focus");
if (typeof el.value === "string" && typeof el.setSelectionRange === "function") {
  try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) {}
}
return "ok";)JS";

struct KeyInfo {
  char32_t code;
  const char* key;
  const char* name;
  int vk;
  const char* text;  // nullptr: none
};

constexpr KeyInfo kKeys[] = {
    {0xE003, "Backspace", "Backspace", 8, nullptr},
    {0xE004, "Tab", "Tab", 9, nullptr},
    {0xE006, "Enter", "Enter", 13, "\r"},
    {0xE007, "Enter", "Enter", 13, "\r"},
    {0xE00C, "Escape", "Escape", 27, nullptr},
    {0xE00D, " ", "Space", 32, " "},
    {0xE00E, "PageUp", "PageUp", 33, nullptr},
    {0xE00F, "PageDown", "PageDown", 34, nullptr},
    {0xE010, "End", "End", 35, nullptr},
    {0xE011, "Home", "Home", 36, nullptr},
    {0xE012, "ArrowLeft", "ArrowLeft", 37, nullptr},
    {0xE013, "ArrowUp", "ArrowUp", 38, nullptr},
    {0xE014, "ArrowRight", "ArrowRight", 39, nullptr},
    {0xE015, "ArrowDown", "ArrowDown", 40, nullptr},
    {0xE017, "Delete", "Delete", 46, nullptr},
};

const KeyInfo* key_info(char32_t code) {
  for (const auto& k : kKeys) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) files.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return files;
}

tr_core::json::Value mouse_source(tr_core::json::Value actions) {
  tr_core::json::Value source = {{"type", "pointer"},
                                 {"id", "mouse"},
                                 {"parameters", {{"pointerType", "mouse"}}},
                                 {"actions", std::move(actions)}};
  return tr_core::json::Value{{"actions", tr_core::json::Value::array({source})}};
}

}  // namespace

void Session::open(const std::string& url) const {
  if (!link_) {
    request(Method::post, "/url", tr_core::json::Value{{"url", url}});
    return;
  }
  try {
    link_->call("navigate", {{"url", url}}, std::chrono::milliseconds(kNavigateLimit));
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(fmt::format("opening {}", url), e);
  }
  cdp::wait_for_load(*link_, std::chrono::milliseconds(kNavigateLimit));
}

std::string Session::current_url() const {
  if (!link_) return text_or_empty(request(Method::get, "/url"));
  return text_or_empty(cdp::evaluate(*link_, "return location.href;", {}));
}

std::string Session::title() const {
  if (!link_) return text_or_empty(request(Method::get, "/title"));
  return text_or_empty(cdp::evaluate(*link_, "return document.title;", {}));
}

std::string Session::screenshot() const {
  if (!link_) {
    tr_core::json::Value v = request(Method::get, "/screenshot");
    if (!v.is_string()) tr_core::fail("screenshot was not a string");
    return tr_core::with_context("decoding screenshot", [&] { return decode_base64(v.get<std::string>()); });
  }
  tr_core::json::Value r = link_->call("screenshot", {{"format", "png"}}, std::chrono::milliseconds(kScreenshotLimit));
  if (!r.is_object() || !r.contains("data") || !r["data"].is_string()) tr_core::fail("the screenshot had no data");
  return tr_core::with_context("decoding the screenshot", [&] { return decode_base64(r["data"].get<std::string>()); });
}

tr_core::json::Value Session::execute(const std::string& script, const std::vector<tr_core::json::Value>& args) const {
  if (!link_) return request(Method::post, "/execute/sync", tr_core::json::Value{{"script", script}, {"args", args}});
  return cdp::evaluate(*link_, script, args);
}

std::string Session::find(const std::string& strategy, const std::string& value) const {
  if (!link_)
    return element_id(request(Method::post, "/element", tr_core::json::Value{{"using", strategy}, {"value", value}}));
  return tab_link::ExtLink::element(
      cdp::evaluate(*link_, "return find(arguments[0], arguments[1], null, false);", {strategy, value}));
}

std::string Session::find_in(const std::string& parent, const std::string& strategy, const std::string& value) const {
  if (!link_) {
    return element_id(request(Method::post, element_path(parent, "/element"),
                              tr_core::json::Value{{"using", strategy}, {"value", value}}));
  }
  return tab_link::ExtLink::element(cdp::evaluate(*link_,
                                                  "return find(arguments[0], arguments[1], arguments[2], false);",
                                                  {strategy, value, tab_link::ExtLink::arg(parent)}));
}

std::vector<std::string> Session::find_all(const std::string& strategy, const std::string& value) const {
  std::vector<std::string> ids;
  if (!link_) {
    tr_core::json::Value v =
        request(Method::post, "/elements", tr_core::json::Value{{"using", strategy}, {"value", value}});
    if (v.is_array()) {
      for (const auto& item : v) ids.push_back(element_id(item));
    }
    return ids;
  }
  tr_core::json::Value v =
      cdp::evaluate(*link_, "return find(arguments[0], arguments[1], null, true);", {strategy, value});
  if (v.is_array()) {
    for (const auto& item : v) ids.push_back(tab_link::ExtLink::element(item));
  }
  return ids;
}

std::string Session::text(const std::string& id) const {
  if (!link_) return text_or_empty(request(Method::get, element_path(id, "/text")));
  return text_or_empty(cdp::evaluate(*link_, kTextScript, {tab_link::ExtLink::arg(id)}));
}

std::optional<std::string> Session::attribute(const std::string& id, const std::string& name) const {
  tr_core::json::Value v = !link_ ? request(Method::get, element_path(id, "/attribute/" + name))
                                  : cdp::evaluate(*link_, "return arguments[0].getAttribute(arguments[1]);",
                                                  {tab_link::ExtLink::arg(id), name});
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool Session::is_selected(const std::string& id) const {
  tr_core::json::Value v = !link_ ? request(Method::get, element_path(id, "/selected"))
                                  : cdp::evaluate(*link_, kSelectedScript, {tab_link::ExtLink::arg(id)});
  return v.is_boolean() && v.get<bool>();
}

bool Session::is_displayed(const std::string& id) const {
  tr_core::json::Value v = !link_
                               ? request(Method::get, element_path(id, "/displayed"))
                               : cdp::evaluate(*link_, "return visible(arguments[0]);", {tab_link::ExtLink::arg(id)});
  return v.is_boolean() && v.get<bool>();
}

void Session::click(const std::string& id) const {
  if (!link_) {
    request(Method::post, element_path(id, "/click"), tr_core::json::Value::object());
    return;
  }
  cdp::Center c = cdp::element_center(*link_, id, true);
  if (std::holds_alternative<cdp::Done>(c)) return;
  const auto p = std::get<cdp::Point>(c);
  cdp::click_point(*link_, "mouseMoved", p.x, p.y, 0);
  cdp::click_point(*link_, "mousePressed", p.x, p.y, 1);
  cdp::click_point(*link_, "mouseReleased", p.x, p.y, 1);
}

void Session::click_at(const std::string& id, bool twice) const {
  if (!link_) {
    tr_core::json::Value actions = tr_core::json::Value::array();
    actions.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", element_arg(id)}, {"x", 0}, {"y", 0}});
    if (twice) {
      for (int i = 0; i < 2; ++i) {
        actions.push_back({{"type", "pointerDown"}, {"button", 0}});
        actions.push_back({{"type", "pointerUp"}, {"button", 0}});
      }
    }
    request(Method::post, "/actions", mouse_source(std::move(actions)));
    return;
  }
  cdp::Center c = cdp::element_center(*link_, id, twice);
  if (std::holds_alternative<cdp::Done>(c)) return;
  const auto p = std::get<cdp::Point>(c);
  cdp::click_point(*link_, "mouseMoved", p.x, p.y, 0);
  if (!twice) return;
  for (std::int64_t count = 1; count <= 2; ++count) {
    cdp::click_point(*link_, "mousePressed", p.x, p.y, count);
    cdp::click_point(*link_, "mouseReleased", p.x, p.y, count);
  }
}

void Session::swipe(const tr_core::json::Value& origin, std::int64_t x, std::int64_t y, std::int64_t dx,
                    std::int64_t dy) const {
  if (link_) throw cdp::unsupported("touch swipes and scrolls (swipe*, scroll*)");
  request(Method::post, "/actions", drag_actions(origin, x, y, dx, dy));
  request(Method::del, "/actions");
}

void Session::type_text(const std::string& id, const std::string& text) const {
  if (!link_) {
    request(Method::post, element_path(id, "/value"), tr_core::json::Value{{"text", text}});
    return;
  }
  tr_core::json::Value focus = cdp::evaluate(*link_, kFocusScript, {tab_link::ExtLink::arg(id)});
  if (focus.is_string() && focus.get<std::string>() == "file") {
    tr_core::json::Value handle = cdp::call(
        *link_, "Runtime.evaluate",
        {{"expression", "window.__trx && window.__trx.m.get(" + tr_core::json::write(tr_core::json::Value(id)) + ")"},
         {"returnByValue", false}});
    const tr_core::json::Value* object_id = nullptr;
    if (handle.is_object() && handle.contains("result") && handle["result"].is_object() &&
        handle["result"].contains("objectId") && handle["result"]["objectId"].is_string()) {
      object_id = &handle["result"]["objectId"];
    }
    if (object_id == nullptr) tr_core::fail("the file input is gone");
    cdp::call(*link_, "DOM.setFileInputFiles", {{"files", file_lines(text)}, {"objectId", *object_id}});
    return;
  }
  for (const cdp::KeyRun& run : cdp::key_runs(text)) {
    if (!run.key) {
      cdp::call(*link_, "Input.insertText", {{"text", run.text}});
      continue;
    }
    const KeyInfo* k = key_info(run.code);
    if (k == nullptr) {
      throw cdp::unsupported(fmt::format("the WebDriver key U+{:04X} (modifiers and function keys)",
                                         static_cast<std::uint32_t>(run.code)));
    }
    tr_core::json::Value down = {{"type", k->text != nullptr ? "keyDown" : "rawKeyDown"},
                                 {"key", k->key},
                                 {"code", k->name},
                                 {"windowsVirtualKeyCode", k->vk},
                                 {"nativeVirtualKeyCode", k->vk}};
    if (k->text != nullptr) {
      down["text"] = k->text;
      down["unmodifiedText"] = k->text;
    }
    cdp::call(*link_, "Input.dispatchKeyEvent", down);
    cdp::call(*link_, "Input.dispatchKeyEvent",
              {{"type", "keyUp"},
               {"key", k->key},
               {"code", k->name},
               {"windowsVirtualKeyCode", k->vk},
               {"nativeVirtualKeyCode", k->vk}});
  }
}

tr_core::json::Value Session::cdp(const std::string& command, const tr_core::json::Value& params) const {
  if (link_) return cdp::call(*link_, command, params);
  return request(Method::post, "/goog/cdp/execute", tr_core::json::Value{{"cmd", command}, {"params", params}});
}

std::vector<std::string> Session::window_handles() const {
  if (link_) throw cdp::unsupported("switching windows");
  std::vector<std::string> out;
  tr_core::json::Value v = request(Method::get, "/window/handles");
  if (v.is_array()) {
    for (const auto& h : v) {
      if (h.is_string()) out.push_back(h.get<std::string>());
    }
  }
  return out;
}

std::string Session::current_window() const {
  if (link_) throw cdp::unsupported("switching windows");
  return text_or_empty(request(Method::get, "/window"));
}

void Session::switch_window(const std::string& handle) const {
  if (link_) throw cdp::unsupported("switching windows");
  request(Method::post, "/window", tr_core::json::Value{{"handle", handle}});
}

void Session::set_window_size(std::uint32_t width, std::uint32_t height) const {
  if (link_) {
    cdp::call(*link_, "Emulation.setDeviceMetricsOverride",
              {{"width", width}, {"height", height}, {"deviceScaleFactor", 0}, {"mobile", false}});
    return;
  }
  request(Method::post, "/window/rect", tr_core::json::Value{{"width", width}, {"height", height}});
}

std::string Session::new_tab() const {
  if (link_) throw cdp::unsupported("opening tabs");
  tr_core::json::Value v = request(Method::post, "/window/new", tr_core::json::Value{{"type", "tab"}});
  if (!v.is_object() || !v.contains("handle") || !v["handle"].is_string())
    tr_core::fail("WebDriver returned no window handle");
  return v["handle"].get<std::string>();
}

void Session::close_window() const {
  if (link_) throw cdp::unsupported("closing windows");
  request(Method::del, "/window");
}

}  // namespace tr_browser::webdriver
