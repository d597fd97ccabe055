#pragma once
// Search over the conversations of past sessions: the conversation files of Claude Code,
// Kiro and Antigravity, searched newest first on a few threads within a time budget, each
// hit a short snippet around the first match. Nothing here fails: what cannot be read
// simply does not match.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/cli.hpp"

namespace tr_session::history_search {

// One conversation to search.
struct Candidate {
  std::optional<std::uint64_t> modified_at;  // seconds since the epoch; the hit's last_active
  std::string id;
  std::string title;
  std::string cwd;
  std::optional<std::string> engine;          // none for a Claude session
  std::optional<std::filesystem::path> path;  // none: only the title is searched
  cli::Engine reader = cli::Engine::claude;   // how the file's lines read
};

struct Hit {
  std::string id;
  std::string title;
  std::string cwd;
  std::optional<std::string> engine;
  std::optional<std::uint64_t> last_active;
  std::string source;  // "title", "prompt" or "reply"
  std::string snippet;
  std::uint64_t start = 0;  // in characters (Unicode scalar values)
  std::uint64_t len = 0;
};

struct Results {
  std::vector<Hit> hits;  // newest conversation first
  std::uint64_t scanned = 0;
  bool truncated = false;
  std::uint64_t ms = 0;
};

// The matched text with its context; start and len count characters.
struct Snippet {
  std::string text;
  std::size_t start = 0;
  std::size_t len = 0;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

struct Match {
  Snippet snippet;
  std::string source;  // "prompt" or "reply"
};

// A searchable text of a conversation line and where it came from; both are views (the
// source a fixed text, the text into the parsed line).
struct Piece {
  std::string_view source;
  std::string_view text;
};

// The JSON forms the session command replies with (objects with sorted keys).
nlohmann::json to_json(const Hit& h);
nlohmann::json to_json(const Results& r);

// Conversation id to its file.
using Files = std::map<std::string, std::filesystem::path>;

// "<projects>/<folder>/<id>.jsonl"; of two transcripts with one id the first found stays.
Files claude_transcripts(const std::filesystem::path& projects);
// "<sessions>/<group>/<id>/messages.jsonl"; of two with one id the last found stays.
Files kiro_conversations(const std::filesystem::path& sessions);
// "<gemini>/<variant>/brain/<id>/.system_generated/logs/transcript.jsonl" for the variants
// "antigravity-cli", "antigravity" and "antigravity-ide"; the first found stays.
Files antigravity_transcripts(const std::filesystem::path& gemini);

// The file's modification time in whole seconds since the epoch; none when it cannot be
// read or lies before the epoch.
std::optional<std::uint64_t> modified(const std::filesystem::path& path);

// The hits among the candidates, in their order. The limit counts 0 as 1 and is capped at
// 100; the search ends 4 s after it began.
Results search(const std::vector<Candidate>& candidates, std::string_view query, std::size_t limit);

// The first match of the needle (the query with ASCII letters made small) in a conversation
// file; `raw_needle` is the needle as written inside a JSON string. Ends early, without a
// match, once `stop` is set.
std::optional<Match> scan_file(const std::filesystem::path& path, cli::Engine reader, std::string_view needle,
                               std::string_view raw_needle, const std::atomic<bool>& stop);

// The first match of the needle in the text, ASCII letters compared without case: up to 60
// characters before it and 140 after, "…" where the text was cut.
std::optional<Snippet> snippet(std::string_view text, std::string_view needle);

// Appends the searchable texts of a message's content: a text itself, or the "text" of
// each element of a list whose "type" is "text" or missing.
void content_texts(const nlohmann::json& content, std::string_view source, std::vector<Piece>& out);

// Every white-space character (Unicode White_Space) replaced by one space.
std::string flatten_spaces(std::string_view text);

// Drops the pieces that the agent's harness put into the conversation: those whose text,
// after leading white space, begins with "<" or "Caveat:".
void drop_injected(std::vector<Piece>& pieces);

// The needle as written inside a JSON string, without the quotes.
std::string json_escaped(std::string_view needle);

}  // namespace tr_session::history_search
