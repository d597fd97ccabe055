// Reading a question menu off a terminal screen's text, and whether typed text stands at its
// cursor.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/text.hpp"
#include "tr_session/platform/terminal.hpp"

namespace tr_session::terminal {

namespace {

using Line = std::u32string;
using LineView = std::u32string_view;

// Decodes UTF-8; a byte that starts no valid character reads as U+FFFD.
Line decode(std::string_view s) {
  Line out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow; 4 marks a byte that cannot start a
    // character, such as a stray continuation byte. For E2 9D AF need is 2, and the loop below
    // builds 2, then 0x9D, then 0x276F, which is "❯".
    std::size_t need = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 4;
    char32_t cp = need == 0 ? b : need == 1 ? (b & 0x1F) : need == 2 ? (b & 0x0F) : (b & 0x07);
    // The bound keeps s[i + k] inside the input, so a character cut off at the end counts as
    // invalid.
    bool ok = need < 4 && i + need < s.size();
    for (std::size_t k = 1; ok && k <= need; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Only one byte is skipped, so decoding picks up again at the next lead byte. A three-byte
      // character cut after two bytes gives two U+FFFD.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += need + 1;
  }
  return out;
}

std::string encode(LineView s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) tr_core::text::append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

constexpr LineView kFrame = U"│┃║╭╮╰╯─━═╌╍┄┅┈┉";
// Only the upright strokes: indent() looks past a box's side but stops at a horizontal rule,
// whereas frame_trimmed() drops both.
constexpr LineView kBars = U"│┃║";
constexpr LineView kNavigate = U"↑/↓ Navigate";

bool is_frame(char32_t c) { return kFrame.find(c) != LineView::npos; }
bool is_bar(char32_t c) { return kBars.find(c) != LineView::npos; }
// A plain ">" is left out because it also starts ordinary lines; parse_prompt accepts it only with
// the navigation hint at or below it.
bool is_mark(char32_t c) { return c == U'❯' || c == U'›'; }

LineView trim_if(LineView s, bool (*drop)(char32_t)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

LineView trim_space(LineView s) { return trim_if(s, is_space); }
LineView frame_trimmed(LineView s) {
  return trim_if(s, [](char32_t c) { return is_space(c) || is_frame(c); });
}

// Counts characters, not screen cells, before the first one that is neither white space nor an
// upright stroke: "│ ❯ 1. Yes" gives 2. A line with nothing else has no indent, which differs from
// an indent of 0.
std::optional<std::size_t> indent(LineView s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_space(s[i]) && !is_bar(s[i])) return i;
  }
  return std::nullopt;
}

bool contains(LineView s, LineView what) { return s.find(what) != LineView::npos; }

bool hint(LineView s) {
  if (contains(s, kNavigate)) return true;
  Line lower(s);
  for (char32_t& c : lower) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  return contains(lower, U"enter to confirm") || contains(lower, U"enter to select") || contains(lower, U"to cancel");
}

// Accepts one or two digits followed by a dot and a space: "12. Keep" gives key "12" and label
// "Keep", while "1.Keep" and "123. Keep" give nothing.
std::optional<PromptOption> numbered(LineView entry) {
  std::size_t dot = entry.find(U". ");
  if (dot == LineView::npos || dot < 1 || dot > 2) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i) {
    if (entry[i] < U'0' || entry[i] > U'9') return std::nullopt;
  }
  return PromptOption{encode(entry.substr(0, dot)), encode(trim_space(entry.substr(dot + 2)))};
}

// The question of a context line that holds a "?": from after the last sentence break
// before the first "?" up to and including it.
Line question_of(LineView s) {
  // The caller has checked that there is a "?". In "Done. Run it? Yes" end is 13 and the break at
  // 4 moves start to 6, which leaves "Run it?".
  std::size_t end = s.find(U'?') + 1;
  LineView head = s.substr(0, end);
  std::size_t start = 0;
  for (LineView brk : {LineView(U". "), LineView(U": "), LineView(U"! ")}) {
    std::size_t at = head.rfind(brk);
    if (at != LineView::npos) start = std::max(start, at + 2);
  }
  return Line(trim_space(head.substr(start)));
}

// How many of typed text's last characters must stand at the cursor.
constexpr std::size_t kTypedTail = 32;
// Stands on the screen in place of the pasted text itself, so typed_at_cursor accepts a cursor
// line that holds it without comparing any characters.
constexpr LineView kPasteMark = U"[Pasted text #";

