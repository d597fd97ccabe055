// Searching a session's files by name, or by the lines inside them.
#include "workspace/workspace_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/unique_fd.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_session::workspace {

namespace {

using Clock = detail::SearchOptions::Clock;
using tr_core::Error;

constexpr auto kBudget = std::chrono::seconds(5);
constexpr std::int64_t kPatternMemory = 4194304;
constexpr std::size_t kFileLimit = 2097152;
constexpr std::size_t kBinaryProbe = 8192;
constexpr std::size_t kHitsPerFile = 50;
constexpr std::size_t kTotalHits = 1000;
constexpr std::size_t kNameHits = 200;
constexpr std::size_t kCharsBefore = 66;
constexpr std::size_t kCharsAfter = 200;
constexpr std::uint64_t kFolderOnlyRank = 10000;
// Lists this short are searched on the calling thread alone.
constexpr std::size_t kSequentialUpTo = 16;
// Files read ahead at once on the worker pool: few at first, so that a common query that
// soon reaches the hit limit reads little more than it needs, then more.
constexpr std::size_t kFirstBatch = 16;
constexpr std::size_t kLastBatch = 2048;
// Text that a pattern is first tried on as a whole, to pass over lines without a match.
constexpr std::size_t kWindow = 32768;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// UTF-16 code units of valid UTF-8 text: one per character, two for four-byte ones.
std::uint64_t utf16_units(std::string_view s) {
  std::uint64_t n = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    n += static_cast<std::uint64_t>(!continuation(ch)) + static_cast<std::uint64_t>(c >= 0xF0);
  }
  return n;
}

