// DevTools commands and page scripts over the extension link.
#include "tr_browser/cdp.hpp"

#include <thread>

#include "tr_browser/tab_link.hpp"
#include "tr_browser/webdriver.hpp"

namespace tr_browser::cdp {

namespace {

// Applies to each command sent through `call`, so a page script has this long too, including the
// time spent on a promise it returns.
constexpr std::chrono::seconds kCdpLimit{30};

// Helpers placed before every script that evaluate runs. The registry on `window` maps ids to
// elements and back, so one element keeps one id. It lives in the page: after a navigation old ids
// are unknown and `get` reports them as stale. `inn` turns references, marked by the member K,
// into elements, and `out` does the reverse for results. `out` stops below depth 20, which ends
// cyclic objects, and gives null for what JSON can't hold, such as NaN. `fail` tags an error with
// a WebDriver code.
constexpr std::string_view kPrelude = R"JS(const K = "element-6066-11e4-a52e-4f735466cecf";
if (!window.__trx) Object.defineProperty(window, "__trx", {value: {n: 0, m: new Map(), w: new WeakMap()}, enumerable: false, configurable: true, writable: true});
const R = window.__trx;
const fail = (code, msg) => { const e = new Error(msg); e.__tr = code; throw e; };
const get = (id) => {
  const el = R.m.get(id);
  if (!el) fail("stale element reference", "element " + id + " is not on this page any more (it navigated or re-rendered)");
  if (!el.isConnected) fail("stale element reference", "element " + id + " is no longer attached to the page");
  return el;
};
const put = (el) => {
  let id = R.w.get(el);
  if (id === undefined) { R.n += 1; id = "x" + R.n; R.w.set(el, id); R.m.set(id, el); }
  return id;
};
const inn = (v) => {
  if (Array.isArray(v)) return v.map(inn);
  if (v !== null && typeof v === "object") {
    if (typeof v[K] === "string") return get(v[K]);
    const o = {};
    for (const k of Object.keys(v)) o[k] = inn(v[k]);
    return o;
  }
  return v;
};
const out = (v, d) => {
  if (v === undefined || v === null || d > 20) return null;
  if (v instanceof Element) return {[K]: put(v)};
  if (v instanceof NodeList || v instanceof HTMLCollection) v = Array.from(v);
  if (Array.isArray(v)) return v.map((x) => out(x, d + 1));
  if (typeof v === "function" || typeof v === "symbol") return null;
  if (typeof v === "bigint") return v.toString();
  if (typeof v === "number" && !Number.isFinite(v)) return null;
  if (typeof v === "object") {
    if (v === window || v instanceof Node || v instanceof Window) return null;
    const o = {};
    for (const k of Object.keys(v)) o[k] = out(v[k], d + 1);
    return o;
  }
  return v;
};
const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
const find = (using, value, root, all) => {
  root = root || document;
  let found = [];
  if (using === "css selector") {
    try { found = all ? Array.from(root.querySelectorAll(value)) : [root.querySelector(value)]; }
    catch (e) { fail("invalid selector", "bad CSS selector " + JSON.stringify(value) + ": " + e.message); }
  } else if (using === "xpath") {
    let snap;
    try { snap = document.evaluate(value, root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); }
    catch (e) { fail("invalid selector", "bad XPath " + JSON.stringify(value) + ": " + e.message); }
    for (let i = 0; i < snap.snapshotLength; i++) { const n = snap.snapshotItem(i); if (n instanceof Element) found.push(n); }
  } else if (using === "link text" || using === "partial link text") {
    const want = norm(value);
    found = Array.from(root.querySelectorAll("a")).filter((a) => using === "link text" ? norm(a.innerText) === want : norm(a.innerText).includes(want));
  } else {
    fail("invalid argument", "the " + using + " locator is for phones (Appium); on --target remote use css=, xpath=, id=, name= or linkText=");
  }
  found = found.filter((e) => e);
  if (all) return found;
  if (!found.length) fail("no such element", "no element matches " + JSON.stringify(using) + " " + JSON.stringify(value));
  return found[0];
};
const visible = (el) => {
  const t = el.tagName === "OPTION" ? (el.closest("select") || el) : el;
  if (typeof t.checkVisibility === "function" && t.checkVisibility({visibilityProperty: true}) === false) return false;
  const r = t.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const describe = (el) => {
  let s = el.tagName.toLowerCase();
  if (el.id) s += "#" + el.id;
  if (typeof el.className === "string" && el.className.trim()) s += "." + el.className.trim().split(/\s+/).join(".");
  return s;
};
)JS";

// Finds where to click. An option is selected directly, with its events, and answers `done`, as an
// open drop-down list isn't part of the page. Otherwise the element is scrolled into view and the
// middle of its first box is used, since a link wrapped over two lines can have a bounding box
// whose middle misses it. The point is kept inside the window: a box from -50 to 10 has its middle
// at -20, which becomes 0. With `check`, whatever lies at that point must belong to the element.
constexpr std::string_view kCenterScript = R"JS(const el = arguments[0], check = arguments[1];
if (el.tagName === "OPTION") {
  const s = el.closest("select");
  if (el.disabled || (s && s.disabled)) fail("element not interactable", "the option is disabled");
  el.selected = true;
  if (s) { s.dispatchEvent(new Event("input", {bubbles: true})); s.dispatchEvent(new Event("change", {bubbles: true})); }
  return {done: true};
}
el.scrollIntoView({block: "center", inline: "center", behavior: "instant"});
const rects = el.getClientRects();
if (!rects.length || !visible(el)) fail("element not interactable", "element " + describe(el) + " isn't visible");
const r = rects[0];
const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
if (check) {
  const hit = document.elementFromPoint(x, y);
  if (!hit) fail("element not interactable", "element " + describe(el) + " is outside the window");
  const root = el.getRootNode();
  const ok = hit === el || el.contains(hit) || (root instanceof ShadowRoot && root.host === hit) ||
      (hit.shadowRoot && hit.shadowRoot.contains(el)) || (hit.tagName === "LABEL" && hit.control === el);
  if (!ok) fail("element click intercepted", "element " + describe(el) + " is covered by " + describe(hit) + ", which would get the click");
}
return {x, y, hidden: document.visibilityState === "hidden"};)JS";

// For a tr_core error the whole chain is taken, so that context_gone can also find its phrases in
// an underlying cause.
std::string full_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const tr_core::Error*>(&e)) return err->chain();
  return e.what();
}

}  // namespace

