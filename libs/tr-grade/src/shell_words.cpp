/*
 * Splits a shell command line into pipelines, commands, words and redirections without running
 * anything. One cursor moves through the text: list() reads commands and calls word() and
 * redirect(), and substitutions lead back into list(), their commands being kept in the word's
 * `inner`. Nothing is thrown for malformed text; `complete_` turns false and reading goes on with
 * what is left. Here-document bodies are read as soon as their operator is met, and `skips_` later
 * takes list() past them. Expansions without a known value stay as written and mark the word
 * dynamic.
 */
#include "shell_words.hpp"

#include <cctype>
#include <cstdint>
#include <utility>

#include "tr_core/base/text.hpp"

namespace tr_grade::shell_words {
namespace {

// Deeper nesting than this is not read; the line then counts as unreadable.
constexpr int kMaxDepth = 100;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_meta(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: isalpha is undefined for a negative char, which a UTF-8 byte can be.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append(std::vector<Pipeline>& to, std::vector<Pipeline>&& from) {
  for (auto& p : from) to.push_back(std::move(p));
}

// Holds a view of the text and a reference to the known variables, so both must outlive the
// parser. Here-documents and backticks get a parser of their own, started one level deeper so that
// the nesting limit spans them all.
class Parser {
 public:
  Parser(std::string_view s, const Known& known, int depth) : s_(s), known_(known), depth_(depth) {}

  Script run() {
    Script out;
    // list() must run before the two flags are copied, since it is what sets them. With stop 0 no
    // character ends it early.
    out.pipelines = list(0);
    out.complete = complete_;
    out.heredoc = heredoc_;
    return out;
  }

  // Text read like the inside of double quotes up to the end (an unquoted here-document).
  Word expand_all(bool& complete, bool& heredoc) {
    Word w;
    quoted(w, 0);
    // Flags are merged, not assigned, so trouble already found by the calling parser is kept.
    complete = complete && complete_;
    heredoc = heredoc || heredoc_;
    return w;
  }

 private:
  // Counts one nesting level for as long as it lives, so every return path gives the level back. A
  // group costs one level and "$(" two, one in dollar() and one in list().
  struct Deeper {
    explicit Deeper(Parser& p) : p_(p) { ++p_.depth_; }
    ~Deeper() { --p_.depth_; }
    bool too_deep() const {
      if (p_.depth_ <= kMaxDepth) return false;
      p_.complete_ = false;
      // Moving the cursor to the end also stops the loops of all the enclosing calls, so the rest
      // of the line is not read.
      p_.i_ = p_.s_.size();
      return true;
    }
    Parser& p_;
  };

  bool at(std::size_t k, char c) const { return k < s_.size() && s_[k] == c; }
  // Gives '\0' past the end, so callers can look ahead without a bounds check.
  char peek(std::size_t off = 0) const { return i_ + off < s_.size() ? s_[i_ + off] : '\0'; }

  // Reads commands up to `stop` or the end of the text. The stop character is not consumed: the
  // caller checks for it, steps over it, and marks the line incomplete if it is missing.
  std::vector<Pipeline> list(char stop) {
    Deeper deeper(*this);
    std::vector<Pipeline> out;
    if (deeper.too_deep()) return out;
    Pipeline pipe;
    Command cmd;
    auto end_command = [&] {
      // Empty commands are dropped, so blank lines and doubled separators leave no empty stages.
      if (!cmd.words.empty() || !cmd.redirects.empty() || !cmd.group.empty() || !cmd.defines.empty()) {
        pipe.stages.push_back(std::move(cmd));
      }
      cmd = Command{};
    };
    auto end_pipeline = [&] {
      end_command();
      if (!pipe.stages.empty()) out.push_back(std::move(pipe));
      pipe = Pipeline{};
    };
    auto at_command_start = [&] { return cmd.words.empty() && cmd.group.empty() && cmd.redirects.empty(); };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank(c)) {
        ++i_;
      } else if (c == '\\' && at(i_ + 1, '\n')) {
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '\n') {
        end_pipeline();
        // If this line started here-documents, reading resumes after their bodies; otherwise those
        // bodies would be read as commands.
        const auto skip = skips_.find(i_);
        i_ = skip == skips_.end() ? i_ + 1 : skip->second;
      } else if (c == ')') {
        if (stop == ')') break;
        // A ")" that closes nothing makes the line incomplete, but the commands after it are still
        // read.
        complete_ = false;
        ++i_;
        end_pipeline();
      } else if (c == '}' && stop == '}' && at_command_start()) {
        // The brace closes a group only where a command could start. In "{ echo }" it is an
        // argument of echo and the group stays open; "{ echo; }" closes.
        break;
      } else if (c == ';') {
        i_ += at(i_ + 1, ';') ? 2 : 1;
        end_pipeline();
      } else if (c == '&' && at(i_ + 1, '&')) {
        i_ += 2;
        end_pipeline();
      } else if (c == '&' && at(i_ + 1, '>')) {
        // Tested before the lone "&", which would otherwise end the pipeline here. The -1 stands
        // for no written descriptor.
        redirect(cmd, -1);
      } else if (c == '&') {
        ++i_;
        end_pipeline();
      } else if (c == '|' && at(i_ + 1, '|')) {
        i_ += 2;
        end_pipeline();
      } else if (c == '|') {
        i_ += at(i_ + 1, '&') ? 2 : 1;
        // Only the command ends, so the next one becomes another stage of the same pipeline.
        end_command();
      } else if (c == '(') {
        if (!cmd.words.empty()) {
          std::size_t k = i_ + 1;
          while (k < s_.size() && is_blank(s_[k])) ++k;
          if (at(k, ')')) {  // a function's name; its body follows
            i_ = k + 1;
            cmd.defines = cmd.words.back().text;
            // Clearing the words puts the command back at its start, so a "{" that follows opens a
            // group. The body thus lands in `group` of the same command that carries the name in
            // `defines`.
            cmd.words.clear();
            continue;
          }
          // Other words before "(" are not understood, yet the commands inside are still collected
          // as a group.
          complete_ = false;
        }
        ++i_;
        auto inner = list(')');
        if (at(i_, ')')) {
          ++i_;
        } else {
          complete_ = false;
        }
        append(cmd.group, std::move(inner));
      } else if ((c == '<' || c == '>') && !at(i_ + 1, '(')) {
        redirect(cmd, -1);
      } else if (is_digit(c) && descriptor_before_redirect()) {
        int fd = 0;
        while (is_digit(s_[i_])) {
          // Once the value has six digits the rest are skipped, so it never exceeds 999999 and
          // cannot overflow. The loop needs no bounds check because descriptor_before_redirect()
          // has seen a "<" or ">" after the digits.
          if (fd < 100000) fd = fd * 10 + (s_[i_] - '0');
          ++i_;
        }
        redirect(cmd, fd);
      } else if (c == '{' && at_command_start() && (i_ + 1 == s_.size() || is_meta(s_[i_ + 1]))) {
        // Only a "{" standing alone gets here; "{a,b}" is read as an ordinary word.
        ++i_;
        auto inner = list('}');
        if (at(i_, '}')) {
          ++i_;
        } else {
          complete_ = false;
        }
        append(cmd.group, std::move(inner));
      } else {
        cmd.words.push_back(word());
      }
    }
    end_pipeline();
    return out;
  }

