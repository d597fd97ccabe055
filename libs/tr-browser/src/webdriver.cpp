// The session record, its constructors, the request primitive and the reading of WebDriver answers.
#include "tr_browser/webdriver.hpp"

#include <chrono>
#include <utility>

#include "tr_browser/tab_link.hpp"
#include "tr_core/base/http.hpp"

namespace tr_browser::webdriver {

namespace {

constexpr std::size_t kMaxAnswer = 64u << 20;
constexpr std::chrono::seconds kCommandLimit{120};
constexpr std::chrono::seconds kNewSessionLimit{600};

std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::shared_ptr<const tr_core::http::Client> session_client() {
  tr_core::http::Options options;
  options.compressed = false;
  tr_core::http::Timeouts timeouts;
  timeouts.total = kCommandLimit;
  return std::make_shared<const tr_core::http::Client>(timeouts, options);
}

// The answer's status and body, the body cut off (and so unreadable) past the cap.
struct Answer {
  long status = 0;
  std::string body;
  bool whole = true;
};

Answer send_capped(const tr_core::http::Client& client, const std::string& url, Method method,
                   const std::optional<tr_core::json::Value>& body, std::optional<std::chrono::milliseconds> total) {
  Answer answer;
  tr_core::http::Receiver receiver;
  receiver.on_start = [&](long status, std::optional<std::uint64_t>) { answer.status = status; };
  receiver.on_chunk = [&](std::string_view chunk) {
    if (answer.body.size() + chunk.size() > kMaxAnswer) {
      answer.whole = false;
      return;
    }
    answer.body.append(chunk);
  };
  tr_core::http::Request request;
  request.method = method == Method::get ? "GET" : method == Method::post ? "POST" : "DELETE";
  std::string text;
  if (body) {
    text = tr_core::json::write(*body);
    request.body = text;
    request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  }
  request.total = total;
  request.partial = true;
  request.receiver = &receiver;
  tr_core::http::Response response = client.send(url, request);
  answer.status = response.status;
  if (response.body_error) answer.whole = false;
  return answer;
}

tr_core::json::Value interpret(const Answer& answer) {
  tr_core::json::Value body;
  if (answer.whole) {
    if (auto parsed = tr_core::json::try_parse(answer.body)) body = std::move(*parsed);
  }
  tr_core::json::Value value = body.is_object() && body.contains("value") ? body["value"] : tr_core::json::Value();
  if (value.is_object() && value.contains("error") && value["error"].is_string()) {
    std::string message =
        value.contains("message") && value["message"].is_string() ? value["message"].get<std::string>() : std::string();
    throw WdError(value["error"].get<std::string>(), std::move(message));
  }
  if (answer.status >= 200 && answer.status <= 299) return value;
  tr_core::fail("WebDriver returned HTTP {}", tr_core::http::status_text(answer.status));
}

bool transient_code(std::string_view code) {
  return code == "no such element" || code == "stale element reference" || code == "element not interactable" ||
         code == "element click intercepted";
}

}  // namespace

std::string wd_display(std::string_view error, std::string_view message) {
  std::string_view first = message.substr(0, message.find('\n'));
  if (first.size() < message.size() && !first.empty() && first.back() == '\r') first.remove_suffix(1);
  const bool coded = !error.empty() && first.starts_with(error) && first.substr(error.size()).starts_with(": ");
  const std::string_view prefix = coded ? std::string_view() : error;
  const std::string_view colon = coded ? std::string_view() : std::string_view(": ");
  std::string out;
  for (std::string_view part : {prefix, colon, first}) {
    for (char c : part) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7F) out.push_back(c);
    }
  }
  return out;
}

WdError::WdError(std::string error, std::string message)
    : tr_core::Error(wd_display(error, message)), error_(std::move(error)), message_(std::move(message)) {}

bool is_transient(const std::exception& e) {
  if (const auto* wd = dynamic_cast<const WdError*>(&e)) return transient_code(wd->error());
  // Context added around a WdError keeps its display among the causes.
  const auto* err = dynamic_cast<const tr_core::Error*>(&e);
  if (err == nullptr || err->causes().empty()) return false;
  const std::string& innermost = err->causes().back();
  for (std::string_view code :
       {"no such element", "stale element reference", "element not interactable", "element click intercepted"}) {
    if (innermost.starts_with(std::string(code) + ": ")) return true;
  }
  return false;
}