std::string_view prelude() { return kPrelude; }

tr_core::json::Value call(tab_link::ExtLink& link, const std::string& method, const tr_core::json::Value& params) {
  tr_core::json::Value args = {{"method", method}, {"params", params}};
  try {
    return link.call("cdp", args, std::chrono::milliseconds(kCdpLimit));
  } catch (const tab_link::Detached&) {
    // Handlers are tried in order, so these two must stand before the general one. They pass
    // unchanged, and callers can still tell a lost tab or a WebDriver error from other failures.
    throw;
  } catch (const webdriver::WdError&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = full_text(e);
    // A command that hit a page being replaced is reported as a stale element, the WebDriver code
    // for references that outlived their page. Other errors go on as they are.
    if (context_gone(text)) throw webdriver::WdError("stale element reference", text);
    throw;
  }
}

tr_core::json::Value evaluate(tab_link::ExtLink& link, std::string_view script,
                              const std::vector<tr_core::json::Value>& args) {
  // The script becomes the body of a function, so it can use `return` and `arguments`, and a
  // promise it returns is awaited. The arguments are written in as JSON, which is also valid
  // JavaScript, and `inn` then swaps references for elements.
  std::string expression = "(async () => {\n";
  expression += kPrelude;
  expression += "try {\nconst __a = inn(";
  expression += tr_core::json::write(tr_core::json::Value(args));
  expression += ");\nconst __r = await (function() {\n";
  expression += script;
  // The line break before the closing brace matters: a script that ends in a // comment would
  // otherwise swallow the rest of the wrapper.
  expression += "\n}).apply(window, __a);\nreturn {ok: true, v: out(__r, 0)};\n} catch (e) {\n";
  // Errors come back as ordinary data, which keeps the code set by `fail`. Anything else that is
  // thrown, even a plain string, becomes a "javascript error".
  expression +=
      "return {ok: false, code: (e && typeof e.__tr === \"string\") ? e.__tr : \"javascript error\", "
      "msg: (e && e.message !== undefined) ? String(e.message) : String(e)};\n}\n})()";
  tr_core::json::Value answer =
      call(link, "Runtime.evaluate",
           {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}});
  // The wrapper catches what the script throws, so this mainly meets failures outside its reach,
  // such as a syntax error that keeps the whole expression from parsing. The description is
  // preferred to the shorter `text`.
  if (answer.is_object() && answer.contains("exceptionDetails")) {
    const tr_core::json::Value& d = answer["exceptionDetails"];
    std::string message = "script failed";
    if (d.is_object() && d.contains("exception") && d["exception"].is_object() &&
        d["exception"].contains("description") && d["exception"]["description"].is_string()) {
      message = d["exception"]["description"].get<std::string>();
    } else if (d.is_object() && d.contains("text") && d["text"].is_string()) {
      message = d["text"].get<std::string>();
    }
    throw webdriver::WdError("javascript error", message);
  }
  tr_core::json::Value result =
      answer.is_object() && answer.contains("result") ? answer["result"] : tr_core::json::Value();
  tr_core::json::Value r = result.is_object() && result.contains("value") ? result["value"] : tr_core::json::Value();
  // The wrapper's own answer: {ok: true, v} holds the result, {ok: false, code, msg} an error that
  // is raised again here under its WebDriver code.
  if (r.is_object() && r.contains("ok") && r["ok"].is_boolean()) {
    if (r["ok"].get<bool>()) return r.contains("v") ? r["v"] : tr_core::json::Value();
    std::string code = r.contains("code") && r["code"].is_string() ? r["code"].get<std::string>() : "javascript error";
    std::string msg = r.contains("msg") && r["msg"].is_string() ? r["msg"].get<std::string>() : std::string();
    throw webdriver::WdError(std::move(code), std::move(msg));
  }
  tr_core::fail("the page gave no result (got {})", tr_core::json::write(result));
}

