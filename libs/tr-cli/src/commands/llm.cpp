// `tr auth` and `tr llm`: the model key in the OS keychain, and the status of
// the model backends, the embedder and model usage.
#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <type_traits>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/secrets.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/llm/ollama.hpp"
#include "tr_core/store.hpp"

namespace tr_cli {

using tr_core::store::Store;

void cmd_auth(const Command::Auth& a) {
  std::visit(
      [](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, AuthAction::SetKey>) {
          constexpr std::string_view prefix = "sk-ant-";
          std::string key(tr_core::text::trim_unicode(read_secret("Anthropic API key: ")));
          if (!key.starts_with(prefix)) {
            throw tr_core::Error(fmt::format("that doesn't look like an Anthropic API key (expected {}…)", prefix));
          }
          try {
            tr_core::secrets::store_api_key(key);
          } catch (const tr_core::Error&) {
            err("hint: without a Secret Service, set ANTHROPIC_API_KEY in the environment instead\n");
            throw;
          }
          out("Saved to the OS keychain.\n");
        } else if constexpr (std::is_same_v<T, AuthAction::ClearKey>) {
          out(tr_core::secrets::delete_api_key() ? "Removed key from the OS keychain.\n"
                                                 : "No key stored in the OS keychain.\n");
        } else {
          auto key = tr_core::secrets::api_key(environment());
          if (!key) {
            out("No key. Claude is unavailable; set one with `tr auth set-key`.\n");
          } else if (key->from_keychain) {
            out("Using key from the OS keychain.\n");
          } else {
            out("Using ANTHROPIC_API_KEY from the environment.\n");
          }
        }
      },
      a.action.value);
}

void cmd_llm() {
  auto config = tr_core::config::Config::load(home());
  const auto& llm = config.llm;
  std::string_view mode = llm.mode == tr_core::config::LlmMode::hybrid  ? "Hybrid"
                          : llm.mode == tr_core::config::LlmMode::local ? "Local"
                                                                        : "Claude";
  out(fmt::format("mode: {}\n", mode));
  tr_core::llm::ollama::OllamaClient local(llm.ollama_host, llm.local_model);
  out(fmt::format("local: {} at {} — {}\n", llm.local_model, llm.ollama_host,
                  local.is_ready() ? "ready" : "not available (start Ollama and `ollama pull` the model)"));
  auto key = tr_core::secrets::api_key(environment());
  out(fmt::format("claude: {}\n",
                  key ? fmt::format("{} / {} — key present", llm.claude_model, llm.claude_fast_model) : "no API key"));
  std::string embedder;
  try {
    embedder = tr_core::embed::embedder().description();
  } catch (const std::exception& e) {
    embedder = tr_core::Error::from(e).chain();
  }
  out(fmt::format("embedder: {}\n", embedder));
  Store store = open_store();
  std::vector<tr_core::store::LlmUsage> rows;
  try {
    rows = store.llm_usage();
  } catch (const std::exception& e) {
    throw tr_core::Error::from(e).context("reading usage");
  }
  if (rows.empty()) return;
  constexpr std::string_view row = "{:<14}{:<8}{:>7}{:>8}{:>12}{:>12}\n";
  out("\n" + fmt::format(fmt::runtime(row), "purpose", "backend", "calls", "ok", "in tokens", "out tokens"));
  for (const auto& r : rows) {
    out(fmt::format(fmt::runtime(row), r.purpose, r.backend, r.calls, r.ok, r.input_tokens, r.output_tokens));
  }
}

}  // namespace tr_cli
