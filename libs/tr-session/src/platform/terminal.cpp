#include "tr_session/platform/terminal.hpp"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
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

  // libvterm needs at least one cell each way.
  Impl(std::uint16_t r, std::uint16_t c) : rows(std::max<std::uint16_t>(r, 1)), cols(std::max<std::uint16_t>(c, 1)) {
    for (auto& g : grids) blank(g, rows, cols);
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, drop_output, nullptr);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &kCallbacks, this);
    vterm_state_reset(state, 1);
  }
  ~Impl() { vterm_free(vt); }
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
    if (!s.inside(pos)) return 1;
    Grid& g = s.grid();
    if (pos.col == 0) {
      // The row after the one that filled up (or the same row, when the wrap scrolled).
      s.continues(g, pos.row) = s.wrap_from && (*s.wrap_from + 1 == pos.row || *s.wrap_from == pos.row);
    }
    int width = std::clamp(info->width, 1, 2);
    // Half of a wide character that is written over leaves no half behind.
    if (s.at(g, pos.row, pos.col).second_half != 0 && pos.col > 0) s.at(g, pos.row, pos.col - 1) = Cell{};
    if (pos.col + width < s.cols && s.at(g, pos.row, pos.col + width).second_half != 0) {
      s.at(g, pos.row, pos.col + width) = Cell{};
    }
    Cell& cell = s.at(g, pos.row, pos.col);
    cell = Cell{};
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) cell.chars[i] = info->chars[i];
    for (int k = 1; k < width && pos.col + k < s.cols; ++k) {
      Cell& rest = s.at(g, pos.row, pos.col + k);
      rest = Cell{};
      rest.second_half = 1;
    }
    s.wrap_from.reset();
    // A wide character that does not fit in the last column wraps early too.
    if (pos.col + width >= s.cols - 1) s.wrap_from = pos.row;
    return 1;
  }

  static int movecursor(VTermPos pos, VTermPos, int, void* user) {
    Impl& s = of(user);
    // Staying on the last column (a chunk ended there) keeps a wrap possible.
    if (s.wrap_from && !(pos.row == *s.wrap_from && pos.col == s.cols - 1)) s.wrap_from.reset();
    return 1;
  }

  static int moverect(VTermRect dest, VTermRect src, void* user) {
    Impl& s = of(user);
    Grid& g = s.grid();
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
        shift = first_blank - new_rows;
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

Screen::Screen(std::uint16_t rows, std::uint16_t cols) : impl_(std::make_unique<Impl>(rows, cols)) {}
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
  if (!bytes.empty()) vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

std::string Screen::contents() const {
  const Impl& s = *impl_;
  const Impl::Grid& g = s.grid();
  std::string out;
  for (int row = 0; row < s.rows; ++row) {
    std::string line;
    std::size_t pending_blanks = 0;
    for (int col = 0; col < s.cols; ++col) {
      const Impl::Cell& cell = s.at(g, row, col);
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
    bool wraps = row + 1 < s.rows && s.continues(g, row + 1);
    while (!wraps && !line.empty() && line.back() == ' ') line.pop_back();
    if (row > 0 && !s.continues(g, row)) out += '\n';
    out += line;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  // The emulator moves its cursor and calls back into the grid, which takes the new size.
  vterm_set_size(impl_->vt, std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1));
}

std::uint16_t Screen::rows() const { return impl_->rows; }
std::uint16_t Screen::cols() const { return impl_->cols; }

}  // namespace tr_session::terminal