void wait_for_load(tab_link::ExtLink& link, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      tr_core::json::Value state = evaluate(link, "return document.readyState;", {});
      if (state.is_string() && state.get<std::string>() == "complete") return;
    } catch (const tab_link::Detached&) {
      // A detached tab won't finish loading, so waiting ends at once. Other errors are swallowed
      // and the page is asked again until the deadline.
      throw;
    } catch (const std::exception&) {
      // The context is often gone for a moment during a navigation.
    }
    // Tested after the attempt, so the page is asked at least once, even with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) {
      tr_core::fail("the page didn't finish loading within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void click_point(tab_link::ExtLink& link, const std::string& type, double x, double y, std::int64_t count) {
  // These values describe a plain move, with no button involved; the branch below changes them for
  // a press or a release.
  tr_core::json::Value params = {{"type", type},     {"x", x},       {"y", y},
                                 {"button", "none"}, {"buttons", 0}, {"clickCount", 0}};
  if (type != "mouseMoved") {
    params["button"] = "left";
    // `buttons` is the set of buttons held once the event has happened, 1 for the left one, so it
    // is 0 on release. `button` names the one that changed, which is why it stays "left" in both
    // cases.
    params["buttons"] = type == "mousePressed" ? 1 : 0;
    params["clickCount"] = count;
  }
  call(link, "Input.dispatchMouseEvent", params);
}

