#include "tr_session/platform/terminal.hpp"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tr_core/base/text.hpp"

namespace tr_session::terminal {

nlohmann::json to_json(const Prompt& p) {
  auto options = nlohmann::json::array();
  for (const auto& o : p.options) options.push_back({{"key", o.key}, {"label", o.label}});
  return {{"question", p.question}, {"detail", p.detail}, {"options", std::move(options)}, {"selected", p.selected}};
}

namespace {

// Replies to queries (cursor position, device attributes) are dropped: nothing goes
// back to the child from here.
void drop_output(const char*, std::size_t, void*) {}

constexpr bool printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// How many more bytes libvterm's UTF-8 decoder waits for after `c`.
constexpr int utf8_waiting(int waiting, unsigned char c) {
  if (c < 0x80) return 0;
  if (c < 0xc0) return waiting > 0 ? waiting - 1 : 0;
  if (c < 0xe0) return 1;
  if (c < 0xf0) return 2;
  if (c < 0xf8) return 3;
  if (c < 0xfc) return 4;
  if (c < 0xfe) return 5;
  return waiting;  // decoded as invalid, the wait goes on
}

// Whether the text libvterm decodes from `from` on, up to the next control character or
// the end of the write, ends on a whole character.
bool ends_whole(std::string_view bytes, std::size_t from) {
  int waiting = 0;
  for (; from < bytes.size(); ++from) {
    const auto c = static_cast<unsigned char>(bytes[from]);
    if (c < 0x20 || c == 0x7f) break;
    waiting = utf8_waiting(waiting, c);
  }
  return waiting == 0;
}

// What of libvterm's parser, modes and character sets decides whether printable ASCII may
// go to the grid without it, kept from exactly the bytes it is handed, in order. It
// follows this libvterm (0.1) byte for byte; where in doubt it says no.
class Mirror {
 public:
  // libvterm keeps 16 arguments of a control sequence and writes a 17th past them.
  static constexpr int kMaxArgs = 16;

  void step(unsigned char c) {
    if (c == 0x00 || c == 0x7f) {  // ignored, but they end a run of text
      text_ = false;
      return;
    }
    if (c == 0x18 || c == 0x1a) {  // CAN, SUB
      parse_ = Parse::normal;
      text_ = false;
      return;
    }
    if (c == 0x1b) {
      intermeds_ = 0;
      parse_ = parse_ == Parse::string ? Parse::escape_in_string : Parse::escape;
      text_ = false;
      return;
    }
    if (c == 0x07 && parse_ == Parse::string) {
      parse_ = Parse::normal;
      return;
    }
    if (c < 0x20) {  // a control runs in any state
      control(c);
      text_ = false;
      return;
    }
    switch (parse_) {
      case Parse::escape_in_string:
        if (c == '\\') {
          parse_ = Parse::normal;
          return;
        }
        parse_ = Parse::escape;
        escape(c);
        return;
      case Parse::escape:
        escape(c);
        return;
      case Parse::csi_leader:
        if (c >= 0x3c && c <= 0x3f) {
          if (leaders_ < 15) {
            if (leaders_ == 0) leader_ = c;
            ++leaders_;
          }
          return;
        }
        parse_ = Parse::csi_args;
        args_ = 0;
        first_ = kMissing;
        [[fallthrough]];
      case Parse::csi_args:
        if (c >= '0' && c <= '9') {
          if (args_ == 0) {
            if (first_ == kMissing) first_ = 0;
            first_ = first_ * 10 + (c - '0');  // wraps as libvterm's long does
          }
          return;
        }
        if (c == ':' || c == ';') {
          if (args_ == 0 && c == ':') first_ |= 0x80000000U;
          ++args_;
          return;
        }
        parse_ = Parse::csi_intermed;
        intermeds_ = 0;
        [[fallthrough]];
      case Parse::csi_intermed:
        if (c >= 0x20 && c <= 0x2f) {
          if (intermeds_ < 15) ++intermeds_;
          return;
        }
        if (c >= 0x40 && c <= 0x7e) csi(c);
        parse_ = Parse::normal;
        return;
      case Parse::string:
        return;
      case Parse::normal:
        text(c);
        return;
    }
  }
  // libvterm's text callback sees no further than the end of a write.
  void end_write() { text_ = false; }