// The characters that show on a screen: no white space and no control characters.
Line shown(LineView s) {
  Line out;
  for (char32_t c : s)
    if (!is_space(c) && c >= 0x20 && (c < 0x7f || c > 0x9f)) out.push_back(c);
  return out;
}

// How far below the last choice a key hint may stand, how far above the menu the question is
// looked for, and how many detail lines are kept.
constexpr std::size_t kHintLines = 3;
constexpr std::size_t kContextLines = 14;
constexpr std::size_t kDetailLines = 8;

}  // namespace

std::string trim_frame(std::string_view line) { return encode(frame_trimmed(decode(line))); }

std::optional<std::size_t> indent_of(std::string_view line) { return indent(decode(line)); }

bool is_hint(std::string_view line) { return hint(decode(line)); }

std::optional<PromptOption> parse_numbered(std::string_view entry) { return numbered(decode(entry)); }

// Keys count from 1, in the order of the labels, whose strings are moved out.
std::vector<PromptOption> numbered_options(std::vector<std::string>&& labels) {
  std::vector<PromptOption> out;
  out.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out.push_back({std::to_string(i + 1), std::move(labels[i])});
  return out;
}

// Both sides are compared without white space, so line breaks and padding added by the screen do
// not matter. Only the last kTypedTail characters have to be found, since the start of a long text
// may have scrolled away.
bool typed_at_cursor(std::string_view before_cursor, std::string_view typed) {
  Line tail = shown(decode(typed));
  if (tail.empty()) return true;
  if (tail.size() > kTypedTail) tail.erase(0, tail.size() - kTypedTail);
  const Line text = decode(before_cursor);
  const std::size_t line_start = text.rfind(U'\n') == Line::npos ? 0 : text.rfind(U'\n') + 1;
  const LineView line = LineView(text).substr(line_start);
  if (contains(line, kPasteMark)) return true;
  // The part above the cursor's line is filtered on its own because its filtered length marks
  // where that line starts in the joined text.
  const Line above = shown(LineView(text).substr(0, line_start));
  const Line all = above + shown(line);
  // Found from here on, the tail ends on the cursor's line.
  const std::size_t from = above.size() + 1 > tail.size() ? above.size() + 1 - tail.size() : 0;
  // With "abc" above and the tail "cd", from is 3 + 1 - 2 = 2: a match there ends on the first
  // character of the cursor's line. Further characters may follow the match.
  return all.find(tail, from) != Line::npos;
}