Center element_center(tab_link::ExtLink& link, const std::string& element_id, bool check_hit) {
  tr_core::json::Value r = evaluate(link, kCenterScript, {tab_link::ExtLink::arg(element_id), check_hit});
  // Done tells the caller that the script has already selected the option and no mouse click is
  // needed.
  if (r.is_object() && r.contains("done") && r["done"].is_boolean() && r["done"].get<bool>()) return Done{};
  if (r.is_object() && r.contains("hidden") && r["hidden"].is_boolean() && r["hidden"].get<bool>()) {
    // The point was measured while the tab was hidden; the tab is brought to the front before that
    // point is returned for use.
    call(link, "Page.bringToFront", tr_core::json::Value::object());
  }
  // A missing or non-numeric coordinate is an error that names the key, so a malformed answer
  // never turns into a click at some default point.
  auto number = [&](const char* key) {
    if (!r.is_object() || !r.contains(key) || !r[key].is_number()) tr_core::fail("no {}", key);
    return r[key].get<double>();
  };
  const double x = number("x");
  const double y = number("y");
  return Point{x, y};
}

// Matches Chrome's wording anywhere in the text, because the message may arrive wrapped in others.
// Case and wording must fit exactly.
bool context_gone(std::string_view text) {
  for (std::string_view phrase : {"Execution context was destroyed", "Cannot find context",
                                  "Inspected target navigated", "Cannot find default execution context"}) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// Code points that WebDriver reserves for special keys in typed text, for example U+E007 for Enter
// and U+E012 for the left arrow.
bool named_key(char32_t c) {
  return c == 0xE003 || c == 0xE004 || c == 0xE006 || c == 0xE007 || (c >= 0xE00C && c <= 0xE015) || c == 0xE017;
}

// The next code point of UTF-8 text and its length; a stray byte stands for itself.
std::pair<char32_t, std::size_t> next_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Only three-byte sequences are decoded, as the private-use range U+E000 to U+F8FF takes three
  // bytes. The bytes EE 80 87 give 0xE000 | 0 | 7, which is U+E007. For anything else the result
  // is length 1, and key_runs copies the bytes one by one, so longer characters come out whole.
  if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
      return {static_cast<char32_t>(((b & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), 3};
    }
  }
  return {0, 1};
}

}  // namespace

// Splits typed text into stretches to insert and single keys to press: "ab", U+E007, "c" gives a
// text run, a key run and another text run. Empty text gives no runs.
std::vector<KeyRun> key_runs(std::string_view text) {
  std::vector<KeyRun> runs;
  std::string pending;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = next_point(text, i);
    if (len == 3 && named_key(cp)) {
      // The text gathered so far goes out before the named key, so the key acts after it. The
      // exchange also leaves `pending` empty for what follows.
      if (!pending.empty()) runs.push_back({false, std::exchange(pending, {}), 0});
      runs.push_back({true, {}, cp});
    } else if (len == 3 && cp >= 0xE000 && cp <= 0xF8FF) {
      runs.push_back({true, {}, cp});
    } else {
      pending.append(text.substr(i, len));
    }
    i += len;
  }
  // Text after the last key has no key behind it to push it out, so it is added here.
  if (!pending.empty()) runs.push_back({false, std::move(pending), 0});
  return runs;
}

// Returns the error instead of throwing it; the caller has to throw.
tr_core::Error unsupported(std::string_view what) {
  return tr_core::Error(
      fmt::format("{} isn't supported on --target remote (the extension drives one desktop Chrome tab)", what));
}

std::int64_t arrow_key_code(std::string_view name) {
  if (name == "ArrowLeft") return 37;
  if (name == "ArrowUp") return 38;
  if (name == "ArrowRight") return 39;
  // The code for ArrowDown, and also the result for any other name, so callers must pass only
  // arrow names.
  return 40;
}

}  // namespace tr_browser::cdp