  bool normal() const { return parse_ == Parse::normal; }
  // The next byte ends a control sequence that libvterm runs as REP.
  bool repeat_final(unsigned char c) const {
    return c == 'b' && (parse_ == Parse::csi_args || parse_ == Parse::csi_leader) && leaders_ == 0;
  }
  // A separator now would give the sequence more arguments than libvterm keeps.
  bool args_full() const { return parse_ == Parse::csi_args && args_ >= kMaxArgs - 1; }
  // Printable ASCII would be decoded as itself, written over (not into) the row, and the
  // cursor moves over it as libvterm's CUF moves it.
  bool plain() const { return !insert_ && !origin_ && gl_ == 0 && g0_plain_ && !single_shift_ && g0_waiting_ == 0; }
  // Inside a run of text whose last byte was not ASCII: the next byte belongs to the
  // same decoding and may complete or cut a character.
  bool after_non_ascii() const { return text_ && !last_ascii_; }
  // Inside a run of text that started with a byte of a UTF-8 character: libvterm decodes
  // such runs apart from those that start with ASCII.
  bool in_utf8_run() const { return text_ && !g0_run_; }
  // DECALN or REP wrote glyphs since the last question.
  bool take_glyphs_elsewhere() { return std::exchange(glyphs_elsewhere_, false); }
  // The sequence just stepped put the cursor where it was saved (DECRC, the ends of 1048
  // and 1049) or at the top of the scroll region (DECOM), unchecked against the screen.
  bool take_cursor_jumped() { return std::exchange(cursor_jumped_, false); }

 private:
  enum class Parse : std::uint8_t { normal, escape, escape_in_string, csi_leader, csi_args, csi_intermed, string };
  static constexpr std::uint64_t kMissing = 0x7fffffffU;

  void control(unsigned char c) {
    if (c == 0x0e) gl_ = 1;  // LS1
    if (c == 0x0f) gl_ = 0;  // LS0
  }

  void escape(unsigned char c) {
    if (c == 'P' || c == ']') {  // DCS, OSC
      parse_ = Parse::string;
    } else if (c == '[') {
      parse_ = Parse::csi_leader;
      leaders_ = 0;
      leader_ = 0;
    } else if (c >= 0x20 && c <= 0x2f) {
      if (intermeds_ < 15) intermed_[static_cast<std::size_t>(intermeds_++)] = c;
    } else if (intermeds_ == 0 && c >= 0x40 && c < 0x60) {
      if (c == 'N' || c == 'O') single_shift_ = true;  // SS2, SS3: until a reset
      parse_ = Parse::normal;
    } else if (c >= 0x30 && c < 0x7f) {
      escape_final(c);
      parse_ = Parse::normal;
    }
  }

  void escape_final(unsigned char c) {
    if (intermeds_ == 0) {
      if (c == 'c') reset();
      if (c == '8') cursor_jumped_ = true;
      if (c == 'n') gl_ = 2;
      if (c == 'o') gl_ = 3;
      return;
    }
    if (intermeds_ != 1) return;
    if (intermed_[0] == '#' && c == '8') glyphs_elsewhere_ = true;  // DECALN
    if (intermed_[0] == '(' && (c == '0' || c == 'A' || c == 'B')) {
      g0_plain_ = c == 'B';
      g0_utf8_ = false;
      g0_waiting_ = 0;
    }
  }