  // True for "2>x" but not for "2 >x", where the 2 is an argument, nor for "2>(", which opens a
  // process substitution.
  bool descriptor_before_redirect() const {
    std::size_t k = i_;
    while (k < s_.size() && is_digit(s_[k])) ++k;
    return k < s_.size() && (s_[k] == '<' || s_[k] == '>') && !at(k + 1, '(');
  }

  void redirect(Command& cmd, int fd) {
    // Longer operators come before their own prefixes, because the first match wins: with "&>"
    // ahead of "&>>", the last ">" would be left over.
    static constexpr std::string_view ops[] = {"&>>", "<<<", "<<-", "&>", ">>", ">|", "<<", "<>", ">&", "<&", "<", ">"};
    const std::string_view rest = s_.substr(i_);
    Redirect r;
    r.fd = fd;
    for (auto op : ops) {
      if (rest.starts_with(op)) {
        r.op = op;
        break;
      }
    }
    i_ += r.op.size();
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    if (r.op == "<<<") heredoc_ = true;
    // A word cannot start with a separator, except for the "<(" or ">(" of a process substitution.
    // Without a target the redirection is still recorded, with an empty one.
    const bool has_target =
        i_ < s_.size() && (!is_meta(s_[i_]) || ((s_[i_] == '<' || s_[i_] == '>') && at(i_ + 1, '(')));
    if (!has_target) {
      complete_ = false;
    } else if (r.op == "<<" || r.op == "<<-") {
      heredoc_ = true;
      r.target = here_document(r.op == "<<-");
    } else {
      r.target = word();
    }
    cmd.redirects.push_back(std::move(r));
  }

