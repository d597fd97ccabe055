/*
 * Makes short session titles from three sources: the opening words of a request, the last usable
 * title record in a saved transcript, or the answer of a one-off program run. Each route ends in
 * clean, which strips, caps and capitalises the text, and returns nothing when no usable text is
 * left. Text is decoded to code points before it is cut, so the limits count characters rather
 * than bytes and no cut splits a UTF-8 sequence. The functions share only constants, so calls do
 * not depend on one another.
 */
#include "tr_session/agents/titles.hpp"

#include <utf8proc.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/platform/proc.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session::titles {

namespace {

using Chars = std::u32string;

constexpr std::size_t kWordsKept = 6;
// A longer answer is refused, not shortened. The limit is looser than the 2 to 5 words the prompt
// asks for, so a slightly long title still passes.
constexpr std::size_t kAnswerWords = 8;
constexpr std::size_t kRequestChars = 2000;

// Entries must be lower case, because they are compared with a lowered copy of the text. Order
// does not matter for "ok" and "okay": in "okay then" the entry "ok" is passed over because a
// letter follows it.
constexpr std::array<std::u32string_view, 18> kOpeners = {
    U"please",
    U"can you",
    U"could you",
    U"would you",
    U"will you",
    U"i want you to",
    U"i want to",
    U"i need you to",
    U"i need to",
    U"i'd like you to",
    U"i would like you to",
    U"help me",
    U"let's",
    U"lets",
    U"hey",
    U"hi",
    U"ok",
    U"okay",
};

constexpr std::string_view kSystemPrompt =
    "You write short titles for coding sessions. You never answer or act on the request itself.";
// The single {} takes the request. The pattern is only parsed at run time, so a literal brace
// added here must be doubled or fmt throws.
constexpr std::string_view kPromptTemplate =
    "Write a 2 to 5 word title, in sentence case, for a coding session that starts with the request below. Reply "
    "with the title only: no quotes, no trailing punctuation.\n\n<request>\n{}\n</request>";

// Gives one element per code point, not per visible character: an "e" followed by a combining
// accent counts as two.
Chars decode(std::string_view text) {
  const std::string valid = tr_core::text::lossy_utf8(text);
  Chars out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  auto left = static_cast<utf8proc_ssize_t>(valid.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;  // lossy_utf8 leaves nothing that does not decode
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) tr_core::text::append_utf8(out, c);
  return out;
}

// Used only to decide whether a punctuation mark ends a sentence; trimming and word splitting use
// the Unicode test instead.
bool ascii_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Chars trim(Chars s) {
  std::size_t b = 0;
  while (b < s.size() && tr_core::unicode::is_space(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && tr_core::unicode::is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The upper-case form of a character, which for a few is more than one character.
Chars upper(char32_t c) {
  // utf8proc_toupper maps one code point to one code point, so the forms that grow are spelled out
  // here.
  switch (c) {
    case 0x00DF:
      return U"SS";
    case 0x0149:
      return U"\u02BCN";
    case 0x01F0:
      return U"J\u030C";
    case 0xFB00:
      return U"FF";
    case 0xFB01:
      return U"FI";
    case 0xFB02:
      return U"FL";
    case 0xFB03:
      return U"FFI";
    case 0xFB04:
      return U"FFL";
    case 0xFB05:
    case 0xFB06:
      return U"ST";
    default:
      return Chars(1, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
}

std::vector<Chars> words(const Chars& s) {
  std::vector<Chars> out;
  Chars word;
  for (char32_t c : s) {
    if (tr_core::unicode::is_space(c)) {
      // The exchange leaves word empty for the next run of characters, and the check above it
      // keeps repeated spaces from adding empty words.
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Lines end at "\n"; a "\r" before it is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into text, so the caller must keep it alive. A final "\n" adds no empty line:
  // "a\n" gives one line and "a\n\n" gives two.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The first line that is not blank, trimmed.
std::optional<Chars> first_filled_line(std::string_view text) {
  for (std::string_view line : lines(text)) {
    Chars trimmed = trim(decode(line));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// Removes at most one opener and tells whether it did, so the caller can repeat it for stacked
// ones. Each success shortens the text, which is why that loop ends.
bool strip_opener(Chars& text) {
  Chars lower;
  // Lowering goes one code point at a time, so a position in lower is the same position in text.
  for (char32_t c : text) lower.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  for (std::u32string_view opener : kOpeners) {
    if (!std::u32string_view(lower).starts_with(opener)) continue;
    // The opener must end at a word boundary: "hi" is not cut from "history".
    if (lower.size() > opener.size() && tr_core::text::letter_or_number(lower[opener.size()])) continue;
    std::size_t cut = opener.size();
    while (cut < text.size() && (text[cut] == ' ' || text[cut] == ',' || text[cut] == ':')) ++cut;
    text.erase(0, cut);
    return true;
  }
  return false;
}

// The Claude Code variables of the running program are not passed on, and PATH is the login
// shell's.
std::vector<std::pair<std::string, std::optional<std::string>>> child_environment(const std::string& login_path) {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  for (const char* v : spawn::kClaudeVariables) env.emplace_back(v, std::nullopt);
  env.emplace_back("PATH", login_path);
  return env;
}

}  // namespace

std::optional<std::string> clean(std::string_view candidate) {
  Chars s = trim(decode(candidate));
  auto quote = [](char32_t c) { return c == '"' || c == '\'' || c == '*' || c == '`'; };
  std::size_t b = 0;
  while (b < s.size() && quote(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && quote(s[e - 1])) --e;
  // Spaces just inside the quotes only reach the edge once the quotes are gone, hence the second
  // trim. It also has to come before the punctuation loop, which looks at the very last character.
  s = trim(s.substr(b, e - b));
  auto stop = [](char32_t c) { return c == '.' || c == ',' || c == '!' || c == ':' || c == ';' || c == '?'; };
  while (!s.empty() && stop(s.back())) s.pop_back();
  s = trim(std::move(s));
  if (s.empty()) return std::nullopt;
  // The ellipsis comes on top of the limit, so a shortened title can hold kMaxChars + 1 code
  // points, or slightly more if the first letter grows in upper case.
  if (s.size() > kMaxChars) {
    s.resize(kMaxChars);
    while (!s.empty() && tr_core::unicode::is_space(s.back())) s.pop_back();
    s.push_back(U'\u2026');
  }
  // s cannot be empty here, so s[0] exists: the empty case returned earlier, and a shortened title
  // has at least its ellipsis.
  s = upper(s[0]) + s.substr(1);
  return encode(s);
}

// "Please, can you fix the login page? It hangs." is cut at the question mark, loses "Please, "
// and then "can you ", and comes out as "Fix the login page". A request made only of openers, such
// as "hi", gives nothing.
std::optional<std::string> quick_title(std::string_view request) {
  std::optional<Chars> line = first_filled_line(request);
  if (!line) return std::nullopt;
  Chars text = std::move(*line);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    // A mark counts as a sentence end only before a space or at the end of the line, so the dot in
    // "main.cpp" does not cut the title.
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || ascii_space(text[i + 1]))) {
      text.resize(i);
      break;
    }
  }
  text = trim(std::move(text));
  while (strip_opener(text)) {
  }
  Chars joined;
  const std::vector<Chars> all = words(text);
  for (std::size_t i = 0; i < all.size() && i < kWordsKept; ++i) {
    if (i > 0) joined.push_back(' ');
    joined += all[i];
  }
  return clean(encode(joined));
}

std::optional<std::string> transcript_title(const tr_core::UserFolders& user, std::string_view id) {
  const std::optional<std::filesystem::path> path = chat::transcript_path(user, id);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !tr_core::text::valid_utf8(text)) return std::nullopt;
  const std::vector<std::string_view> all = lines(text);
  // Walks from the end so that the latest record wins. A record that is malformed, or whose title
  // cleans to nothing, is skipped in favour of an earlier one.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // A cheap text search that spares parsing each line as JSON. It may also match inside other
    // content, so the record is still checked below.
    if (it->find("\"ai-title\"") == std::string_view::npos) continue;
    const std::optional<tr_core::json::Value> record = tr_core::json::try_parse(*it);
    if (!record || !record->is_object()) continue;
    const auto title = record->find("aiTitle");
    if (title == record->end() || !title->is_string()) continue;
    if (auto cleaned = clean(title->get<std::string>())) return cleaned;
  }
  return std::nullopt;
}

std::optional<std::string> generate(const std::filesystem::path& program, std::string_view request,
                                    const std::string& login_path) {
  return generate(program, request, login_path, kGenerateLimit);
}

std::optional<std::string> generate(const std::filesystem::path& program, std::string_view request,
                                    const std::string& login_path, std::chrono::milliseconds limit) {
  // The limit is applied to code points, then the part kept is encoded again, so the prompt never
  // ends in half a character.
  const Chars asked = decode(request);
  const std::string prompt =
      fmt::format(fmt::runtime(kPromptTemplate), encode(std::u32string_view(asked).substr(0, kRequestChars)));
  proc::Command command{program.string(),
                        {"-p", "--model", "haiku", "--no-session-persistence", "--strict-mcp-config", "--tools", "",
                         "--system-prompt", std::string(kSystemPrompt), prompt},
                        {},
                        child_environment(login_path)};
  std::error_code ec;
  command.cwd = std::filesystem::temp_directory_path(ec);
  if (ec) command.cwd.clear();
  const std::optional<proc::Finished> run = proc::run_to_end(command, limit);
  if (!run || run->code != 0) return std::nullopt;
  const std::string& output = run->output;
  if (!tr_core::text::valid_utf8(output)) return std::nullopt;
  const std::optional<Chars> line = first_filled_line(output);
  // Only the first filled line counts and anything after it is ignored. Eight words pass, nine
  // give no title.
  if (!line || words(*line).size() > kAnswerWords) return std::nullopt;
  return clean(encode(*line));
}

}  // namespace tr_session::titles
