/*
 * Talks to an Ollama server over HTTP, sending one non-streamed chat request and turning the
 * answer into a Reply. chat builds the JSON with body, posts it, checks the status before the
 * body, then decodes in two stages: first the server's envelope through the decode functions, then
 * the message content, which is itself JSON text, through parse_json_text. is_ready asks the
 * server for its model list and reduces each failure to false, while chat throws with context. An
 * HTTP client is built per call, so the object holds just the host, the model name and the
 * options.
 */
#include "tr_core/llm/ollama.hpp"

#include <array>

#include "tr_core/base/error.hpp"
#include "tr_core/base/http.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/llm/record.hpp"

namespace tr_core::llm::ollama {

namespace {

// Counted in characters, not bytes, so the quoted error can be longer than 300 bytes.
constexpr std::size_t kErrorChars = 300;

// The first `count` characters of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t count) {
  // i is a byte offset and n counts characters. With count 1 and a text starting with "é" (C3 A9),
  // i moves to 1, skips the continuation byte A9 and stops at 2, so the cut never splits a
  // character.
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < count; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Counts above INT64_MAX are capped there instead of turning negative in the cast; an absent count
// stays absent, which keeps it distinct from zero.
std::optional<std::int64_t> to_signed(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace

void decode(const json::Node& n, ChatMessage& out) {
  static constexpr std::array<std::string_view, 1> names = {"content"};
  json::Fields f(n, "ChatMessage", names);
  out.content = f.required<std::string>("content");
}

void decode(const json::Node& n, ChatResponse& out) {
  static constexpr std::array<std::string_view, 3> names = {"message", "prompt_eval_count", "eval_count"};
  json::Fields f(n, "ChatResponse", names);
  // The last branch takes whatever name is left, so a name added to the list needs its own branch
  // before it.
  detail::read_fields(f, names, [&](std::string_view k) {
    if (k == "message")
      out.message = f.required<ChatMessage>(k);
    else if (k == "prompt_eval_count")
      out.prompt_eval_count = f.optional<std::uint64_t>(k);
    else
      out.eval_count = f.optional<std::uint64_t>(k);
  });
}

void decode(const json::Node& n, Tag& out) {
  static constexpr std::array<std::string_view, 1> names = {"name"};
  json::Fields f(n, "Tag", names);
  out.name = f.required<std::string>("name");
}

void decode(const json::Node& n, Tags& out) {
  static constexpr std::array<std::string_view, 1> names = {"models"};
  json::Fields f(n, "Tags", names);
  out.models = f.required<std::vector<Tag>>("models");
}

OllamaClient::OllamaClient(std::string host, std::string model, Options options)
    : host_(std::move(host)), model_(std::move(model)), options_(options) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
  // Built and dropped at once: the Client constructor throws when the HTTP library cannot be
  // loaded, so that error appears here and not at the first chat.
  http::Client probe({options_.connect_timeout, options_.timeout});
}

json::Value OllamaClient::body(const Request& request) const {
  json::Value system = json::Value::object();
  system["role"] = "system";
  system["content"] = request.system;
  json::Value user = json::Value::object();
  user["role"] = "user";
  user["content"] = request.prompt;
  json::Value options = json::Value::object();
  options["temperature"] = 0;
  options["num_predict"] = request.max_tokens;
  options["num_ctx"] = 16384;

  json::Value b = json::Value::object();
  b["model"] = model_;
  b["messages"] = json::Value::array();
  b["messages"].push_back(std::move(system));
  b["messages"].push_back(std::move(user));
  b["stream"] = false;
  b["think"] = false;
  b["format"] = request.schema;
  b["options"] = std::move(options);
  return b;
}

Reply OllamaClient::chat(const Request& request) const {
  http::Client client({options_.connect_timeout, options_.timeout});
  http::Response response;
  try {
    response = client.post(host_ + "/api/chat", {{"content-type", "application/json"}}, json::write(body(request)));
  } catch (const Error& e) {
    throw e.context(fmt::format("cannot reach Ollama at {} (is it running?)", host_));
  }

  // The status is checked before body_error, so an error status is still reported when its body
  // could not be read; the text after it is then empty.
  if (!response.success()) {
    std::string text = response.body_error ? std::string() : tr_core::text::lossy_utf8(response.body);
    fail("Ollama returned {}: {}", http::status_text(response.status), first_chars(text, kErrorChars));
  }
  if (response.body_error) throw Error(*response.body_error).context("unexpected Ollama response");
  ChatResponse chat;
  try {
    chat = json::read_text<ChatResponse>(response.body);
  } catch (const Error& e) {
    throw e.context("unexpected Ollama response");
  }
  // Outside the try block, so bad JSON from the model keeps parse_json_text's own message. The
  // model name is the configured one, not one read from the response.
  return Reply{parse_json_text(chat.message.content), model_, to_signed(chat.prompt_eval_count),
               to_signed(chat.eval_count)};
}

bool OllamaClient::is_ready() const {
  try {
    http::Client client({options_.connect_timeout, options_.ready_timeout});
    // Uses ready_timeout for the whole request as well, so a readiness check does not wait as long
    // as a chat may.
    http::Response response = client.get(host_ + "/api/tags", options_.ready_timeout);
    if (response.body_error) return false;
    Tags tags = json::read_text<Tags>(response.body);
    for (const auto& tag : tags.models)
      if (tag.name == model_) return true;
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace tr_core::llm::ollama
