/*
 * Sends one request to the Claude messages API and returns the parsed JSON answer with the model
 * name and token counts. The constructor checks the address once; send wraps exchange, which posts
 * the body, retries while the service is busy, and turns the response into a Reply or an error.
 * choose picks model and effort by purpose, and both body and exchange consult it, so body and
 * headers describe the same model. Errors from exchange pass through send, which redacts the key.
 */
#include "tr_core/llm/claude.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/http.hpp"
#include "tr_core/base/redact.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/llm/record.hpp"

namespace tr_core::llm::claude {

namespace {

constexpr std::string_view kApiVersion = "2026-10-21";
constexpr std::string_view kFallbackBeta = "server-side-fallback-2026-07-01";
// Counts retries after the first attempt, so a request is posted at most three times.
constexpr int kMaxRetries = 2;
constexpr std::chrono::seconds kMaxWait{30};

// Decides two things that belong together: the beta header in exchange and the fallbacks field in
// body are both left out for these models.
bool is_haiku(std::string_view model) { return model.find("haiku") != std::string_view::npos; }

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// 127.0.0.0/8 as a dotted quad; the URL parser has already turned other
// numeric forms ("127.1", "0x7f000001") into this one.
bool loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The limit of three digits comes before stoi, so the conversion cannot overflow or throw. A
    // host name like 127.example stops here.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Turns away forms with too few or too many parts, such as 127.1 or 127.0.0.0.1.
  return parts == 4;
}

// The address of the messages endpoint below `base`: https to any host, http only
// to this machine, and never with user information, which could hide the host.
http::Url messages_url(const std::string& base) {
  auto refuse = [&] { fail("the Claude API address must use https (http only on this machine): {}", base); };
  // Such an address is not repeated: it would show the password.
  auto refuse_userinfo = [] { fail("the Claude API address must not carry a user name or password"); };
  std::optional<http::Url> url;
  try {
    url.emplace(http::Url::parse(base));
  } catch (const Error&) {
    // Even an address that does not parse may hold a password, so an @ anywhere in it selects the
    // message without the address.
    if (base.find('@') != std::string::npos) refuse_userinfo();
    refuse();
  }
  // Has to come before the refusals below, since those print the address.
  if (url->has_userinfo()) refuse_userinfo();
  if (url->has_query() || url->has_fragment()) refuse();
  if (url->scheme() == "http") {
    const std::string host = text::ascii_lower(url->host());
    const bool local = host == "localhost" || (host == "[::1]" && !url->has_zone()) || loopback_ipv4(host);
    if (!local) refuse();
  }
  // Slashes are stripped so that the join has just one: a path of /proxy/ becomes
  // /proxy/v1/messages, and / becomes /v1/messages.
  return url->with_path(strip_trailing_slashes(url->path()) + "/v1/messages");
}

// The error detail of a failed call: "error"."message" of a JSON body, else the body.
std::string error_detail(const http::Response& response) {
  // With body_error set the body is not used and the detail is empty; the caller's message still
  // carries the status.
  std::string text = response.body_error ? std::string() : tr_core::text::lossy_utf8(response.body);
  if (auto v = json::try_parse(text); v && v->is_object()) {
    auto err = v->find("error");
    if (err != v->end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
    }
  }
  return text;
}

}  // namespace

void decode(const json::Node& n, Usage& out) {
  static constexpr std::array<std::string_view, 2> names = {"input_tokens", "output_tokens"};
  json::Fields f(n, "Usage", names);
  // The last branch takes whatever name remains, so a name added to the list needs a branch of its
  // own. The decoder below works the same way.
  detail::read_fields(f, names, [&](std::string_view k) {
    if (k == "input_tokens")
      out.input_tokens = f.required<std::uint64_t>(k);
    else
      out.output_tokens = f.required<std::uint64_t>(k);
  });
}

