/*
 * Searches past conversations of several agents for a piece of text and returns short excerpts.
 * The folder functions list the conversation files by id, and search() takes the candidates built
 * by its caller. A few worker threads share one Shared object and claim candidates by a counter;
 * each tries the title first and then scan_file(), which reads line by line and parses just the
 * lines whose raw text holds the needle. snippet() does the matching on decoded text and cuts the
 * excerpt. The hits are put back into candidate order once all threads have been joined.
 */
#include "tr_session/agents/history_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_session::history_search {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using tr_core::json::member;

namespace {

constexpr std::size_t kMaxLimit = 100;
constexpr std::size_t kMaxWorkers = 8;
constexpr std::size_t kUnknownWorkers = 4;
// The time for one search, measured from its start. Workers check it between candidates, so a
// search can run somewhat longer.
constexpr auto kBudget = std::chrono::seconds(4);
constexpr std::size_t kReadBuffer = 256 * 1024;
// The starting capacity of the two line buffers in scan_file; longer lines make them grow.
constexpr std::size_t kLineStart = 64 * 1024;
constexpr std::size_t kLineCap = 8 * 1024 * 1024;
// This and kAfter count characters, not bytes, so an excerpt is cut between whole characters.
constexpr std::size_t kBefore = 60;
constexpr std::size_t kAfter = 140;
constexpr std::string_view kEllipsis = "\u2026";

// The length of the UTF-8 sequence at `i`; 1 for a byte that starts no valid sequence.
std::size_t char_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The bytes left from `i`. The checks below compare it first, so no continuation byte is read
  // past the end.
  const std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 1;
    // The second byte decides these cases: after E0 a value below A0 is an overlong form, and
    // after ED a value from A0 up is a surrogate.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 1;
    if (c == 0xED && b(i + 1) >= 0xA0) return 1;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
    // F0 followed by less than 90 is an overlong form, and F4 followed by 90 or more lies beyond
    // U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 1;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 1;
    return 4;
  }
  return 1;
}

// The code point of a valid sequence of `len` bytes at `i`.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 2:
      // The bytes C3 A9 give (03 << 6) | 29 in hex, which is E9, the code point of "é".
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    case 4:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    default:
      // Correct for ASCII alone. char_len also returns 1 for an invalid byte, so callers rule that
      // out before they decode.
      return b(i);
  }
}

// An invalid byte counts as one character, the same measure the excerpt code uses when it steps
// through text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_len(s, i)) ++n;
  return n;
}

