#pragma once
// The summary model: an HTTP model API when the memory settings hold an API key,
// else the Claude Code program in print mode. All calls block the calling thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tr_memory/common/net.hpp"
#include "tr_memory/config.hpp"

namespace tr_memory::llm {

// The "text" strings of the content blocks, joined without separator.
std::string reply_text(const nlohmann::json& content);

// What one run of the claude program answered.
struct CliReply {
  std::string text;
  nlohmann::json usage;  // the reported token usage, or null
};

// TR_CLAUDE_BIN of `env` when set (and only when it names a file), else "claude" on its PATH,
// else the usual install folders under the user's home and of the system.
std::optional<std::filesystem::path> claude_bin(const tr_core::UserFolders& user, const tr_core::Environment& env);

// Whether summarise can work: an API key is set or the claude program is found.
bool available(const config::Config& settings);

// TR_SUMMARY_MODEL of `env` when set to valid, non-blank text (untrimmed), else "haiku".
std::string summary_model(const tr_core::Environment& env);

// Runs the claude program once in print mode with JSON output, the prompt on
// its standard input; stops it after `timeout`. The program is claude_bin(user, env).
CliReply claude_cli(const tr_core::UserFolders& user, const tr_core::Environment& env, std::string_view model,
                    std::string_view system, std::string_view prompt, std::chrono::seconds timeout);

// One call of the settings' HTTP API, tried twice when worth it.
std::string complete(const config::Config& settings, std::string_view system, std::string_view prompt);

// The model's answer to the prompts, through the HTTP API or the claude program.
std::string summarise(const config::Config& settings, std::string_view system, std::string_view prompt);

// The first JSON object of a reply (after the last "</think>" when there is one).
nlohmann::json extract_json(std::string_view text);

// One request of the Anthropic Messages API form.
std::string anthropic_messages(const config::Config& settings, const net::Client& client, std::string_view system,
                               std::string_view prompt);
// One request of the OpenAI chat-completions form.
std::string openai_chat(const config::Config& settings, const net::Client& client, std::string_view system,
                        std::string_view prompt);

// The URL with Docker's alias for the host machine replaced by 127.0.0.1.
std::string local_url(std::string_view url);

// The base URL of the settings' API: LLM_BASE_URL or the provider's, without trailing "/".
std::string base_url(const config::Config& settings);

}  // namespace tr_memory::llm