// stop_reason and stop_details may be absent; the other three are required. Content blocks stay
// raw JSON, and exchange picks out the text ones.
void decode(const json::Node& n, MessageResponse& out) {
  static constexpr std::array<std::string_view, 5> names = {"model", "content", "stop_reason", "stop_details", "usage"};
  json::Fields f(n, "MessageResponse", names);
  detail::read_fields(f, names, [&](std::string_view k) {
    if (k == "model")
      out.model = f.required<std::string>(k);
    else if (k == "content")
      out.content = f.required<std::vector<json::Value>>(k);
    else if (k == "stop_reason")
      out.stop_reason = f.optional<std::string>(k);
    else if (k == "stop_details")
      out.stop_details = f.optional<json::Value>(k);
    else
      out.usage = f.required<Usage>(k);
  });
}

json::Value content(const Request& request) {
  // Without images the content is a plain string; with them it is a list with the images first and
  // the prompt last.
  if (request.images.empty()) return json::Value(request.prompt);
  json::Value blocks = json::Value::array();
  for (const auto& image : request.images) {
    json::Value source = json::Value::object();
    source["type"] = "base64";
    source["media_type"] = "image/png";
    // Passed on unchanged, so each image must already be the base64 text of a PNG.
    source["data"] = image;
    json::Value block = json::Value::object();
    block["type"] = "image";
    block["source"] = std::move(source);
    blocks.push_back(std::move(block));
  }
  json::Value text = json::Value::object();
  text["type"] = "text";
  text["text"] = request.prompt;
  blocks.push_back(std::move(text));
  return blocks;
}

Options default_options(const Environment& env) {
  Options o;
  o.base_url = std::string(kDefaultBaseUrl);
  if (auto named = tr_core::Environment::nonempty(env.anthropic_base_url)) o.base_url = std::move(*named);
  return o;
}

// A whole number of seconds from the service takes precedence: 5 or +5 waits 5, and 120 is capped
// at 30. Any other value, such as a date, falls back to doubling by retry: 2, 4, 8, 16, then 30
// seconds.
std::chrono::seconds retry_wait(const std::optional<std::string>& retry_after, int retry) {
  if (retry_after) {
    std::string_view v = *retry_after;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Any whole number; beyond the cap the exact value does not matter.
      long long secs = 0;
      for (char c : v) {
        secs = secs * 10 + (c - '0');
        // Returning at the cap also keeps secs from overflowing on a long run of digits.
        if (secs > kMaxWait.count()) return kMaxWait;
      }
      return std::chrono::seconds(secs);
    }
  }
  return std::min(std::chrono::seconds(1LL << std::clamp(retry, 0, 8)), kMaxWait);
}

// Throws when the address is refused, so a constructed client holds one that passed messages_url.
ClaudeClient::ClaudeClient(std::string api_key, std::string model, std::string fast_model, Options options)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      fast_model_(std::move(fast_model)),
      options_(std::move(options)) {
  options_.base_url = strip_trailing_slashes(options_.base_url);
  // The transport first: when it cannot load, that is the error, not a refused address.
  http::Client probe({std::chrono::milliseconds(0), options_.timeout});
  messages_url_ = std::make_shared<const http::Url>(messages_url(options_.base_url));
}

// Planning, test_plan and visual_check use model_ with medium effort; the others use fast_model_,
// with medium effort for reflection and low for the rest.
Choice ClaudeClient::choose(Purpose purpose) const {
  switch (purpose) {
    case Purpose::plan:
      return {model_, "medium"};
    case Purpose::reflect:
      return {fast_model_, "medium"};
    case Purpose::classify:
      return {fast_model_, "low"};
    case Purpose::summarize:
      return {fast_model_, "low"};
    case Purpose::test_plan:
      return {model_, "medium"};
    case Purpose::visual_check:
      return {model_, "medium"};
  }
  // Reached only by a value outside the listed purposes.
  return {model_, "medium"};
}

