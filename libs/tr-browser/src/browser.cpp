// The shared browser: launch and close, browser.json, the page operations and
// the hand recording.
#include "tr_browser/browser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "tr_browser/captures.hpp"
#include "tr_browser/web_address.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"

namespace fs = std::filesystem;

namespace tr_browser::browse {

namespace {

constexpr std::string_view kViewportScript = "return [innerWidth, innerHeight];";

// Defines window.__trLocate once per page: the Selenium IDE locator of an element.
constexpr std::string_view kLocatorScript = R"JS(if (window.__trLocate) return;
const unique = (sel) => { try { return document.querySelectorAll(sel).length === 1; } catch (e) { return false; } };
const norm = (s) => (s || '').trim().replace(/\s+/g, ' ');
window.__trLocate = (el) => {
  if (el === document.body) return 'css=body';
  if (el.id && unique('#' + CSS.escape(el.id))) return 'id=' + el.id;
  const testid = el.getAttribute('data-testid');
  if (testid !== null && unique('[data-testid=' + JSON.stringify(testid) + ']')) {
    return 'css=[data-testid=' + JSON.stringify(testid) + ']';
  }
  const name = el.getAttribute('name');
  if (name !== null && unique('[name=' + JSON.stringify(name) + ']')) return 'name=' + name;
  const tag = el.tagName.toLowerCase();
  const text = norm(el.innerText);
  if (tag === 'a' && text && text.length < 60 &&
      Array.from(document.querySelectorAll('a')).filter((a) => norm(a.innerText) === text).length === 1) {
    return 'linkText=' + text;
  }
  if (text && text.length < 60 && !text.includes("'")) {
    const xp = '//' + tag + "[normalize-space()='" + text + "']";
    try {
      if (document.evaluate(xp, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength === 1) {
        return 'xpath=' + xp;
      }
    } catch (e) {}
  }
  const path = [];
  for (let e = el; e; e = e.parentElement) {
    if (e.id && unique('#' + CSS.escape(e.id))) { path.unshift('#' + CSS.escape(e.id)); break; }
    let step = e.tagName.toLowerCase();
    const parent = e.parentElement;
    if (parent) {
      const same = Array.from(parent.children).filter((c) => c.tagName === e.tagName);
      if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(e) + 1) + ')';
    }
    path.unshift(step);
    if (!parent || parent === document.body) { path.unshift('body'); break; }
  }
  return 'css=' + path.join(' > ');
};)JS";

// The element at a fractional point, widened to what a tap means, and whether it takes typing.
constexpr std::string_view kProbeScript = R"JS(const x = arguments[0] * innerWidth, y = arguments[1] * innerHeight;
const hit = document.elementFromPoint(x, y);
if (!hit) return null;
const el = hit.closest('a,button,input,textarea,select,label,summary,[role=button],[role=link],[onclick],[data-testid]') || hit;
if (el === document.body || el === document.documentElement) return { target: null, editable: false };
const typing = 'input,textarea,select,[contenteditable],[contenteditable] *';
if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') {
  let editable = true;
  try {
    const r = el.getBoundingClientRect();
    const inner = el.contentDocument.elementFromPoint(x - r.left, y - r.top);
    if (inner) editable = inner.matches(typing);
  } catch (e) {}
  return { target: window.__trLocate(el), editable };
}
return { target: window.__trLocate(el), editable: el.matches(typing) };)JS";

// The focused element; the text of a secret field stays in the page.
constexpr std::string_view kFocusedScript = R"JS(const el = document.activeElement;
if (!el || el === document.body) return null;
const tokens = (el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
if (el.type === 'password' || tokens.some((t) => t === 'current-password' || t === 'new-password' ||
                                               t === 'one-time-code' || t.startsWith('cc-'))) {
  return { target: window.__trLocate(el), secret: true };
}
return { target: window.__trLocate(el), value: el.value ?? el.innerText ?? '' };)JS";

