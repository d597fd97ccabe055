/*
 * Chooses which model backend answers a request and falls back to the next one when a try fails.
 * order turns the mode and purpose into a list of backends that are configured, and ask_with walks
 * that list until one reply is accepted. Each completed try is recorded in the store with its
 * outcome, and in hybrid mode claude_first reads success counts from the store to decide the next
 * order. Router itself keeps no history, so its methods can be const.
 */
#include "tr_core/llm/router.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "tr_core/base/secrets.hpp"
#include "tr_core/store.hpp"

namespace tr_core::llm {

namespace {

using config::LlmMode;

constexpr std::int64_t kRecentTries = 20;
// Used as a row limit that no table reaches, so the count covers the whole history.
constexpr std::int64_t kAllRows = std::numeric_limits<std::int64_t>::max();

// True when the local model has done badly on the purpose lately and this is not
// an every-tenth call, which still goes to it first.
bool claude_first(store::Store& store, Purpose purpose) {
  // Fewer than 5 recent tries are too few to judge by. With 5 successes in 10 tries, 5 < 6 puts
  // Claude first; with 6 the test fails and local stays first. When the two full counts add up to
  // a multiple of 10, such as 27 + 13, local goes first whatever its record, which gives it a
  // chance to improve that record.
  const std::string_view name = to_string(purpose);
  auto [ok, n] = store.llm_success(name, to_string(BackendKind::local), kRecentTries);
  const std::int64_t all_local = store.llm_success(name, to_string(BackendKind::local), kAllRows).second;
  const std::int64_t all_claude = store.llm_success(name, to_string(BackendKind::claude), kAllRows).second;
  return n >= 5 && static_cast<double>(ok) < 0.6 * static_cast<double>(n) && (all_local + all_claude) % 10 != 0;
}

// Hybrid order: planning, summaries and test plans go to the local model first
// unless it has done badly lately; reflection and classification go to Claude first.
bool local_first(store::Store& store, Purpose purpose) {
  switch (purpose) {
    case Purpose::plan:
    case Purpose::summarize:
    case Purpose::test_plan:
      return !claude_first(store, purpose);
    default:
      return false;
  }
}

}  // namespace

Router::Router(std::optional<Backend> local, std::optional<Backend> claude, config::LlmMode mode)
    : local_(std::move(local)), claude_(std::move(claude)), mode_(mode) {}

Router Router::from_config(const config::LlmConfig& settings, const Environment& env) {
  // Built in place whether or not a server is running, but the OllamaClient constructor throws
  // when the HTTP library cannot be loaded. The Claude client exists only when a key is found.
  std::optional<Backend> local(std::in_place, std::in_place_type<ollama::OllamaClient>, settings.ollama_host,
                               settings.local_model);
  std::optional<Backend> remote;
  if (auto key = secrets::api_key(env))
    remote.emplace(std::in_place_type<claude::ClaudeClient>, key->key, settings.claude_model,
                   settings.claude_fast_model, claude::default_options(env));
  return Router(std::move(local), std::move(remote), settings.mode);
}

const std::optional<Backend>& Router::backend(BackendKind kind) const {
  // The function returns a reference, so the empty answer for cache needs an object that outlives
  // the call.
  static const std::optional<Backend> none;
  switch (kind) {
    case BackendKind::local:
      return local_;
    case BackendKind::claude:
      return claude_;
    case BackendKind::cache:
      return none;
  }
  return none;
}

// Throws instead of returning an empty list, so a caller gets at least one backend.
std::vector<BackendKind> Router::order(store::Store& store, Purpose purpose) const {
  using K = BackendKind;
  std::vector<K> kinds;
  switch (purpose) {
    case Purpose::plan:
    case Purpose::summarize:
    case Purpose::test_plan:
    case Purpose::reflect:
    case Purpose::classify:
      switch (mode_) {
        case LlmMode::local:
          kinds = {K::local};
          break;
        case LlmMode::claude:
          kinds = {K::claude};
          break;
        case LlmMode::hybrid:
          kinds =
              local_first(store, purpose) ? std::vector<K>{K::local, K::claude} : std::vector<K>{K::claude, K::local};
          break;
      }
      break;
    case Purpose::visual_check:
      // Checked before the key, so local mode gets this message even when no Claude client is
      // configured.
      if (mode_ == LlmMode::local) fail("{} needs Claude, but llm.mode is \"local\"", to_string(purpose));
      kinds = {K::claude};
      break;
  }
  // Hybrid order {claude, local} without a key becomes {local}, while claude mode without a key
  // becomes empty and fails below. ask_with dereferences backend(kind) unchecked and relies on
  // this step.
  std::erase_if(kinds, [&](K k) { return !backend(k).has_value(); });
  if (kinds.empty())
    fail("no LLM backend available for {}: set ANTHROPIC_API_KEY or run `tr auth set-key`", to_string(purpose));
  return kinds;
}

Reply Router::ask_backend(const Backend& backend, const Request& request) {
  if (const auto* local = std::get_if<ollama::OllamaClient>(&backend)) return local->chat(request);
  return std::get<claude::ClaudeClient>(backend).send(request);
}

Router::Tried Router::ask_with(store::Store& store, const Request& request,
                               const std::function<void(const json::Value&)>& accept) const {
  const std::vector<BackendKind> kinds = order(store, request.purpose);
  const std::string_view purpose = to_string(request.purpose);
  std::vector<Failure> failures;
  for (BackendKind kind : kinds) {
    const Backend& client = *backend(kind);
    const auto start = std::chrono::steady_clock::now();
    std::optional<Reply> reply;
    std::optional<std::string> error;
    try {
      reply = ask_backend(client, request);
      // Inside the try, so an answer that arrives but is rejected by accept counts as a failure of
      // this backend and the next one is asked.
      accept(reply->value);
    } catch (const std::exception& e) {
      error = Error::from(e).chain(": ");
    }
    // Taken after accept, so the recorded time includes checking the answer.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

    store::LlmCall call;
    call.purpose = purpose;
    call.backend = to_string(kind);
    call.duration_ms = duration_ms;
    if (error) {
      call.model = "";
      call.ok = false;
      call.error = *error;
      // Recorded before the error text is moved into failures. This call is outside the try, so a
      // store that throws ends the whole request.
      store.record_llm_call(call);
      failures.emplace_back(kind, std::move(*error));
      continue;
    }
    // Copied here because reply->model is moved into the result below.
    call.model = reply->model;
    call.ok = true;
    call.input_tokens = reply->input_tokens;
    call.output_tokens = reply->output_tokens;
    store.record_llm_call(call);
    // The result carries no JSON value: accept must have kept what the caller needs. Failures of
    // earlier backends go along even on success.
    return Tried{kind, std::move(reply->model), std::move(failures)};
  }

  std::string lines;
  // Reached when every listed backend failed. One line per backend, in the order asked, such as
  // "local: ..." above "claude: ...".
  for (const auto& [kind, text] : failures) {
    if (!lines.empty()) lines += "\n  ";
    lines += fmt::format("{}: {}", to_string(kind), text);
  }
  fail("all LLM backends failed for {}:\n  {}", purpose, lines);
}

}  // namespace tr_core::llm