json::Value ClaudeClient::body(const Request& request) const {
  Choice choice = choose(request.purpose);
  json::Value message = json::Value::object();
  message["role"] = "user";
  message["content"] = content(request);
  json::Value format = json::Value::object();
  format["type"] = "json_schema";
  // The caller's schema goes out as the output format, which is why exchange parses the answer's
  // text as JSON.
  format["schema"] = request.schema;
  json::Value output = json::Value::object();
  output["effort"] = choice.effort;
  output["format"] = std::move(format);

  json::Value b = json::Value::object();
  b["model"] = choice.model;
  b["max_tokens"] = request.max_tokens;
  b["system"] = request.system;
  b["messages"] = json::Value::array();
  b["messages"].push_back(std::move(message));
  b["output_config"] = std::move(output);
  if (!is_haiku(choice.model)) b["fallbacks"] = "default";
  return b;
}

Reply ClaudeClient::send(const Request& request) const {
  // Whatever the service sends back may echo the key; no error carries it out.
  try {
    // Catching std::exception also covers exceptions from the standard library, not just Error.
    return exchange(request);
  } catch (const std::exception& e) {
    throw redact::error(Error::from(e), api_key_);
  }
}

Reply ClaudeClient::exchange(const Request& request) const {
  Choice choice = choose(request.purpose);
  // Built once, so each retry posts the same bytes.
  const std::string payload = json::write(body(request));
  std::vector<http::Header> headers = {
      {"x-api-key", api_key_},
      {"anthropic-version", std::string(kApiVersion)},
      {"content-type", "application/json"},
  };
  if (!is_haiku(choice.model)) headers.push_back({"anthropic-beta", std::string(kFallbackBeta)});

  http::Client client({std::chrono::milliseconds(0), options_.timeout});
  const http::Url url(*messages_url_);  // a copy of its own for this transfer
  http::Response response;
  for (int retries = 0;; ++retries) {
    try {
      response = client.post(url, headers, payload);
    } catch (const Error& e) {
      // A failure to reach the service is raised at once; only a busy status is retried.
      throw e.context("cannot reach the Claude API");
    }
    const bool busy = response.status == 429 || (response.status >= 500 && response.status <= 599);
    // After the last retry a busy response leaves the loop as well and is reported as a failure
    // below.
    if (!busy || retries >= kMaxRetries) break;
    // The retry number starts at 1, so without a usable retry-after header the waits are 2 and 4
    // seconds.
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(retry_wait(response.header("retry-after"), retries + 1));
    if (options_.sleep)
      options_.sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }

  if (!response.success()) {
    fail("Claude API returned {}: {}", http::status_text(response.status), error_detail(response));
  }

  // Tested after the status, so a failed call is reported by its status even when its body is
  // unusable too.
  if (response.body_error) throw Error(*response.body_error).context("unexpected Claude API response");
  MessageResponse message;
  try {
    message = json::read_text<MessageResponse>(response.body);
  } catch (const Error& e) {
    throw e.context("unexpected Claude API response");
  }

  // Both stop reasons are handled before the text is parsed, as a cut-off answer or a refusal need
  // not contain complete JSON. An absent stop_reason matches neither.
  if (message.stop_reason == "max_tokens") fail("Claude hit max_tokens ({}) before finishing", request.max_tokens);
  if (message.stop_reason == "refusal") {
    std::string category = "unspecified";
    if (message.stop_details && message.stop_details->is_object()) {
      auto c = message.stop_details->find("category");
      if (c != message.stop_details->end() && c->is_string()) category = c->get<std::string>();
    }
    fail("Claude declined the request (category: {})", category);
  }

  std::string text;
  // The answer may be split over several blocks, so the text blocks are joined in order before
  // parsing; other kinds are skipped.
  for (const auto& block : message.content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    auto t = block.find("text");
    if (t != block.end() && t->is_string()) text += t->get_ref<const std::string&>();
  }

  // Counts arrive unsigned and are returned signed, so larger values stop at the signed maximum
  // instead of turning negative.
  auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
  };
  // The model name is the one the service reports, which can differ from the one asked for.
  return Reply{parse_json_text(text), message.model, clamp(message.usage.input_tokens),
               clamp(message.usage.output_tokens)};
}

}  // namespace tr_core::llm::claude
