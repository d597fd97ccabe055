/*
 * Sends a system text and a prompt to a language model and returns the text of its answer. With an
 * API key, summarise goes over HTTP through complete, which chooses the Anthropic or the OpenAI
 * request form and retries; without one it runs the claude command line program. Both HTTP forms
 * share post_json, and the key is removed from error texts on the way out. extract_json serves
 * callers that expect an object inside the reply.
 */
#include "llm/llm.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/env.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/redact.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/tokens.hpp"

namespace tr_memory::llm {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::chrono::seconds kCliMinTimeout{180};
constexpr std::string_view kDockerHost = "host.docker.internal";

// The error_code form makes a path that cannot be examined count as no file instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The reference points into settings, which must outlive its use.
const std::string& api_key(const config::Config& settings) {
  if (!settings.llm.api_key) throw tr_core::Error("LLM_API_KEY is not set");
  return *settings.llm.api_key;
}

// Any other provider gets the OpenAI address. The Anthropic one has no version part because
// anthropic_messages adds /v1/messages itself, while openai_chat adds only /chat/completions.
std::string default_base(std::string_view provider) {
  if (provider == "anthropic") return "https://api.anthropic.com";
  if (provider == "gemini") return "https://generativelanguage.googleapis.com/v1beta/openai";
  if (provider == "groq") return "https://api.groq.com/openai/v1";
  return "https://api.openai.com/v1";
}

// POSTs the JSON body and returns the answer's JSON; the failures of both API forms.
// An error answer loses the key before it is cut short, so no part of it shows.
Json post_json(const net::Client& client, std::string url, std::vector<net::Header> headers, const Json& body,
               std::string_view key) {
  headers.push_back({"content-type", "application/json"});
  net::Response response;
  try {
    response = client.send(
        {.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = tr_core::json::write(body)});
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("LLM unreachable", e);
  }
  // Only bodies outside 200 to 299 are changed; a good answer reaches the parser as it came.
  if (response.status < 200 || response.status > 299) response.body = tr_core::redact::text(response.body, key);
  net::check(response, "LLM");
  return tr_core::json::parse(response.body);
}

}  // namespace

std::string reply_text(const nlohmann::json& content) {
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto it = block.find("text");
    if (it != block.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

// A path set in the environment decides alone: if it is no file the result is none, with no search
// elsewhere. Otherwise PATH comes first, then the folders under the home directory, then the
// system-wide ones.
std::optional<fs::path> claude_bin(const tr_core::UserFolders& user, const tr_core::Environment& env) {
  if (const auto& bin = env.claude_bin) {
    if (is_file(*bin)) return fs::path(*bin);
    return std::nullopt;
  }
  if (const auto& path = env.path)
    if (auto found = tr_core::platform::find_program("claude", *path)) return found;
  for (const char* folder : {".local/bin", ".claude/local", ".npm-global/bin"})
    if (fs::path p = user.home / folder / "claude"; is_file(p)) return p;
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin"})
    if (fs::path p = fs::path(folder) / "claude"; is_file(p)) return p;
  return std::nullopt;
}

// True when either of the two routes that summarise can take is open.
bool available(const config::Config& settings) {
  return settings.llm.api_key.has_value() || claude_bin(settings.app.user, settings.app.environment()).has_value();
}

std::string summary_model(const tr_core::Environment& env) {
  if (const auto v = tr_core::Environment::nonempty(env.summary_model)) {
    const std::string_view value(*v);
    // Blank or badly encoded values fall back to the default. The trim is only a test, so the
    // value is returned with its outer spaces.
    if (tr_core::text::valid_utf8(value) && !tr_core::text::trim_unicode(value).empty()) return std::string(value);
  }
  return "haiku";
}

std::string local_url(std::string_view url) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = url.find(kDockerHost); hit != std::string_view::npos; hit = url.find(kDockerHost, at)) {
    out.append(url.substr(at, hit - at)).append("127.0.0.1");
    // The next search starts behind the replaced name, and the text between two hits is copied
    // unchanged.
    at = hit + kDockerHost.size();
  }
  out.append(url.substr(at));
  return out;
}