std::string_view trim_leading_spaces(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = char_len(s, 0);
    const bool valid = len > 1 || static_cast<unsigned char>(s[0]) < 0x80;
    // An invalid byte ends the trimming, since its value is no code point and could be mistaken
    // for a space.
    if (!valid || !tr_core::unicode::is_space(decode(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return s;
}

// Changes A to Z alone, so the result has the same length and byte offsets as the source.
// snippet() depends on this: it searches the lowered copy and cuts the original at the same
// positions. The target is passed in so that scan_file can reuse its memory.
void lower_into(std::string_view from, std::string& to) {
  to.resize(from.size());
  std::transform(from.begin(), from.end(), to.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
}

// A missing key, a value that is not an object and a non-boolean such as "true" or 1 all count as
// false.
bool is_true(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_text(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

// The searchable pieces of one parsed conversation line.
void line_pieces(const Json& line, cli::Engine reader, std::vector<Piece>& out) {
  switch (reader) {
    case cli::Engine::claude: {
      if (is_true(line, "isSidechain") || is_true(line, "isMeta")) return;
      const Json& type = member(line, "type");
      const Json& content = member(member(line, "message"), "content");
      if (is_text(type, "user"))
        content_texts(content, "prompt", out);
      else if (is_text(type, "assistant"))
        content_texts(content, "reply", out);
      // Filters everything in `out`, so the list has to hold this line's pieces alone; scan_file
      // clears it before each call.
      drop_injected(out);
      return;
    }
    case cli::Engine::kiro: {
      const Json& payload = member(line, "payload");
      const Json& type = member(payload, "type");
      if (is_text(type, "user"))
        content_texts(member(payload, "content"), "prompt", out);
      else if (is_text(type, "assistant"))
        content_texts(member(payload, "content"), "reply", out);
      return;
    }
    case cli::Engine::antigravity: {
      const Json& type = member(line, "type");
      const Json& content = member(line, "content");
      if (!content.is_string()) return;
      if (is_text(type, "USER_INPUT"))
        out.push_back({"prompt", content.get_ref<const std::string&>()});
      else if (is_text(type, "PLANNER_RESPONSE"))
        out.push_back({"reply", content.get_ref<const std::string&>()});
      return;
    }
  }
}

// Reads a file line by line through one buffer. A line longer than the cap is reported as
// such and its bytes past the cap are never kept.
class LineFile {
 public:
  explicit LineFile(const fs::path& path)
      // Non-blocking, so a pipe in place of a conversation file cannot hold the search.
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), buffer_(kReadBuffer) {}
  ~LineFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // The next line with its line feed into `line`; false at the end of the file or on a read
  // error. `oversized` tells that the line was longer than the cap (`line` is then empty).
  bool next(std::string& line, bool& oversized) {
    // The string is cleared but keeps its capacity, so one buffer serves the whole file.
    line.clear();
    oversized = false;
    std::size_t length = 0;
    bool any = false;
    for (;;) {
      if (pos_ == end_) {
        // The flag keeps later calls from reading again after the end. `any` lets a last line
        // without a line feed through; the call after it then returns false.
        if (eof_) return any;
        ssize_t n = 0;
        do {
          n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        // A read error drops the part of the line gathered so far.
        if (n < 0) return false;
        if (n == 0) {
          eof_ = true;
          return any;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* feed = std::memchr(start, '\n', end_ - pos_);
      // The line feed belongs to the piece taken, so the next call begins right behind it. Without
      // a feed the rest of the buffer is taken and the loop refills it.
      const std::size_t take =
          feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : end_ - pos_;
      length += take;
      if (!oversized) {
        // The length goes on counting after the text is dropped, and reading goes on to the feed.
        // The next call thus starts at a real line and not in the middle of the long one.
        if (length > kLineCap) {
          oversized = true;
          line.clear();
        } else {
          line.append(start, take);
        }
      }
      pos_ += take;
      if (feed) return true;
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// The entries of a folder, in listing order; nothing when it cannot be listed, and the
// entries up to a listing error.
template <class Visit>
void each_entry(const fs::path& folder, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    visit(*it);
  }
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string name_of(const fs::directory_entry& entry) {
  return tr_core::text::lossy_utf8(entry.path().filename().native());
}

// What the workers of one search share.
struct Shared {
  // Holds a reference, so the caller's list must outlive the object and stay unchanged while
  // workers run.
  explicit Shared(const std::vector<Candidate>& all) : candidates(all) {}
  const std::vector<Candidate>& candidates;
  // This field and those down to `deadline` are set before the first thread starts and are only
  // read afterwards, so they need no lock.
  std::string needle;
  std::string raw_needle;
  std::size_t limit = 1;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> looked_at{0};
  std::atomic<std::size_t> hit_count{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> timed_out{false};
  std::mutex mu;
  // Pairs each hit with the index of its candidate, since workers finish in no fixed order and
  // search() has to restore it.
  std::vector<std::pair<std::size_t, Hit>> found;  // under mu
};

// Runs until enough hits are counted, the list is used up, or the time is over. Several workers
// can pass the limit check together, so slightly more hits than the limit may be found; search()
// cuts the surplus.
void worker(Shared& s) {
  while (s.hit_count.load() < s.limit) {
    if (s.stop.load()) return;
    if (std::chrono::steady_clock::now() > s.deadline) {
      s.timed_out.store(true);
      // Setting `stop` also ends the scans of the other workers, which look at it before each
      // line.
      s.stop.store(true);
      return;
    }
    // The atomic add hands each index to one worker, in list order. The counter may run past the
    // end of the list, hence the check before it is used.
    const std::size_t index = s.next.fetch_add(1);
    if (index >= s.candidates.size()) return;
    s.looked_at.fetch_add(1);
    const Candidate& c = s.candidates[index];
    std::optional<Match> match;
    // The title costs no file access, so it goes first, and a match there spares reading the file.
    // A candidate without a path can match by title alone.
    if (auto title = snippet(c.title, s.needle))
      match = Match{std::move(*title), "title"};
    else if (c.path)
      match = scan_file(*c.path, c.reader, s.needle, s.raw_needle, s.stop);
    if (!match) continue;
    s.hit_count.fetch_add(1);
    Hit hit{.id = c.id,
            .title = c.title,
            .cwd = c.cwd,
            .engine = c.engine,
            .last_active = c.modified_at,
            .source = std::move(match->source),
            .snippet = std::move(match->snippet.text),
            .start = match->snippet.start,
            .len = match->snippet.len};
    // The hit is built before the lock is taken, so workers hold each other up just for the
    // insertion.
    std::lock_guard lock(s.mu);
    s.found.emplace_back(index, std::move(hit));
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

Json to_json(const Hit& h) {
  return TR_JSON_MEMBERS(Json, h, id, title, cwd, engine, last_active, source, snippet, start, len);
}

Json to_json(const Results& r) {
  Json hits = Json::array();
  for (const Hit& h : r.hits) hits.push_back(to_json(h));
  Json out = Json::object();
  out["hits"] = std::move(hits);
  out["scanned"] = r.scanned;
  out["truncated"] = r.truncated;
  out["ms"] = r.ms;
  return out;
}

Files claude_transcripts(const fs::path& projects) {
  Files out;
  each_entry(projects, [&](const fs::directory_entry& project) {
    each_entry(project.path(), [&](const fs::directory_entry& entry) {
      const std::string name = entry.path().filename().native();
      const std::size_t dot = name.rfind('.');
      // The id is the name up to its last dot: "a.b.jsonl" gives "a.b". A bare ".jsonl" would give
      // an empty id and is passed over.
      if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "jsonl") != 0) return;
      // emplace keeps the entry already present, so for an id found in two projects the first one
      // listed stays.
      out.emplace(tr_core::text::lossy_utf8(std::string_view(name).substr(0, dot)), entry.path());
    });
  });
  return out;
}

Files kiro_conversations(const fs::path& sessions) {
  Files out;
  each_entry(sessions, [&](const fs::directory_entry& group) {
    each_entry(group.path(), [&](const fs::directory_entry& entry) {
      fs::path messages = entry.path() / "messages.jsonl";
      // Here a later folder with the same name replaces the earlier one.
      if (regular_file(messages)) out.insert_or_assign(name_of(entry), std::move(messages));
    });
  });
  return out;
}

Files antigravity_transcripts(const fs::path& gemini) {
  Files out;
  // The order sets the priority: emplace does not overwrite, so for an id present in several
  // variants the first variant's file is kept.
  for (std::string_view variant : {"antigravity-cli", "antigravity", "antigravity-ide"}) {
    each_entry(gemini / variant / "brain", [&](const fs::directory_entry& entry) {
      fs::path transcript = entry.path() / ".system_generated" / "logs" / "transcript.jsonl";
      if (regular_file(transcript)) out.emplace(name_of(entry), std::move(transcript));
    });
  }
  return out;
}

std::optional<std::uint64_t> modified(const fs::path& path) {
  struct stat st {};
  // A time before 1970 is refused, because the cast to an unsigned number would turn it into a
  // huge one.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// The needle in the form it has inside a JSON string, without the outer quotes: say "hi" becomes
// say \"hi\". It can then be looked for in a line that has not been parsed.
std::string json_escaped(std::string_view needle) {
  std::string quoted = tr_core::json::quote(needle);
  return quoted.substr(1, quoted.size() - 2);
}

// Returns the matches in candidate order, so a caller that wants the newest first has to sort its
// list that way. An empty or blank query returns at once with default results and starts no
// thread.
Results search(const std::vector<Candidate>& candidates, std::string_view query, std::size_t limit) {
  const auto started = std::chrono::steady_clock::now();
  const std::string_view trimmed = tr_core::text::trim_unicode(query);
  if (trimmed.empty()) return {};

  Shared s(candidates);
  s.needle = tr_core::text::ascii_lower(trimmed);
  // Built from the lowered needle because scan_file compares it with lowered lines.
  s.raw_needle = json_escaped(s.needle);
  // A limit of 0 becomes 1 and one of 500 becomes 100.
  s.limit = limit == 0 ? 1 : std::min(limit, kMaxLimit);
  s.deadline = started + kBudget;

  // hardware_concurrency may return 0 when the number is unknown.
  const unsigned parallelism = std::thread::hardware_concurrency();
  const std::size_t workers = parallelism == 0 ? kUnknownWorkers : std::min<std::size_t>(parallelism, kMaxWorkers);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  // Starting a thread can throw. Leaving the function then would destroy running threads, which
  // terminates the program, so the error is caught and the joins below still happen.
  try {
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&s] { worker(s); });
  } catch (const std::exception&) {
    // No thread to be had: the workers that did start carry on; with none, this one works.
    if (threads.empty()) worker(s);
  }
  // The workers use `s` on this stack frame, so all must have ended before it goes. After the
  // joins `found` can be read without the lock.
  for (std::thread& t : threads) t.join();

  std::sort(s.found.begin(), s.found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Results out;
  const std::size_t kept = std::min(s.found.size(), s.limit);
  out.hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.hits.push_back(std::move(s.found[i].second));
  const std::size_t scanned = std::min(s.looked_at.load(), candidates.size());
  out.scanned = scanned;
  // True when time ran out, or when the limit was reached with candidates left. With limit 20,
  // reaching 20 hits after 35 of 90 candidates sets it; looking at all 90 within the time does
  // not.
  out.truncated = s.timed_out.load() || (s.found.size() >= s.limit && scanned < candidates.size());
  out.ms = elapsed_ms(started);
  return out;
}

// Returns the first match in the file, or nullopt at its end, on a read error, or when another
// worker sets `stop`.
std::optional<Match> scan_file(const fs::path& path, cli::Engine reader, std::string_view needle,
                               std::string_view raw_needle, const std::atomic<bool>& stop) {
  LineFile file(path);
  if (!file.is_open()) return std::nullopt;
  std::string line;
  line.reserve(kLineStart);
  std::string lower;
  lower.reserve(kLineStart);
  std::vector<Piece> pieces;
  bool oversized = false;
  while (!stop.load()) {
    if (!file.next(line, oversized)) return std::nullopt;
    if (oversized) continue;
    lower_into(line, lower);
    // A cheap test that spares most of the JSON parsing. It may also hit a key or a field that is
    // not searched, so the decoded pieces are tested again below.
    if (std::string_view(lower).find(raw_needle) == std::string_view::npos) continue;
    // Parses the line as written and not its lowered copy, so the excerpt keeps its capitals.
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded()) continue;
    pieces.clear();
    line_pieces(parsed, reader, pieces);
    for (const Piece& piece : pieces)
      if (auto found = snippet(piece.text, needle)) return Match{std::move(*found), std::string(piece.source)};
  }
  return std::nullopt;
}

// The needle must already be in ASCII lower case, as only the text is lowered here. The first
// match is used.
std::optional<Snippet> snippet(std::string_view text, std::string_view needle) {
  std::string lower;
  lower_into(text, lower);
  const std::size_t b = std::string_view(lower).find(needle);
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t e = b + needle.size();

  // The starts of the last kBefore characters before the match.
  std::array<std::size_t, kBefore> starts{};
  std::size_t before_count = 0;
  // A ring of the last 60 character starts, so a match far into a long text needs no list of all
  // of them. With 100 characters before the match, slot 100 % 60 = 40 holds the oldest start kept,
  // that of character 40, which is 60 before the match.
  for (std::size_t i = 0; i < b; i += char_len(text, i)) starts[before_count++ % kBefore] = i;
  const std::size_t cut_start = before_count > kBefore ? starts[before_count % kBefore] : 0;

  std::size_t cut_end = e;
  // Moves on by whole characters, so the cut does not split a valid one.
  for (std::size_t n = 0; cut_end < text.size() && n < kAfter; ++n) cut_end += char_len(text, cut_end);

  // The three parts are flattened apart, so the position of the match remains known when they are
  // joined.
  std::string before = flatten_spaces(text.substr(cut_start, b - cut_start));
  before.erase(0, before.find_first_not_of(' ') == std::string::npos ? before.size() : before.find_first_not_of(' '));
  // Added before `start` is counted, so the mark is part of the offset.
  if (cut_start > 0) before.insert(0, kEllipsis);
  const std::string middle = flatten_spaces(text.substr(b, e - b));
  std::string after = flatten_spaces(text.substr(e, cut_end - e));
  // When the part is all blanks, find_last_not_of gives npos; adding 1 wraps to 0 and the whole
  // part is erased.
  after.erase(after.find_last_not_of(' ') + 1);
  if (cut_end < text.size()) after += kEllipsis;

  Snippet out;
  // Offset and length count characters of the finished text, not bytes. With "…the " before the
  // match, `start` is 5, although the ellipsis alone takes three bytes.
  out.start = char_count(before);
  out.len = char_count(middle);
  out.text = before + middle + after;
  return out;
}

void content_texts(const Json& content, std::string_view source, std::vector<Piece>& out) {
  if (content.is_string()) {
    out.push_back({source, content.get_ref<const std::string&>()});
    return;
  }
  if (!content.is_array()) return;
  for (const Json& element : content) {
    const Json& type = member(element, "type");
    // An element without a type is accepted as text; one with another type is skipped even if it
    // has a "text" field.
    if (!type.is_null() && !is_text(type, "text")) continue;
    const Json& text = member(element, "text");
    if (text.is_string()) out.push_back({source, text.get_ref<const std::string&>()});
  }
}

// Each white-space character turns into one blank and runs are not merged, so the number of
// characters stays the same while the bytes may shrink. Invalid bytes are copied as they are.
std::string flatten_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = char_len(text, i);
    const bool valid = len > 1 || static_cast<unsigned char>(text[i]) < 0x80;
    if (valid && tr_core::unicode::is_space(decode(text, i, len)))
      out += ' ';
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Judges by the beginning of the text after leading white space, for prompts and replies alike. A
// piece that has such a mark further in is kept.
void drop_injected(std::vector<Piece>& pieces) {
  std::erase_if(pieces, [](const Piece& p) {
    const std::string_view rest = trim_leading_spaces(p.text);
    return rest.starts_with("<") || rest.starts_with("Caveat:");
  });
}

}  // namespace tr_session::history_search