  // The body of a here-document: the lines after the current line (after the bodies that
  // line already feeds) up to the delimiter line, which the reader then skips.
  Word here_document(bool strip_tabs) {
    const std::size_t start_of_word = i_;
    const Word delimiter = word();
    // The delimiter is needed as typed, since word() has already removed its quotes. Any quoting,
    // as in <<'EOF' or <<\EOF, means the body is taken literally.
    const std::string_view written = s_.substr(start_of_word, i_ - start_of_word);
    const bool literal = written.find_first_of("'\"\\") != std::string_view::npos;
    Word body;
    const std::size_t line_end = s_.find('\n', i_);
    if (line_end == std::string_view::npos) {
      complete_ = false;
      return body;
    }
    // With "cat <<A <<B" both bodies hang on the same line end: B's starts where A's stopped, and
    // the entry is then moved on past B's.
    const auto claimed = skips_.find(line_end);
    const std::size_t start = claimed == skips_.end() ? line_end + 1 : claimed->second;
    std::size_t k = start;
    std::size_t body_end = s_.size();
    std::size_t resume = s_.size();
    bool found = false;
    while (k <= s_.size()) {
      std::size_t e = s_.find('\n', k);
      if (e == std::string_view::npos) e = s_.size();
      std::string_view line = s_.substr(k, e - k);
      if (strip_tabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == delimiter.text) {
        body_end = k;
        resume = e < s_.size() ? e + 1 : e;
        found = true;
        break;
      }
      if (e == s_.size()) break;
      k = e + 1;
    }
    // Without a delimiter line everything to the end of the text is the body, and reading resumes
    // at the end.
    if (!found) complete_ = false;
    skips_[line_end] = resume;
    const std::string_view text = s_.substr(start, body_end - start);
    if (literal) {
      body.text = text;
    } else {
      // Positions inside the body differ from those of the whole line, so it needs a parser with
      // its own cursor and `skips_`.
      Parser sub(text, known_, depth_ + 1);
      body = sub.expand_all(complete_, heredoc_);
    }
    return body;
  }