std::string element_id(const tr_core::json::Value& value) {
  if (value.is_object()) {
    auto it = value.find(kElementKey);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  tr_core::fail("WebDriver returned no element");
}

bool names_ios(const tr_core::json::Value& capabilities) {
  if (!capabilities.is_object()) return false;
  auto it = capabilities.find("platformName");
  if (it == capabilities.end() || !it->is_string()) return false;
  const auto& name = it->get_ref<const std::string&>();
  if (name.size() != 3) return false;
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "ios";
}

Session Session::create(std::string_view webdriver_url, const tr_core::json::Value& capabilities) {
  Session s;
  s.client_ = session_client();
  s.base_url_ = trim_slashes(webdriver_url);
  tr_core::json::Value body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  Answer answer;
  try {
    answer = send_capped(*s.client_, s.base_url_ + "/session", Method::post, body,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kNewSessionLimit));
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(fmt::format("cannot reach WebDriver at {}", s.base_url_), e);
  }
  tr_core::json::Value value = interpret(answer);
  if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string()) {
    tr_core::fail("WebDriver returned no sessionId");
  }
  s.session_id_ = value["sessionId"].get<std::string>();
  s.session_url_ = fmt::format("{}/session/{}", s.base_url_, s.session_id_);
  s.ios_ = names_ios(capabilities);
  return s;
}

Session Session::attach(std::string_view webdriver_url, std::string_view session_id) {
  Session s;
  s.client_ = session_client();
  s.base_url_ = trim_slashes(webdriver_url);
  s.session_id_ = std::string(session_id);
  s.session_url_ = fmt::format("{}/session/{}", s.base_url_, s.session_id_);
  return s;
}

Session Session::external(std::shared_ptr<tab_link::ExtLink> link) {
  Session s;
  s.base_url_ = "chrome-extension";
  s.session_id_ = "external";
  s.link_ = std::move(link);
  return s;
}

tr_core::json::Value Session::request(Method method, std::string_view path,
                                      const std::optional<tr_core::json::Value>& body) const {
  Answer answer;
  try {
    if (!client_ || session_url_.empty()) tr_core::fail("this session has no WebDriver server");
    answer = send_capped(*client_, session_url_ + std::string(path), method, body, std::nullopt);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("WebDriver request failed", e);
  }
  return interpret(answer);
}

void Session::quit() const {
  if (link_) {
    link_->detach();
    return;
  }
  request(Method::del, "");
}

std::optional<std::string> Session::ended() const {
  if (link_) return link_->ended();
  return std::nullopt;
}

void Session::progress(const tr_core::json::Value& event) const {
  if (!link_ || !event.is_object()) return;
  auto it = event.find("type");
  if (it == event.end() || !it->is_string()) return;
  const auto& type = it->get_ref<const std::string&>();
  if (type == "step" || type == "run_start" || type == "run_end") link_->progress(event);
}

tr_core::json::Value Session::element_arg(std::string_view id) {
  return tr_core::json::Value{{std::string(kElementKey), id}};
}

tr_core::json::Value drag_actions(const tr_core::json::Value& origin, std::int64_t x, std::int64_t y, std::int64_t dx,
                                  std::int64_t dy) {
  tr_core::json::Value actions = tr_core::json::Value::array();
  actions.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", x}, {"y", y}});
  actions.push_back({{"type", "pointerDown"}, {"button", 0}});
  for (std::int64_t i = 0; i < 8; ++i) {
    actions.push_back({{"type", "pointerMove"},
                       {"duration", 30},
                       {"origin", "pointer"},
                       {"x", (i + 1) * dx / 8 - i * dx / 8},
                       {"y", (i + 1) * dy / 8 - i * dy / 8}});
  }
  actions.push_back({{"type", "pointerUp"}, {"button", 0}});
  tr_core::json::Value source = {
      {"type", "pointer"}, {"id", "finger"}, {"parameters", {{"pointerType", "touch"}}}, {"actions", actions}};
  return tr_core::json::Value{{"actions", tr_core::json::Value::array({source})}};
}

}  // namespace tr_browser::webdriver