std::string base_url(const config::Config& settings) {
  // Callers append a path that begins with a slash, so those at the end are removed to avoid a
  // double one.
  std::string url = local_url(settings.llm.base_url ? *settings.llm.base_url : default_base(settings.llm.provider));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string anthropic_messages(const config::Config& settings, const net::Client& client, std::string_view system,
                               std::string_view prompt) {
  const std::string& key = api_key(settings);
  const Json body = {{"model", settings.llm.model},
                     {"max_tokens", 2000},
                     {"system", system},
                     {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}};
  const Json answer = post_json(client, base_url(settings) + "/v1/messages",
                                {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, body, key);
  // The key is tested first because a const JSON object must not be indexed with a key it lacks.
  const Json* content = answer.is_object() && answer.contains("content") ? &answer["content"] : nullptr;
  std::string text = content ? reply_text(*content) : std::string();
  if (!content || !content->is_array() || text.empty()) throw tr_core::Error("LLM returned no text");
  return text;
}

std::string openai_chat(const config::Config& settings, const net::Client& client, std::string_view system,
                        std::string_view prompt) {
  const std::string& key = api_key(settings);
  const Json body = {
      {"model", settings.llm.model},
      {"messages", Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", prompt}}})}};
  const Json answer =
      post_json(client, base_url(settings) + "/chat/completions", {{"Authorization", "Bearer " + key}}, body, key);
  // Stays null unless every level of the answer has the expected shape, so any odd reply ends in
  // the one error below instead of a JSON exception.
  const Json* content = nullptr;
  if (answer.is_object()) {
    auto choices = answer.find("choices");
    if (choices != answer.end() && choices->is_array() && !choices->empty()) {
      const Json& first = choices->front();
      if (first.is_object()) {
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto c = message->find("content");
          if (c != message->end()) content = &*c;
        }
      }
    }
  }
  // Null content is refused here, but an empty string is returned, whereas anthropic_messages
  // treats empty text as a failure.
  if (!content || !content->is_string()) throw tr_core::Error("LLM returned no text");
  return content->get<std::string>();
}

std::string complete(const config::Config& settings, std::string_view system, std::string_view prompt) {
  const std::string key = settings.llm.api_key.value_or("");
  // The status error is handled ahead of the general one, so that its label and status survive and
  // only the body is rewritten.
  try {
    const net::Client client = net::client(settings.llm_timeout);
    // All attempts share one client, and the handlers below see only a failure that retry lets
    // through.
    return net::retry("summary llm", [&] {
      return settings.llm.provider == "anthropic" ? anthropic_messages(settings, client, system, prompt)
                                                  : openai_chat(settings, client, system, prompt);
    });
  } catch (const net::HttpStatus& e) {
    // A service may echo what it was sent (a JSON reader's message quotes the body too);
    // the key never leaves in an error.
    throw net::HttpStatus(e.label(), e.status(), tr_core::redact::text(e.body(), key));
  } catch (const tr_core::Error& e) {
    throw tr_core::redact::error(e, key);
  }
}

std::string summarise(const config::Config& settings, std::string_view system, std::string_view prompt) {
  if (settings.llm.api_key) return complete(settings, system, prompt);
  const std::string model = summary_model(settings.app.environment());
  // The command line program gets at least 180 seconds: a configured 60 becomes 180, while 300
  // stays 300.
  const CliReply reply = claude_cli(settings.app.user, settings.app.environment(), model, system, prompt,
                                    std::max(kCliMinTimeout, settings.llm_timeout));
  // Usage is logged here for the command line route only; the HTTP route has already returned.
  tokens::log_summary_usage(settings, model, reply.usage);
  return reply.text;
}

Json extract_json(std::string_view text) {
  // Reasoning up to the last closing think tag is dropped, since a brace inside it would otherwise
  // be taken for the start of the answer.
  if (auto think = text.rfind("</think>"); think != std::string_view::npos)
    text.remove_prefix(think + std::string_view("</think>").size());
  // Leading prose is skipped as well: for a reply of Result: {"a":1} done, reading starts at the
  // brace and gives {"a":1}.
  const auto brace = text.find('{');
  if (brace == std::string_view::npos) throw tr_core::Error("no JSON object in reply");
  // One value from the brace on; what follows it is not read.
  std::istringstream in{std::string(text.substr(brace))};
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    // The reader's own exception becomes a tr_core::Error of kind invalid, so callers need not
    // know the JSON library's types.
    throw tr_core::Error(tr_core::Error::Kind::invalid, "bad JSON in reply", {e.what()});
  }
  return value;
}

}  // namespace tr_memory::llm