  Word word() {
    Word w;
    if ((peek() == '<' || peek() == '>') && peek(1) == '(') {
      const std::size_t start = i_;
      w.process = peek();
      // A process substitution is a word by itself and ends at its ")". Its text stays as written,
      // and its commands go to `inner`.
      i_ += 2;
      w.inner = list(')');
      if (at(i_, ')')) {
        ++i_;
      } else {
        complete_ = false;
      }
      w.dynamic = true;
      w.text = s_.substr(start, i_ - start);
      return w;
    }
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Quoted and unquoted pieces are joined until a separator outside quotes: a"b c"'d' becomes
      // the one word "ab cd".
      if (is_meta(c)) break;
      if (c == '\\') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] != '\n') w.text += s_[i_ + 1];
        i_ += 2;
      } else if (c == '\'') {
        const std::size_t e = s_.find('\'', i_ + 1);
        if (e == std::string_view::npos) {
          complete_ = false;
          w.text += s_.substr(i_ + 1);
          i_ = s_.size();
        } else {
          w.text += s_.substr(i_ + 1, e - i_ - 1);
          i_ = e + 1;
        }
      } else if (c == '"') {
        ++i_;
        if (!quoted(w, '"')) complete_ = false;
      } else if (c == '$') {
        dollar(w, false);
      } else if (c == '`') {
        backtick(w);
      } else {
        w.text += c;
        ++i_;
      }
    }
    // A backslash as the last character moves the cursor one past the end; this brings it back
    // before anyone slices the text.
    if (i_ > s_.size()) i_ = s_.size();
    return w;
  }

  // Inside double quotes (end '"'), or a here-document's text (end 0, up to the end).
  // Returns whether the closing quote was found.
  bool quoted(Word& w, char end) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // The test for 0 keeps a NUL byte in a here-document from being taken as its end.
      if (end != 0 && c == end) {
        ++i_;
        return true;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char n = s_[i_ + 1];
        // Only these characters lose their backslash. A double quote is among them only inside
        // double quotes; in a here-document the backslash before it stays.
        if (n == '$' || n == '`' || n == '\\' || (end == '"' && n == '"')) {
          w.text += n;
          i_ += 2;
        } else if (n == '\n') {
          i_ += 2;
        } else {
          w.text += c;
          ++i_;
        }
      } else if (c == '$') {
        dollar(w, true);
      } else if (c == '`') {
        backtick(w);
      } else {
        w.text += c;
        ++i_;
      }
    }
    // Reaching the end is normal for a here-document but means a missing quote for a quoted
    // string.
    return end == 0;
  }

  void dollar(Word& w, bool in_quotes) {
    Deeper deeper(*this);
    if (deeper.too_deep()) return;
    const std::size_t start = i_;
    const char n = peek(1);
    if (!in_quotes && n == '\'') {
      i_ += 2;
      ansi_c(w);
    } else if (!in_quotes && n == '"') {
      ++i_;  // a translated string reads like a double-quoted one
    } else if (n == '(' && peek(2) == '(') {
      i_ += 3;
      // Both opening brackets are already counted. In "$((1+(2)))" the count goes 2, 3, 2, 1, 0
      // and the loop stops right after the last bracket.
      int open = 2;
      Word scratch;
      while (i_ < s_.size() && open > 0) {
        const char c = s_[i_];
        if (c == '$') {
          dollar(scratch, true);
          continue;
        }
        if (c == '`') {
          backtick(scratch);
          continue;
        }
        if (c == '(') ++open;
        if (c == ')') --open;
        ++i_;
      }
      if (open > 0) complete_ = false;
      // Only the substituted commands are taken from `scratch`; the word's text is copied from the
      // line as written.
      append(w.inner, std::move(scratch.inner));
      w.dynamic = true;
      w.text += s_.substr(start, i_ - start);
    } else if (n == '(') {
      i_ += 2;
      auto inner = list(')');
      if (at(i_, ')')) {
        ++i_;
      } else {
        complete_ = false;
      }
      append(w.inner, std::move(inner));
      w.dynamic = true;
      w.text += s_.substr(start, i_ - start);
    } else if (n == '{') {
      i_ += 2;
      const std::size_t body_start = i_;
      Word scratch;
      while (i_ < s_.size() && s_[i_] != '}') {
        const char c = s_[i_];
        if (c == '\\') {
          i_ += 2;
        } else if (c == '\'') {
          const std::size_t e = s_.find('\'', i_ + 1);
          i_ = e == std::string_view::npos ? s_.size() : e + 1;
        } else if (c == '"') {
          ++i_;
          quoted(scratch, '"');
        } else if (c == '$') {
          dollar(scratch, true);
        } else if (c == '`') {
          backtick(scratch);
        } else {
          ++i_;
        }
      }
      if (i_ > s_.size()) i_ = s_.size();
      const std::string_view body = s_.substr(body_start, i_ - body_start);
      if (i_ < s_.size()) {
        ++i_;
      } else {
        complete_ = false;
      }
      append(w.inner, std::move(scratch.inner));
      // The whole text between the braces is the key, so "${HOME}" can match an entry HOME, while
      // "${HOME:-x}" does not and stays dynamic.
      const auto known = known_.find(body);
      if (known != known_.end()) {
        w.text += known->second;
      } else {
        w.dynamic = true;
        w.text += s_.substr(start, i_ - start);
      }
    } else if (is_name_start(n)) {
      std::size_t k = i_ + 1;
      while (k < s_.size() && is_name_char(s_[k])) ++k;
      const std::string_view name = s_.substr(i_ + 1, k - i_ - 1);
      i_ = k;
      const auto known = known_.find(name);
      if (known != known_.end()) {
        w.text += known->second;
      } else {
        w.dynamic = true;
        w.text += s_.substr(start, i_ - start);
      }
    } else if (is_digit(n) || (n != '\0' && std::string_view("?@*#$!-").find(n) != std::string_view::npos)) {
      // Takes one character only: "$10" is "$1" followed by a plain 0, as in the shell.
      i_ += 2;
      w.dynamic = true;
      w.text += s_.substr(start, 2);
    } else {
      // A "$" that starts no expansion is plain text and does not make the word dynamic.
      w.text += '$';
      ++i_;
    }
  }

  // $'…': the escapes of the quoting are decoded, as the shell does before running the word.
  void ansi_c(Word& w) {
    // Returns the value and how many digits were read, so that callers can tell "no digits" from a
    // value of zero. The longest request, eight hex digits, just fits 32 bits.
    auto digits = [&](int base, int most) {
      std::uint32_t v = 0;
      int n = 0;
      while (n < most && i_ < s_.size()) {
        const int d = base == 8 ? (s_[i_] >= '0' && s_[i_] <= '7' ? s_[i_] - '0' : -1) : hex_value(s_[i_]);
        if (d < 0) break;
        v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        ++i_;
        ++n;
      }
      return std::pair{v, n};
    };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c != '\\' || i_ + 1 >= s_.size()) {
        w.text += c;
        ++i_;
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'n':
          w.text += '\n';
          break;
        case 't':
          w.text += '\t';
          break;
        case 'r':
          w.text += '\r';
          break;
        case 'a':
          w.text += '\a';
          break;
        case 'b':
          w.text += '\b';
          break;
        case 'e':
        case 'E':
          w.text += '\x1b';
          break;
        case 'f':
          w.text += '\f';
          break;
        case 'v':
          w.text += '\v';
          break;
        case '\\':
        case '\'':
        case '"':
        case '?':
          w.text += e;
          break;
        case 'c':
          // Keeps the low five bits: "\cA" is 0x41 & 0x1f, which is 1.
          if (i_ < s_.size()) w.text += static_cast<char>(s_[i_++] & 0x1f);
          break;
        case 'x': {
          auto [v, n] = digits(16, 2);
          if (n == 0) {
            w.text += "\\x";
          } else {
            w.text += static_cast<char>(v);
          }
          break;
        }
        case 'u':
        case 'U': {
          auto [v, n] = digits(16, e == 'u' ? 4 : 8);
          if (n == 0) {
            w.text += '\\';
            w.text += e;
          } else {
            // Surrogates and values above 0x10FFFF have no UTF-8 form, so U+FFFD takes their
            // place.
            const bool valid = v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
            tr_core::text::append_utf8(w.text, valid ? static_cast<char32_t>(v) : U'\uFFFD');
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Steps back so that digits() also reads the first digit: "\101" gives 65, the letter
            // A. The mask below matters for "\777", where 511 becomes 255.
            --i_;
            auto [v, n] = digits(8, 3);
            w.text += static_cast<char>(v & 0xff);
          } else {
            w.text += '\\';
            w.text += e;
          }
      }
    }
    complete_ = false;
  }

  void backtick(Word& w) {
    const std::size_t start = i_;
    ++i_;
    std::string inner;
    bool closed = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '`' || s_[i_ + 1] == '\\' || s_[i_ + 1] == '$')) {
        // One layer of escaping is removed here, so an escaped backtick becomes a real one and the
        // inner parser sees it as a nested substitution.
        inner += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == '`') {
        closed = true;
        break;
      }
      inner += c;
    }
    if (!closed) complete_ = false;
    Parser sub(inner, known_, depth_ + 1);
    Script script = sub.run();
    // The inner parser keeps its own flags, so they have to be carried over for the outer line to
    // count as incomplete too.
    complete_ = complete_ && script.complete;
    heredoc_ = heredoc_ || script.heredoc;
    append(w.inner, std::move(script.pipelines));
    w.dynamic = true;
    w.text += s_.substr(start, i_ - start);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const Known& known_;
  int depth_ = 0;
  bool complete_ = true;
  bool heredoc_ = false;
  std::map<std::size_t, std::size_t> skips_;  // a line end → where reading resumes after its here-documents
};

}  // namespace

Script parse(std::string_view line, const Known& known) { return Parser(line, known, 0).run(); }

// The words of the first command only: "a b | c" gives a and b. The result is empty when the line
// has no command or starts with a group, and an incomplete line still gives what was read.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  const Script script = parse(line);
  if (script.pipelines.empty() || script.pipelines.front().stages.empty()) return out;
  for (const auto& w : script.pipelines.front().stages.front().words) out.push_back(w.text);
  return out;
}

}  // namespace tr_grade::shell_words