// tr_core::text::valid_utf8's rules, with runs of ASCII taken eight bytes at a time.
bool valid_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      while (i + 8 <= n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
        i += 8;
      }
      continue;
    }
    const std::size_t left = n - i;
    auto cont = [&](std::size_t k) { return (p[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return false;
      if (c == 0xE0 && p[i + 1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[i + 1] >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && p[i + 1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[i + 1] >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The size of a regular file (links followed); nothing for anything else.
std::optional<std::uint64_t> regular_size(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;  // would name another file
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool regular_file(const std::string& path) { return regular_size(path).has_value(); }

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

// Whether a match inside a line is also a match, at the same place, of a search over the
// whole text: true unless the pattern may hold an assertion about where the text begins or
// ends (^, $, \A, \z), which would see the file's ends instead of the line's. Errs towards false.
bool line_blind(std::string_view pattern) {
  if (pattern.find("\\Q") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '^' || c == '$') return false;
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z') return false;
      ++i;
    }
  }
  return true;
}

// How lines without a match may be passed over by searching the text across lines. Sound
// for literals, and for patterns without assertions on the text's ends (see line_blind): a
// match inside a line is then a match of the same place in the whole text.
enum class Skip {
  none,      // every line is searched
  to_match,  // straight to the line of the next match in the text (literals)
  windows,   // past runs of whole lines, about 32 KiB, in which the pattern matches nowhere
};

// The compiled form of a query and how its matches may be looked for.
struct Pattern {
  std::string source;
  RE2::Options options;
  // The query itself when it is matched literally and with case: its matches are exactly the
  // places where its bytes occur.
  std::optional<std::string> bytes;
  Skip skip = Skip::none;
};

std::unique_ptr<RE2> compile(const Pattern& p) {
  auto re = std::make_unique<RE2>(piece(p.source), p.options);
  if (!re->ok()) throw Error(Error::Kind::invalid, fmt::format("not a valid pattern: {}", re->error()));
  return re;
}

// Matches one pattern against the files given to it, one file at a time, with buffers it keeps.
class Scanner {
 public:
  Scanner(const Pattern& pattern, std::unique_ptr<RE2> re) : pattern_(pattern), re_(std::move(re)) {}

  // Appends the hits of a file; nothing for one that is too large, unreadable or binary.
  // `size` is the file's size when the caller has just read it.
  void scan(const SearchFile& file, std::optional<std::uint64_t> size, std::vector<Hit>& hits) {
    const std::optional<std::string_view> content = read(file.first, size);
    if (!content) return;
    if (std::memchr(content->data(), 0, std::min(content->size(), kBinaryProbe)) != nullptr) return;
    std::string_view text = *content;
    if (!valid_text(text)) {
      converted_ = tr_core::text::lossy_utf8(text);
      text = converted_;
    }
    std::size_t pos = 0;  // always the start of a line
    std::size_t numbered = 0;
    std::uint64_t number = 1;  // the number of the line at `numbered`
    while (pos < text.size()) {
      // The lines from `pos` to the one that holds `last` are searched one by one.
      std::size_t last = text.size() - 1;
      if (pattern_.skip == Skip::to_match) {
        const std::size_t found = next_match(text, pos);
        if (found == std::string_view::npos) return;
        const void* lf = found > pos ? ::memrchr(text.data() + pos, '\n', found - pos) : nullptr;
        if (lf != nullptr) pos = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
        last = found;
      } else if (pattern_.skip == Skip::windows) {
        const std::size_t from = std::min(pos + kWindow, text.size() - 1);
        const void* lf = std::memchr(text.data() + from, '\n', text.size() - from);
        const std::size_t end =
            lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
        if (!re_->Match(piece(text), pos, end, RE2::UNANCHORED, nullptr, 0)) {
          pos = end + 1;
          continue;
        }
        last = std::min(end, text.size() - 1);
      }
      while (pos <= last) {
        number += static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(numbered),
                                                        text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
        numbered = pos;
        const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const std::size_t end =
            lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (lf != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!scan_line(line, number, file, hits)) return;
        pos = end + 1;
      }
    }
  }

 private:
  // The file's bytes; nothing when it is larger than the limit or can't be read whole.
  std::optional<std::string_view> read(const std::string& path, std::optional<std::uint64_t> size) {
    if (size && *size > kFileLimit) return std::nullopt;
    // Not blocking: a FIFO put in the file's place since it was looked at reads as nothing.
    const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.get() < 0) return std::nullopt;
    if (!size) {
      struct stat st {};
      if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
          static_cast<std::uint64_t>(st.st_size) > kFileLimit)
        return std::nullopt;
      size = static_cast<std::uint64_t>(st.st_size);
    }
    // One byte more than the size: a read that stops short of it, having all the size said,
    // is at the end. A file that grew since is read on up to the limit.
    std::size_t want = static_cast<std::size_t>(*size) + 1;
    std::size_t got = 0;
    for (;;) {
      if (want > capacity_) {
        std::unique_ptr<char[]> bigger(new char[want]);
        if (got > 0) std::memcpy(bigger.get(), buffer_.get(), got);
        buffer_ = std::move(bigger);
        capacity_ = want;
      }
      const ssize_t n = ::read(f.get(), buffer_.get() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (got > kFileLimit) return std::nullopt;
      if (got == want) {
        want = kFileLimit + 1;
      } else if (got >= *size) {
        break;
      }
    }
    return std::string_view(buffer_.get(), got);
  }

  // Where the first match at or after `pos` begins, searching across lines; npos for none.
  std::size_t next_match(std::string_view text, std::size_t pos) const {
    if (pattern_.bytes) {
      const void* at = ::memmem(text.data() + pos, text.size() - pos, pattern_.bytes->data(), pattern_.bytes->size());
      return at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data())
                           : std::string_view::npos;
    }
    re2::StringPiece m;
    if (!re_->Match(piece(text), pos, text.size(), RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
    return static_cast<std::size_t>(m.data() - text.data());
  }

  // Adds the line's non-empty matches, left to right; false once the file has all its hits.
  bool scan_line(std::string_view line, std::uint64_t number, const SearchFile& file, std::vector<Hit>& hits) const {
    const re2::StringPiece whole = piece(line);
    std::size_t at = 0;
    std::size_t counted = 0;  // bytes of the line whose UTF-16 units are in `units`
    std::uint64_t units = 0;
    re2::StringPiece m;
    while (at <= line.size() && re_->Match(whole, at, line.size(), RE2::UNANCHORED, &m, 1)) {
      const auto ms = static_cast<std::size_t>(m.data() - line.data());
      const std::size_t me = ms + m.size();
      if (me == ms) {
        if (ms >= line.size()) break;
        at = ms + 1;
        while (at < line.size() && continuation(line[at])) ++at;
        continue;
      }
      std::size_t from = ms;
      for (std::size_t k = 0; k < kCharsBefore && from > 0; ++k) {
        --from;
        while (from > 0 && continuation(line[from])) --from;
      }
      std::size_t to = me;
      for (std::size_t k = 0; k < kCharsAfter && to < line.size(); ++k) {
        ++to;
        while (to < line.size() && continuation(line[to])) ++to;
      }
      units += utf16_units(line.substr(counted, ms - counted));
      counted = ms;
      Hit& hit = hits.emplace_back();
      hit.path = file.first;
      hit.display = file.second;
      hit.line = number;
      hit.text = std::string(line.substr(from, to - from));
      hit.start = utf16_units(line.substr(from, ms - from));
      hit.len = utf16_units(line.substr(ms, me - ms));
      hit.column = units;
      if (hits.size() >= kHitsPerFile) return false;
      at = me;
    }
    return true;
  }

  const Pattern& pattern_;
  std::unique_ptr<RE2> re_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::string converted_;
};

// The scanners of one search, each used by one thread at a time.
class Scanners {
 public:
  Scanners(const Pattern& pattern, std::unique_ptr<RE2> first) : pattern_(pattern) {
    free_.push_back(std::make_unique<Scanner>(pattern, std::move(first)));
  }

  std::unique_ptr<Scanner> take() {
    {
      std::lock_guard lock(m_);
      if (!free_.empty()) {
        std::unique_ptr<Scanner> s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<Scanner>(pattern_, compile(pattern_));
  }

  void give(std::unique_ptr<Scanner> s) {
    std::lock_guard lock(m_);
    free_.push_back(std::move(s));
  }

 private:
  const Pattern& pattern_;
  std::mutex m_;
  std::vector<std::unique_ptr<Scanner>> free_;
};

// What one file gave, in the order the files were supplied.
struct FileScan {
  bool regular = false;
  bool late = false;  // the budget had run out before the file was read
  std::vector<Hit> hits;
};

class ContentSearch {
 public:
  ContentSearch(const std::function<Clock::time_point()>& now, Clock::time_point deadline, SearchResults& out)
      : now_(now), deadline_(deadline), out_(out) {}

  // Takes one file's hits in turn; false when the search ends here.
  bool merge(FileScan& scan) {
    if (!scan.regular) return true;
    if (scan.late) {
      out_.truncated = true;
      return false;
    }
    if (scan.hits.empty()) return true;
    ++out_.files;
    std::move(scan.hits.begin(), scan.hits.end(), std::back_inserter(out_.hits));
    if (out_.hits.size() >= kTotalHits) {
      out_.truncated = true;
      return false;
    }
    return true;
  }

  void sequential(const std::vector<SearchFile>& files, Scanners& scanners) {
    std::unique_ptr<Scanner> scanner = scanners.take();
    std::span<const SearchFile> rest(files);
    while (const SearchFile* f = next_regular_file(rest)) {
      FileScan scan;
      scan.regular = true;
      scan.late = now_() >= deadline_;
      if (!scan.late) scanner->scan(*f, std::nullopt, scan.hits);
      if (!merge(scan)) break;
    }
  }

  // Reads and matches files on the worker pool a batch at a time and takes their hits in
  // the supplied order, so the results are those of the sequential search.
  void parallel(const std::vector<SearchFile>& files, Scanners& scanners) {
    std::vector<FileScan> scans;
    std::size_t next = 0;
    std::size_t batch = kFirstBatch;
    while (next < files.size()) {
      const std::size_t count = std::min(batch, files.size() - next);
      scans.assign(count, FileScan{});
      tr_core::parallel::for_each(count, 1, [&](std::size_t begin, std::size_t end) {
        std::unique_ptr<Scanner> scanner = scanners.take();
        for (std::size_t i = begin; i < end; ++i) {
          FileScan& scan = scans[i];
          const SearchFile& f = files[next + i];
          const std::optional<std::uint64_t> size = regular_size(f.first);
          scan.regular = size.has_value();
          if (!scan.regular) continue;
          scan.late = now_() >= deadline_;
          if (!scan.late) scanner->scan(f, size, scan.hits);
        }
        scanners.give(std::move(scanner));
      });
      for (FileScan& scan : scans) {
        if (!merge(scan)) return;
      }
      next += count;
      batch = std::min(batch * 2, kLastBatch);
    }
  }

 private:
  const std::function<Clock::time_point()>& now_;
  Clock::time_point deadline_;
  SearchResults& out_;
};

SearchResults search_names(const std::vector<SearchFile>& files, const RE2& re, bool regex,
                           const std::vector<std::string>& terms, bool match_case,
                           const std::function<Clock::time_point()>& now, Clock::time_point deadline) {
  auto matches = [&](std::string_view name) {
    if (regex) return RE2::PartialMatch(piece(name), re);
    const std::string lowered = match_case ? std::string(name) : tr_core::unicode::lower(name);
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
  };
  SearchResults out;
  std::vector<std::pair<std::uint64_t, const SearchFile*>> ranked;
  for (const SearchFile& f : files) {
    if (now() >= deadline) {
      out.truncated = true;
      break;
    }
    if (!matches(f.second) || !regular_file(f.first)) continue;
    const std::string name = tr_core::text::lossy_utf8(std::filesystem::path(f.first).filename().string());
    const std::uint64_t rank = f.second.size() + (matches(name) ? 0 : kFolderOnlyRank);
    ranked.emplace_back(rank, &f);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ranked.size() > kNameHits) {
    out.truncated = true;
    ranked.resize(kNameHits);
  }
  for (const auto& [rank, f] : ranked) {
    Hit& hit = out.hits.emplace_back();
    hit.path = f->first;
    hit.display = f->second;
  }
  out.files = out.hits.size();
  return out;
}

}  // namespace

nlohmann::json to_json(const Hit& h) {
  return TR_JSON_MEMBERS(nlohmann::json, h, path, display, line, text, start, len, column);
}

nlohmann::json to_json(const SearchResults& r) {
  nlohmann::json hits = nlohmann::json::array();
  for (const Hit& h : r.hits) hits.push_back(to_json(h));
  nlohmann::json j = nlohmann::json::object();
  j["hits"] = std::move(hits);
  j["files"] = r.files;
  j["truncated"] = r.truncated;
  return j;
}

std::vector<std::string> query_terms(std::string_view query, bool match_case) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t n = tr_core::unicode::space_at(query, i);
    if (n > 0) {
      i += n;
      continue;
    }
    const std::size_t begin = i;
    while (i < query.size() && tr_core::unicode::space_at(query, i) == 0) ++i;
    const std::string_view term = query.substr(begin, i - begin);
    terms.push_back(match_case ? std::string(term) : tr_core::unicode::lower(term));
  }
  return terms;
}

const SearchFile* next_regular_file(std::span<const SearchFile>& rest) {
  while (!rest.empty()) {
    const SearchFile& f = rest.front();
    rest = rest.subspan(1);
    if (regular_file(f.first)) return &f;
  }
  return nullptr;
}

SearchResults search_in(const std::vector<SearchFile>& files, std::string_view query, bool contents, bool match_case,
                        bool regex) {
  return detail::search_in(files, query, contents, match_case, regex, {});
}

SearchResults detail::search_in(const std::vector<SearchFile>& files, std::string_view query, bool contents,
                                bool match_case, bool regex, const SearchOptions& options) {
  if (tr_core::text::trim_unicode(query).empty()) return {};
  Pattern pattern;
  pattern.source = regex ? std::string(query) : RE2::QuoteMeta(piece(query));
  pattern.options.set_encoding(RE2::Options::EncodingUTF8);
  pattern.options.set_case_sensitive(match_case);
  pattern.options.set_max_mem(kPatternMemory);
  pattern.options.set_log_errors(false);
  if (!regex && match_case) pattern.bytes = std::string(query);
  pattern.skip = !regex ? Skip::to_match : line_blind(query) ? Skip::windows : Skip::none;
  std::unique_ptr<RE2> re = compile(pattern);

  const std::function<Clock::time_point()> now = options.now ? options.now : [] { return Clock::now(); };
  const Clock::time_point deadline = now() + kBudget;
  if (!contents) {
    const std::vector<std::string> terms = regex ? std::vector<std::string>{} : query_terms(query, match_case);
    return search_names(files, *re, regex, terms, match_case, now, deadline);
  }
  SearchResults out;
  Scanners scanners(pattern, std::move(re));
  ContentSearch search(now, deadline, out);
  if (options.sequential || files.size() <= kSequentialUpTo) {
    search.sequential(files, scanners);
  } else {
    search.parallel(files, scanners);
  }
  return out;
}

}  // namespace tr_session::workspace