constexpr std::string_view kSecretValue = "${PASSWORD}";
constexpr std::uint32_t kLaunchWidth = 1280;
constexpr std::uint32_t kLaunchHeight = 800;
constexpr std::uint32_t kNarrowest = 500;

std::string text_or_empty(const tr_core::json::Value& v, const char* key) {
  return tr_core::json::text_member(v, key).value_or("");
}
bool has_text(const tr_core::json::Value& v, const char* key) { return tr_core::json::member(v, key).is_string(); }

std::uint32_t window_side(double v) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

fs::path shared_file(const fs::path& home) {
  if (home.empty()) tr_core::fail("cannot find home directory");
  return tr_core::home_file(home, tr_core::Location::browser);
}

// The one folder of Chrome's profile: whatever the user signs into stays owner-only.
fs::path profile_dir(const fs::path& home) {
  if (home.empty()) tr_core::fail("cannot find home directory");
  const fs::path dir = tr_core::home_file(home, tr_core::Location::browser_profile);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", dir.string()), {ec.message()});
  return dir;
}

}  // namespace

void check_address(const std::string& address) {
  const std::string_view typed = tr_core::text::trim_unicode(address);
  const std::string lower = tr_core::text::ascii_lower(typed);
  // "javascript:x" has no "://" and would pass as a host name once normalized; a scheme the user typed counts as typed.
  constexpr std::string_view kOthers[] = {
      "javascript:", "vbscript:", "file:", "data:", "blob:", "filesystem:", "view-source:", "chrome:", "about:"};
  if (std::any_of(std::begin(kOthers), std::end(kOthers), [&](std::string_view s) { return lower.starts_with(s); })) {
    check_web_address(typed);
  }
  check_web_address(normalize(address));
}

Browser::Browser(Place place, driver::Driver driver, std::shared_ptr<const webdriver::Session> session)
    : session(std::move(session)), place_(std::move(place)), driver_(std::move(driver)) {}

Browser Browser::launch(const Place& place, const tr_core::config::TestConfig& test, const std::string& address) {
  check_address(address);
  driver::Driver driver = driver::Driver::start(test, place.driver);
  tr_core::json::Value caps = driver::capabilities(test, driver.browser(), false, false);
  if (!test.capabilities && caps.is_object() && caps.contains("goog:chromeOptions")) {
    tr_core::json::Value& chrome = caps["goog:chromeOptions"];
    if (chrome.is_object() && chrome.contains("args") && chrome["args"].is_array()) {
      chrome["args"].push_back(fmt::format("--user-data-dir={}", profile_dir(place.home).string()));
    }
  }
  auto session = std::make_shared<const webdriver::Session>(webdriver::Session::create(driver.url(), caps));
  try {
    const tr_core::json::Value agent = session->execute("return navigator.userAgent;", {});
    if (agent.is_string()) {
      std::string ua = agent.get<std::string>();
      if (ua.find("HeadlessChrome") != std::string::npos) {
        for (std::size_t at = ua.find("HeadlessChrome"); at != std::string::npos; at = ua.find("HeadlessChrome", at)) {
          ua.replace(at, 14, "Chrome");
        }
        session->cdp("Emulation.setUserAgentOverride", {{"userAgent", ua}});
      }
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the user agent stays as it is
  }
  const fs::path published = shared_file(place.home);
  write_private(published, write(Shared{session->base_url(), session->session_id()}));
  try {
    Browser b(place, std::move(driver), session);
    try {
      b.tabs = session->window_handles();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the tab list stays empty
    }
    b.resize(kLaunchWidth, kLaunchHeight);
    b.open(address);
    return b;
  } catch (...) {
    // browser.json names only a browser that is open.
    std::error_code ec;
    fs::remove(published, ec);
    throw;
  }
}

void Browser::close(Browser browser) noexcept {
  try {
    browser.stop_recording();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the movie is finished all the same
  }
  try {
    if (browser.session) browser.session->quit();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a session already gone is closed too
  }
  try {
    std::error_code ec;
    fs::remove(shared_file(browser.place_.home), ec);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing was published without a home
  }
  if (browser.driver_) browser.driver_->release();
  browser.driver_.reset();
}

void Browser::open(const std::string& address) {
  check_address(address);
  const std::string url = normalize(address);
  session->open(url);
  record("open", url, "");
  editable = false;
}

std::pair<double, double> Browser::viewport() {
  const tr_core::json::Value v = session->execute(std::string(kViewportScript), {});
  const auto side = [&](std::size_t i) {
    if (v.is_array() && i < v.size() && v[i].is_number()) return v[i].get<double>();
    return 1.0;
  };
  return {side(0), side(1)};
}

std::pair<double, double> Browser::point(double fx, double fy) {
  const auto [w, h] = viewport();
  return {w * std::clamp(fx, 0.0, 1.0), h * std::clamp(fy, 0.0, 1.0)};
}

void Browser::mouse(const std::string& type, double x, double y, const tr_core::json::Value& extra) {
  tr_core::json::Value params{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) params[key] = value;
  }
  session->cdp("Input.dispatchMouseEvent", params);
}