// Finds the cursor line first, grows the menu up and down from it, then reads the question above.
// Each stage can reject the screen, so ordinary output with a cursor mark in it is not taken for a
// menu.
std::optional<Prompt> parse_prompt(std::string_view screen_text) {
  std::vector<Line> lines;
  if (screen_text.empty()) return std::nullopt;
  for (std::size_t from = 0;;) {
    std::size_t nl = screen_text.find('\n', from);
    std::string_view raw = screen_text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    lines.push_back(decode(raw));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  const std::size_t n = lines.size();

  // The lowest line that begins with a cursor mark.
  std::optional<std::size_t> cursor;
  bool navigate_below = false;
  // Going upwards means the hint has already been seen when a ">" above it is reached.
  for (std::size_t i = n; i-- > 0;) {
    navigate_below = navigate_below || contains(lines[i], kNavigate);
    LineView t = frame_trimmed(lines[i]);
    if (!t.empty() && (is_mark(t.front()) || (t.front() == U'>' && navigate_below))) {
      cursor = i;
      break;
    }
  }
  if (!cursor) return std::nullopt;

  const LineView cursor_line = lines[*cursor];
  const std::size_t mark = indent(cursor_line).value_or(0);
  // The column where the text after the mark starts; it tells choices from other lines. With "❯ 1.
  // Yes" it is 2, so "  2. No" is another choice and a line indented by 3 or more continues the
  // choice above it.
  std::size_t column = mark + 1;
  while (column < cursor_line.size() && is_space(cursor_line[column])) ++column;

  auto choice_line = [&](std::size_t i) {
    return indent(lines[i]) == column && !frame_trimmed(lines[i]).empty() && !hint(lines[i]);
  };
  std::size_t first = *cursor;
  while (first > 0 && choice_line(first - 1)) --first;

  auto entry_text = [](LineView line) {
    LineView t = frame_trimmed(line);
    while (!t.empty() && (is_mark(t.front()) || t.front() == U'>')) t.remove_prefix(1);
    return Line(trim_space(t));
  };
  std::vector<Line> entries;
  std::uint64_t selected = 0;
  for (std::size_t i = first; i <= *cursor; ++i) entries.push_back(entry_text(lines[i]));
  // The cursor's line was added last, so this is its index. Later entries go behind it and leave
  // the index valid.
  selected = entries.size() - 1;
  std::size_t last = *cursor;
  for (std::size_t i = *cursor + 1; i < n; ++i) {
    const LineView line = lines[i];
    auto ind = indent(line);
    // A hint or a blank line ends the menu, and so does a line indented less than the choices.
    if (hint(line) || !ind) break;
    if (*ind == column && !frame_trimmed(line).empty()) {
      entries.push_back(entry_text(line));
    } else if (*ind > column) {
      // A wrapped label is joined again with one space: "Yes, and" followed by a deeper "do not
      // ask" reads "Yes, and do not ask".
      entries.back() += U' ';
      entries.back() += frame_trimmed(line);
    } else {
      break;
    }
    last = i;
  }
  // A single marked line is more likely an input line than a menu.
  if (entries.size() < 2) return std::nullopt;

  bool hint_after = false;
  for (std::size_t i = last + 1; i < n && i <= last + kHintLines; ++i) hint_after = hint_after || hint(lines[i]);
  // A dialog that took the screen below a rule: nothing is drawn below its choices.
  bool nothing_below = true;
  for (std::size_t i = last + 1; i < n; ++i) nothing_below = nothing_below && frame_trimmed(lines[i]).empty();
  bool under_rule = false;

  std::vector<PromptOption> options;
  for (const Line& e : entries) {
    auto o = numbered(e);
    if (!o) break;
    options.push_back(std::move(*o));
  }
  // Numbers count only if each entry has one. Otherwise the entries keep their whole text and get
  // new keys: "1. Yes" and "No" become key 1 with label "1. Yes" and key 2 with label "No".
  const bool is_numbered = options.size() == entries.size();
  if (!is_numbered) {
    std::vector<std::string> labels;
    labels.reserve(entries.size());
    for (const Line& e : entries) labels.push_back(encode(e));
    options = numbered_options(std::move(labels));
  }

  // Lines above the menu, nearest first, up to the frame's top or a rule.
  std::vector<std::size_t> context;
  for (std::size_t i = first; i-- > 0 && context.size() < kContextLines;) {
    const LineView line = lines[i];
    if (contains(line, U"╭")) break;
    // Only white space is trimmed here, because frame_trimmed would remove the very rule being
    // looked for.
    LineView lead = trim_space(line);
    if (!lead.empty() && (lead.front() == U'─' || lead.front() == U'━')) {
      under_rule = true;
      break;
    }
    context.push_back(i);
  }
  if (context.empty()) return std::nullopt;

  Line question;
  std::size_t detail_from = context.size();  // the detail is context[detail_from..], nearest first
  // The context runs from the menu upwards, so the "?" nearest the choices wins.
  for (std::size_t k = 0; k < context.size(); ++k) {
    LineView t = frame_trimmed(lines[context[k]]);
    if (contains(t, U"?")) {
      question = question_of(t);
      detail_from = k + 1;
      break;
    }
  }
  // Without any "?" the nearest line with text serves as the question. Such a menu then passes
  // only if a hint follows it.
  if (question.empty()) {
    auto found =
        std::find_if(context.begin(), context.end(), [&](std::size_t i) { return !frame_trimmed(lines[i]).empty(); });
    if (found == context.end()) return std::nullopt;
    question = Line(frame_trimmed(lines[*found]));
    detail_from = 0;
  }

  const bool dialog = under_rule && nothing_below;
  // A hint close below is enough by itself. Without one, the question must end in "?" and the
  // choices must be numbered or form a dialog under a rule. The question has at least one
  // character on both paths above, which back() needs.
  if (!hint_after && !((is_numbered || dialog) && question.back() == U'?')) return std::nullopt;

  std::vector<std::string> detail;
  // Walks the context backwards, so the detail reads from top to bottom as on the screen.
  for (std::size_t k = context.size(); k-- > detail_from;) {
    LineView t = frame_trimmed(lines[context[k]]);
    if (!t.empty()) detail.push_back(encode(t));
  }
  // Drops the lines farthest from the question.
  if (detail.size() > kDetailLines) detail.erase(detail.begin(), detail.end() - kDetailLines);

  return Prompt{encode(question), std::move(detail), std::move(options), selected};
}

}  // namespace tr_session::terminal