  void csi(unsigned char c) {
    if (leaders_ > 1 || intermeds_ > 0) return;
    if (c == 'b' && leaders_ == 0) glyphs_elsewhere_ = true;  // REP
    // SM, RM and their DEC forms take only the first argument.
    const std::uint64_t first = first_ & 0x7fffffffU;
    if ((c != 'h' && c != 'l') || first == kMissing) return;
    if (leaders_ == 0 && first == 4) insert_ = c == 'h';
    if (leader_ == '?' && first == 6) origin_ = c == 'h';
    if (leader_ == '?' && (first == 6 || ((first == 1048 || first == 1049) && c == 'l'))) cursor_jumped_ = true;
  }

  // The decoder of G0 when a run of text starts with ASCII (while G0 is in use): how many
  // bytes the character it is inside still needs.
  void text(unsigned char c) {
    if (!text_) {
      text_ = true;
      g0_run_ = c < 0x80 && gl_ == 0;
    }
    last_ascii_ = c < 0x80;
    if (!g0_run_) return;
    if (!g0_utf8_) {
      if (c >= 0x80) g0_run_ = false;  // the US-ASCII decoder stops; the rest is UTF-8's
      return;
    }
    g0_waiting_ = utf8_waiting(g0_waiting_, c);
  }

  void reset() {
    insert_ = origin_ = single_shift_ = false;
    gl_ = 0;
    g0_plain_ = g0_utf8_ = true;
    g0_waiting_ = 0;
  }

  Parse parse_ = Parse::normal;
  int intermeds_ = 0;
  std::array<unsigned char, 16> intermed_{};
  int leaders_ = 0;
  unsigned char leader_ = 0;
  int args_ = 0;
  std::uint64_t first_ = kMissing;  // the first argument as libvterm holds it
  bool text_ = false;               // inside one call of libvterm's text callback
  bool last_ascii_ = true;
  bool g0_run_ = false;  // that run is decoded by G0's decoder
  bool insert_ = false;
  bool origin_ = false;
  int gl_ = 0;
  bool g0_plain_ = true;  // G0 decodes ASCII as ASCII
  bool g0_utf8_ = true;
  int g0_waiting_ = 0;
  bool single_shift_ = false;
  bool glyphs_elsewhere_ = false;
  bool cursor_jumped_ = false;
};

}  // namespace

// The grid is kept here from the emulator's state layer rather than its screen layer:
// the state reports every glyph, move and erase, which is all the text needs, and
// lets the grid remember which rows continue the row above because a line wrapped.
struct Screen::Impl {
  // All zero bytes is a blank cell, so that rows are blanked by memset.
  struct Cell {
    std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL> chars{};
    std::uint8_t second_half = 0;  // 1: the second half of a wide character
  };
  static_assert(std::is_trivially_copyable_v<Cell>);
  // The rows are kept as a ring: screen row r is stored row (top + r) % rows, so
  // that a scroll of the whole screen turns the ring instead of moving every cell.
  struct Grid {
    std::vector<Cell> cells;
    std::vector<bool> continues;  // the row carries on the row above it (a wrapped line)
    int top = 0;
  };

  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::array<Grid, 2> grids;
  bool alt = false;
  // The row whose last column was just written; a glyph at the start of the next row
  // with no cursor move in between means the line wrapped.
  std::optional<int> wrap_from;
  // The start of a UTF-8 character cut off at the end of the last chunk: the emulator
  // decodes each write on its own, so it waits here for the rest.
  std::string partial;
  // libvterm repeats the last glyph (REP, CSI Ps b) by stepping the cursor by its width,
  // and loops forever when that width is 0: before anything is written, or after a
  // combining or zero-width character with nothing to join. Such a REP is cancelled.
  int last_width = 0;
  Mirror mirror;
  bool shortcut = true;
  // Bytes for the emulator, handed over in one write before the grid is touched here.
  std::string pending;
  // Where the last glyph went. libvterm holds a line that filled its row at its last
  // glyph (the next one wraps first), so only a cursor there, or one after DECALN, REP
  // or a resize, may be about to wrap.
  std::optional<VTermPos> last_glyph;
  bool wrap_unknown = false;
  // A shorter run of text goes through the emulator, which is cheaper than moving its cursor.
  static constexpr std::size_t kShortestRun = 4;