void Browser::wheel(double fx, double fy, double dx, double dy) {
  const auto [x, y] = point(fx, fy);
  mouse("mouseWheel", x, y, {{"button", "none"}, {"deltaX", dx}, {"deltaY", dy}});
}

void Browser::install_locator() { session->execute(std::string(kLocatorScript), {}); }

void Browser::press(double fx, double fy) {
  install_locator();
  const tr_core::json::Value probe = session->execute(std::string(kProbeScript), {fx, fy});
  const auto [x, y] = point(fx, fy);
  mouse("mousePressed", x, y, tr_core::json::Value());
  editable = probe.is_object() && probe.contains("editable") && probe["editable"].is_boolean() &&
             probe["editable"].get<bool>();
  if (has_text(probe, "target")) {
    pressed = probe["target"].get<std::string>();
  } else {
    pressed.reset();
  }
}

void Browser::release(double fx, double fy) {
  const auto [x, y] = point(fx, fy);
  const tr_core::json::Value probe = session->execute(std::string(kProbeScript), {fx, fy});
  mouse("mouseReleased", x, y, tr_core::json::Value());
  const std::optional<std::string> down = std::exchange(pressed, std::nullopt);
  if (down && has_text(probe, "target") && probe["target"].get<std::string>() == *down) record("click", *down, "");
}

tr_core::json::Value Browser::focused_field() const { return session->execute(std::string(kFocusedScript), {}); }

void Browser::record_typing() {
  install_locator();
  const tr_core::json::Value field = focused_field();
  if (!has_text(field, "target")) return;
  const std::string target = field["target"].get<std::string>();
  const bool secret = field.contains("secret") && field["secret"] == true;
  std::string value = secret ? std::string(kSecretValue) : text_or_empty(field, "value");
  if (!steps.empty() && steps.back().command == "type" && steps.back().target == target) {
    steps.back().value = std::move(value);
    save_recording();
    return;
  }
  record("type", target, value);
}

void Browser::fit_window(std::uint32_t width, std::uint32_t height) {
  const double w = width;
  const double h = height;
  if (!chrome) {
    session->set_window_size(width, height);
    const auto [vw, vh] = viewport();
    chrome = std::pair{w - vw, h - vh};
  }
  const auto [dx, dy] = *chrome;
  if (std::abs(dx) < 1 && std::abs(dy) < 1 && viewport() == std::pair{w, h}) return;
  session->set_window_size(window_side(w + dx), window_side(h + dy));
}

