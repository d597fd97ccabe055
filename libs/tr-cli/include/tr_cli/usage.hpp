#pragma once
// `tr usage`: where the Claude Code tokens go. The billed totals of Claude Code's transcripts
// and an estimate of the sources that filled the context window.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr_cli::usage {

struct UsageArgs {
  std::optional<std::filesystem::path> project{};  // none: the current directory
  bool all = false;                                // every project
  std::optional<std::string> session{};            // a session id or the start of one
  std::optional<std::int64_t> days{};
  std::uint64_t top = 0;
  bool json = false;
  bool operator==(const UsageArgs&) const = default;
};

// Exact counts from the usage records, one record per request.
struct Billed {
  std::uint64_t requests = 0;
  std::uint64_t input = 0;        // input not served from the cache
  std::uint64_t cache_write = 0;  // cache creation
  std::uint64_t cache_read = 0;
  std::uint64_t output = 0;
  std::uint64_t thinking = 0;  // part of output

  std::uint64_t read() const { return input + cache_write + cache_read; }
  Billed& operator+=(const Billed& other);
};

// One source of context: how many items, the tokens they added and the tokens later requests
// read again because of them.
struct Source {
  std::uint64_t items = 0;
  std::uint64_t added = 0;
  std::uint64_t reread = 0;
};

// One entry that entered the context.
struct Item {
  std::string source;
  std::string detail;
  std::string session;
  std::uint64_t tokens = 0;
};

// What the files of one run add up to.
struct Totals {
  std::vector<Item> items;  // in the order recorded
  std::map<std::string, Source> sources;
  std::uint64_t sessions = 0;
  std::uint64_t subagent_logs = 0;
  std::uint64_t compactions = 0;
  Billed billed;
  Billed subagents_billed;
};

// Reads one transcript into `totals`; `session` is the session the file belongs to.
void read_transcript(std::istream& in, const std::string& session, bool subagent, Totals& totals);

// The text report and the JSON report of `totals`, listing `top` sources and items.
std::string text_report(Totals totals, std::uint64_t top);
nlohmann::json json_report(Totals totals, std::uint64_t top);

// Runs the report and writes it to standard output.
void run(const UsageArgs& args);

// The token estimate of a text: its characters ÷ 3.5, rounded up.
std::uint64_t text_tokens(std::string_view text);
// The token estimate of a list of content blocks (an image counts 1,600).
std::uint64_t content_tokens(const nlohmann::json& blocks);
// The first non-blank line, trimmed and clipped to 80 characters.
std::string headline(std::string_view text);
// At most `max` characters; a longer text keeps max - 1 and gets "…".
std::string clip(std::string_view text, std::size_t max);
// 999, 1.2k, 3.4M.
std::string short_count(std::uint64_t n);
// The name of a project's transcript folder: every character but ASCII letters and digits
// becomes "-".
std::string project_folder_name(std::string_view project);
// The program a shell command line runs ("shell" when none is found).
std::string bash_program(std::string_view command);

}  // namespace tr_cli::usage