  // libvterm needs at least one cell each way.
  Impl(std::uint16_t r, std::uint16_t c, bool shortcut)
      : rows(std::max<std::uint16_t>(r, 1)), cols(std::max<std::uint16_t>(c, 1)), shortcut(shortcut) {
    for (auto& g : grids) blank(g, rows, cols);
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, drop_output, nullptr);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &kCallbacks, this);
    vterm_state_reset(state, 1);
  }
  ~Impl() { vterm_free(vt); }
  // Hands bytes to the emulator, cancelling a REP it would never finish and arguments it
  // has no room for, and writes long runs of printable ASCII to the grid itself.
  void write(std::string_view bytes);
  void step(unsigned char c) {
    mirror.step(c);
    pending.push_back(static_cast<char>(c));
  }
  void flush() {
    if (pending.empty()) return;
    vterm_input_write(vt, pending.data(), pending.size());
    pending.clear();
    mirror.end_write();
  }
  // libvterm restores a saved cursor as it was, also below or beside a screen that has
  // shrunk since, and puts it at the top of a scroll region that may now lie below the
  // screen: it is moved back onto the screen before anything is written from there.
  void keep_cursor_on_screen();
  // The run of printable ASCII [at, end) of `bytes`.
  void text(std::string_view bytes, std::size_t at, std::size_t end);
  // `count` ASCII characters at the cursor, as that many calls of putglyph would write them.
  void put_ascii(VTermPos pos, const char* text, int count);
  // The text of rows 0 to `last_row` as contents() reads it, the last one only up to
  // column `last_cols`; empty rows at the end are kept.
  std::string visible(int last_row, int last_cols) const;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Columns [from, to) of screen row `row`.
  void blank_cells(Grid& g, int row, int from, int to) {
    if (to > from)
      std::memset(static_cast<void*>(&at(g, row, from)), 0, sizeof(Cell) * static_cast<std::size_t>(to - from));
  }
  static void blank(Grid& g, int r, int c) {
    g.cells.assign(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), Cell{});
    g.continues.assign(static_cast<std::size_t>(r), false);
    g.top = 0;
  }
  Grid& grid() { return grids[alt ? 1 : 0]; }
  const Grid& grid() const { return grids[alt ? 1 : 0]; }
  // top and row are both below rows: one subtraction wraps the ring.
  std::size_t stored(const Grid& g, int row) const {
    int i = g.top + row;
    if (i >= rows) i -= rows;
    return static_cast<std::size_t>(i);
  }
  Cell& at(Grid& g, int row, int col) { return g.cells[stored(g, row) * cols + static_cast<std::size_t>(col)]; }
  const Cell& at(const Grid& g, int row, int col) const {
    return g.cells[stored(g, row) * cols + static_cast<std::size_t>(col)];
  }
  std::vector<bool>::reference continues(Grid& g, int row) { return g.continues[stored(g, row)]; }
  bool continues(const Grid& g, int row) const { return g.continues[stored(g, row)]; }
  bool inside(VTermPos p) const { return p.row >= 0 && p.row < rows && p.col >= 0 && p.col < cols; }

  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Impl& s = of(user);
    s.last_glyph = pos;
    if (!s.inside(pos)) return 1;
    Grid& g = s.grid();
    // Called once per character written: the row is found once and cells are written
    // in place.
    const std::size_t stored_row = s.stored(g, pos.row);
    Cell* row = &g.cells[stored_row * s.cols];
    const int col = pos.col;
    if (col == 0) {
      // The row after the one that filled up (or the same row, when the wrap scrolled).
      g.continues[stored_row] = s.wrap_from && (*s.wrap_from + 1 == pos.row || *s.wrap_from == pos.row);
    }
    s.last_width = info->width;
    const int width = info->width >= 2 ? 2 : 1;
    // Half of a wide character that is written over leaves no half behind.
    if (col > 0 && row[col].second_half != 0) row[col - 1] = Cell{};
    if (col + width < s.cols && row[col + width].second_half != 0) row[col + width] = Cell{};
    Cell& cell = row[col];
    int i = 0;
    for (; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) cell.chars[i] = info->chars[i];
    for (; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) cell.chars[i] = 0;
    cell.second_half = 0;
    if (width == 2 && col + 1 < s.cols) {
      row[col + 1] = Cell{};
      row[col + 1].second_half = 1;
    }
    // A wide character that does not fit in the last column wraps early too.
    if (col + width >= s.cols - 1) {
      s.wrap_from = pos.row;
    } else {
      s.wrap_from.reset();
    }
    return 1;
  }

  static int movecursor(VTermPos pos, VTermPos, int, void* user) {
    Impl& s = of(user);
    // Where the glyphs written left it, on the last column or held on a wide character at
    // the end of the row, the cursor keeps a wrap possible (the text may go on in the
    // next chunk); anywhere else the line was left.
    const bool held = s.last_glyph && pos.row == s.last_glyph->row && pos.col == s.last_glyph->col;
    if (s.wrap_from && !(pos.row == *s.wrap_from && (pos.col == s.cols - 1 || held))) s.wrap_from.reset();
    return 1;
  }

  // libvterm restores a saved cursor as it was, also below or beside a screen that has
  // shrunk since, and edits from there: only what lies on the grid is touched.
  void clip(VTermRect& rect) const {
    rect.start_row = std::max(rect.start_row, 0);
    rect.start_col = std::max(rect.start_col, 0);
    rect.end_row = std::min<int>(rect.end_row, rows);
    rect.end_col = std::min<int>(rect.end_col, cols);
  }

  static int moverect(VTermRect dest, VTermRect src, void* user) {
    Impl& s = of(user);
    Grid& g = s.grid();
    {
      const int down = dest.start_row - src.start_row;
      const int right = dest.start_col - src.start_col;
      s.clip(src);
      s.clip(dest);
      src.start_row = std::max(src.start_row, dest.start_row - down);
      src.end_row = std::min(src.end_row, dest.end_row - down);
      src.start_col = std::max(src.start_col, dest.start_col - right);
      src.end_col = std::min(src.end_col, dest.end_col - right);
      dest = VTermRect{src.start_row + down, src.end_row + down, src.start_col + right, src.end_col + right};
    }
    int height = src.end_row - src.start_row;
    int width = src.end_col - src.start_col;
    // In place, in the order that reads every cell before it is overwritten: a scroll
    // moves the whole screen, once per line of output.
    auto move_row = [&](int r) {
      Cell* from = &s.at(g, src.start_row + r, src.start_col);
      Cell* to = &s.at(g, dest.start_row + r, dest.start_col);
      if (to <= from)
        std::copy(from, from + width, to);
      else
        std::copy_backward(from, from + width, to + width);
    };
    if (height <= 0 || width <= 0) {
      // nothing to move
    } else if (dest.start_row <= src.start_row) {
      for (int r = 0; r < height; ++r) move_row(r);
    } else {
      for (int r = height - 1; r >= 0; --r) move_row(r);
    }
    if (width == s.cols) {
      std::vector<bool> flags;
      for (int r = src.start_row; r < src.end_row; ++r) flags.push_back(s.continues(g, r));
      for (int r = 0; r < height; ++r) s.continues(g, dest.start_row + r) = flags[static_cast<std::size_t>(r)];
    }
    if (s.wrap_from && *s.wrap_from >= src.start_row && *s.wrap_from < src.end_row && width == s.cols) {
      *s.wrap_from += dest.start_row - src.start_row;
    }
    return 1;
  }

  static int erase(VTermRect rect, int, void* user) {
    Impl& s = of(user);
    Grid& g = s.grid();
    s.clip(rect);
    for (int r = rect.start_row; r < rect.end_row; ++r) {
      s.blank_cells(g, r, rect.start_col, rect.end_col);
      if (rect.start_col == 0 && rect.end_col == s.cols) s.continues(g, r) = false;
    }
    return 1;
  }

  // The whole screen scrolling up (a line feed on the last row): the ring turns and
  // the rows that come in are blank. Anything else moves cells (moverect, erase).
  static int scrollrect(VTermRect rect, int downward, int rightward, void* user) {
    Impl& s = of(user);
    if (rightward != 0 || downward <= 0 || downward >= s.rows || rect.start_row != 0 || rect.end_row != s.rows ||
        rect.start_col != 0 || rect.end_col != s.cols) {
      return 0;
    }
    Grid& g = s.grid();
    g.top = (g.top + downward) % s.rows;
    for (int r = s.rows - downward; r < s.rows; ++r) {
      s.blank_cells(g, r, 0, s.cols);
      s.continues(g, r) = false;
    }
    if (s.wrap_from && *s.wrap_from >= downward) *s.wrap_from -= downward;
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    Impl& s = of(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      s.alt = val->boolean != 0;
      s.wrap_from.reset();
    }
    return 1;
  }

  static int resize(int new_rows, int new_cols, VTermPos* delta, void* user) {
    Impl& s = of(user);
    for (int which = 0; which < 2; ++which) {
      Grid& old = s.grids[static_cast<std::size_t>(which)];
      // On the primary grid, rows below the new height that hold text push the top
      // rows off instead, so the text nearest the cursor stays in view.
      int shift = 0;
      if (which == 0 && new_rows < s.rows) {
        int first_blank = s.rows;
        for (int r = s.rows - 1; r >= new_rows; --r) {
          bool empty = true;
          for (int c = 0; c < s.cols && empty; ++c) empty = s.at(old, r, c).chars[0] == 0;
          if (!empty) break;
          first_blank = r;
        }
        // Not past the cursor, which libvterm then would put above the top row.
        VTermPos cursor{};
        vterm_state_get_cursorpos(s.state, &cursor);
        shift = first_blank - new_rows;
        if (!s.alt) shift = std::min(shift, cursor.row);
      }
      Grid fresh;
      blank(fresh, new_rows, new_cols);
      for (int r = 0; r < new_rows && r + shift < s.rows; ++r) {
        for (int c = 0; c < new_cols && c < s.cols; ++c) {
          fresh.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(new_cols) + static_cast<std::size_t>(c)] =
              s.at(old, r + shift, c);
        }
        fresh.continues[static_cast<std::size_t>(r)] = s.continues(old, r + shift);
      }
      if (!fresh.continues.empty()) fresh.continues[0] = false;
      old = std::move(fresh);
      if (which == (s.alt ? 1 : 0) && delta != nullptr) delta->row -= shift;
    }
    s.rows = static_cast<std::uint16_t>(new_rows);
    s.cols = static_cast<std::uint16_t>(new_cols);
    s.wrap_from.reset();
    return 1;
  }

  static constexpr VTermStateCallbacks kCallbacks = {
      putglyph, movecursor, scrollrect, moverect, erase, nullptr, nullptr, settermprop, nullptr, resize, nullptr,
  };
};