void Browser::emulate() {
  if (!emulated) return;
  session->cdp("Emulation.setDeviceMetricsOverride",
               {{"width", emulated->first}, {"height", emulated->second}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

void Browser::resize(std::uint32_t width, std::uint32_t height) {
  if (width < kNarrowest) {
    fit_window(kNarrowest, height);
    emulated = std::pair{width, height};
    emulate();
    return;
  }
  if (std::exchange(emulated, std::nullopt))
    session->cdp("Emulation.clearDeviceMetricsOverride", tr_core::json::Value::object());
  fit_window(width, height);
}

tr_core::json::Value Browser::state() {
  const tr_core::json::Value shot = session->cdp("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 72}});
  std::pair<double, double> size{0, 0};
  try {
    size = viewport();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): an unmeasured page reads as 0 by 0
  }
  const auto or_empty = [](auto&& f) {
    try {
      return f();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  tr_core::json::Value out = tr_core::json::Value::object();
  out["open"] = true;
  out["url"] = or_empty([&] { return session->current_url(); });
  out["title"] = or_empty([&] { return session->title(); });
  out["editable"] = editable;
  out["steps"] = tr_core::json::Value::array();
  for (const Step& s : steps) out["steps"].push_back(to_json(s));
  out["viewport"] = tr_core::json::Value::array({size.first, size.second});
  if (recording) {
    out["recording"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording->started).count();
  } else {
    out["recording"] = nullptr;
  }
  out["tabs"] = tr_core::json::Value::array();
  std::vector<std::string> handles;
  try {
    handles = session->window_handles();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): no tabs are listed
  }
  const std::string current = or_empty([&] { return session->current_window(); });
  tr_core::json::Value targets = tr_core::json::Value::array();
  try {
    const tr_core::json::Value t = session->cdp("Target.getTargets", tr_core::json::Value::object());
    if (t.is_object() && t.contains("targetInfos") && t["targetInfos"].is_array()) targets = t["targetInfos"];
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the tabs go without titles
  }
  for (const std::string& handle : handles) {
    tr_core::json::Value tab{{"id", handle}, {"title", ""}, {"url", ""}, {"active", handle == current}};
    for (const auto& target : targets) {
      const std::string id = text_or_empty(target, "targetId");
      if (has_text(target, "targetId") && handle.ends_with(id)) {
        tab["title"] = text_or_empty(target, "title");
        tab["url"] = text_or_empty(target, "url");
        break;
      }
    }
    out["tabs"].push_back(std::move(tab));
  }
  out["frame"] = "data:image/jpeg;base64," + text_or_empty(shot, "data");
  return out;
}

void Browser::record(const std::string& command, const std::string& target, const std::string& value) noexcept {
  try {
    steps.push_back(Step{command, target, value});
  } catch (const std::exception&) {
    return;
  }
  save_recording();
}

void Browser::save_recording() noexcept {
  try {
    if (place_.home.empty()) return;
    write_private(recording_path(place_.home), side::to_text(to_side("recorded by hand")));
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the recording in memory stays
  }
}

side::SideProject Browser::to_side(const std::string& name) const {
  std::string base;
  for (const Step& s : steps) {
    if (s.command == "open") {
      base = origin(s.target);
      break;
    }
  }
  side::SideTest test;
  test.id = side::uuid();
  test.name = name;
  test.commands = side_commands(steps, base);
  side::SideProject project;
  project.id = side::uuid();
  project.name = name;
  project.url = base;
  project.tests.push_back(std::move(test));
  return project;
}

void Browser::start_recording() {
  if (recording) return;
  const fs::path mov = captures_dir(place_.home) / fmt::format("Recording {}.mov", stamp());
  Recording r;
  r.started = std::chrono::steady_clock::now();
  r.task =
      std::async(std::launch::async, record_frames, mov, r.started, session, r.stop.get_future(), place_.converter);
  recording = std::move(r);
}

std::optional<fs::path> Browser::stop_recording() {
  if (!recording) return std::nullopt;
  Recording r = std::move(*recording);
  recording.reset();
  r.stop.set_value();
  return r.task.get();
}

}  // namespace tr_browser::browse