Screen::Screen(std::uint16_t rows, std::uint16_t cols, Shortcut shortcut)
    : impl_(std::make_unique<Impl>(rows, cols, shortcut == Shortcut::on)) {}
Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

namespace {

// How many bytes at the end of `bytes` start a UTF-8 character that is not complete yet.
std::size_t incomplete_tail(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

void Screen::feed(std::string_view bytes) {
  std::string joined;
  if (!impl_->partial.empty()) {
    joined = std::move(impl_->partial) + std::string(bytes);
    impl_->partial.clear();
    bytes = joined;
  }
  std::size_t tail = incomplete_tail(bytes);
  impl_->partial.assign(bytes.substr(bytes.size() - tail));
  bytes.remove_suffix(tail);
  impl_->write(bytes);
}

void Screen::Impl::write(std::string_view bytes) {
  constexpr unsigned char kCancel = 0x18;
  bool dropping = false;  // the digits of an argument that has no room
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (shortcut && printable_ascii(c) && mirror.normal()) {
      std::size_t end = i + 1;
      while (end < bytes.size() && printable_ascii(static_cast<unsigned char>(bytes[end]))) ++end;
      text(bytes, i, end);
      i = end - 1;
      continue;
    }
    if (dropping && c >= '0' && c <= '9') continue;
    dropping = false;
    if ((c == ';' || c == ':') && mirror.args_full()) {
      dropping = true;
      continue;
    }
    if (mirror.repeat_final(c)) {
      // Written up to the final byte, the glyphs before it have come back.
      flush();
      if (last_width == 0) {
        step(kCancel);
        continue;
      }
    }
    step(c);
    if (mirror.take_cursor_jumped()) keep_cursor_on_screen();
  }
  flush();
}

void Screen::Impl::keep_cursor_on_screen() {
  flush();
  VTermPos pos{};
  vterm_state_get_cursorpos(state, &pos);
  // CUU and CUB stop at the edges of the screen (or of the margins in origin mode).
  std::string move;
  if (pos.row >= rows) move += "\x1b[" + std::to_string(pos.row - rows + 1) + "A";
  if (pos.col >= cols) move += "\x1b[" + std::to_string(pos.col - cols + 1) + "D";
  for (const char c : move) step(static_cast<unsigned char>(c));
}

void Screen::Impl::text(std::string_view bytes, std::size_t at, std::size_t end) {
  // Cut short here, the rest of a run that started with UTF-8 is decoded as one starting
  // with ASCII: the same characters, but a character left incomplete at its end would
  // wait in the other decoder.
  std::optional<bool> rest_whole;
  while (end - at > kShortestRun && mirror.plain()) {
    if (mirror.in_utf8_run()) {
      if (!rest_whole) rest_whole = ends_whole(bytes, end);
      if (!*rest_whole) break;
    }
    if (mirror.after_non_ascii() || wrap_unknown || mirror.take_glyphs_elsewhere()) {
      // The first character goes through the emulator, which completes or cuts the
      // character before it, wraps if it must and shows where the next one goes.
      step(static_cast<unsigned char>(bytes[at++]));
      flush();
      wrap_unknown = false;
      continue;
    }
    flush();
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    if (last_glyph && last_glyph->row == pos.row && last_glyph->col == pos.col) {
      wrap_unknown = true;
      continue;
    }
    if (pos.row < 0 || pos.row >= rows) break;
    const VTermLineInfo* line = vterm_state_get_lineinfo(state, pos.row);
    const int width = line != nullptr && line->doublewidth != 0 ? cols / 2 : cols;
    // The last column is left to the emulator, which wraps after it.
    const int room = width - 1 - pos.col;
    if (room < 0) break;
    const auto direct = std::min(end - at - 1, static_cast<std::size_t>(room));
    if (direct < kShortestRun) {
      for (std::size_t n = std::min(direct + 1, end - at); n > 0; --n) step(static_cast<unsigned char>(bytes[at++]));
      flush();
      continue;
    }
    put_ascii(pos, bytes.data() + at, static_cast<int>(direct));
    at += direct;
    // CUF: the emulator's cursor moves over what was just written.
    std::array<char, 24> cuf{'\x1b', '['};
    char* last = std::to_chars(cuf.data() + 2, cuf.data() + cuf.size() - 1, direct).ptr;
    *last++ = 'C';
    for (const char* p = cuf.data(); p != last; ++p) step(static_cast<unsigned char>(*p));
  }
  for (; at < end; ++at) step(static_cast<unsigned char>(bytes[at]));
}

void Screen::Impl::put_ascii(VTermPos pos, const char* text, int count) {
  Grid& g = grid();
  const std::size_t stored_row = stored(g, pos.row);
  Cell* row = &g.cells[stored_row * cols];
  const int from = pos.col;
  const int to = from + count;
  if (from == 0) g.continues[stored_row] = wrap_from && (*wrap_from + 1 == pos.row || *wrap_from == pos.row);
  if (from > 0 && row[from].second_half != 0) row[from - 1] = Cell{};
  if (to < cols && row[to].second_half != 0) row[to] = Cell{};
  blank_cells(g, pos.row, from, to);
  for (int col = from; col < to; ++col) row[col].chars[0] = static_cast<unsigned char>(text[col - from]);
  last_width = 1;
  if (to >= cols - 1) {
    wrap_from = pos.row;
  } else {
    wrap_from.reset();
  }
  last_glyph = VTermPos{pos.row, to - 1};
}

std::string Screen::Impl::visible(int last_row, int last_cols) const {
  const Grid& g = grid();
  std::string out;
  for (int row = 0; row <= last_row; ++row) {
    const int end = row == last_row ? last_cols : cols;
    std::string line;
    std::size_t pending_blanks = 0;
    for (int col = 0; col < end; ++col) {
      const Cell& cell = at(g, row, col);
      if (cell.second_half != 0) continue;  // the second half of a wide character
      if (cell.chars[0] == 0) {
        ++pending_blanks;
        continue;
      }
      line.append(pending_blanks, ' ');
      pending_blanks = 0;
      for (std::uint32_t c : cell.chars) {
        if (c == 0) break;
        if (c < 0x110000) tr_core::text::append_utf8(line, c);
      }
    }
    // A space written by the program reads like an empty cell at the end of a row,
    // unless the row wrapped: then it sits between the words it joins.
    bool wraps = row < last_row && continues(g, row + 1);
    while (!wraps && !line.empty() && line.back() == ' ') line.pop_back();
    if (row > 0 && !continues(g, row)) out += '\n';
    out += line;
  }
  return out;
}

std::string Screen::contents() const {
  std::string out = impl_->visible(impl_->rows - 1, impl_->cols);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Screen::before_cursor() const {
  const Impl& s = *impl_;
  VTermPos cursor{};
  vterm_state_get_cursorpos(s.state, &cursor);
  const int row = std::clamp(cursor.row, 0, s.rows - 1);
  int col = std::clamp(cursor.col, 0, static_cast<int>(s.cols));
  // A glyph that ends a row holds the cursor on itself until the next one wraps.
  const bool held =
      s.last_glyph && s.wrap_from == cursor.row && s.last_glyph->row == cursor.row && s.last_glyph->col == cursor.col;
  if (held) col = std::min(col + 1, static_cast<int>(s.cols));
  return s.visible(row, col);
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  // The emulator moves its cursor and calls back into the grid, which takes the new size.
  vterm_set_size(impl_->vt, std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1));
  impl_->wrap_unknown = true;
}

std::string Screen::dump() const {
  const Impl& s = *impl_;
  std::string out = std::to_string(s.rows) + "x" + std::to_string(s.cols) + (s.alt ? " alternate" : " primary");
  VTermPos cursor{};
  vterm_state_get_cursorpos(s.state, &cursor);
  out += " cursor " + std::to_string(cursor.row) + "," + std::to_string(cursor.col);
  out += " wrap " + (s.wrap_from ? std::to_string(*s.wrap_from) : std::string("-"));
  out += " width " + std::to_string(s.last_width) + "\n";
  for (const Impl::Grid& g : s.grids) {
    for (int row = 0; row < s.rows; ++row) {
      out += s.continues(g, row) ? "+|" : " |";
      for (int col = 0; col < s.cols; ++col) {
        const Impl::Cell& cell = s.at(g, row, col);
        if (cell.second_half != 0) {
          out += "<";
        } else if (cell.chars[0] == 0) {
          out += ".";
        } else {
          for (std::uint32_t c : cell.chars) {
            if (c == 0) break;
            tr_core::text::append_utf8(out, c < 0x110000 ? c : 0xFFFD);
          }
        }
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

std::uint16_t Screen::rows() const { return impl_->rows; }
std::uint16_t Screen::cols() const { return impl_->cols; }

}  // namespace tr_session::terminal
