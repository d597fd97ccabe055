#include "tr_session/terminal.hpp"

#include <vterm.h>

#include <algorithm>

namespace tr_session::terminal {

nlohmann::json to_json(const Prompt& p) {
  auto options = nlohmann::json::array();
  for (const auto& o : p.options) options.push_back({{"key", o.key}, {"label", o.label}});
  return {{"question", p.question}, {"detail", p.detail}, {"options", std::move(options)}, {"selected", p.selected}};
}

namespace {

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Replies to queries (cursor position, device attributes) are dropped: nothing goes
// back to the child from here.
void drop_output(const char*, std::size_t, void*) {}

}  // namespace

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // The start of a UTF-8 character cut off at the end of the last chunk: the emulator
  // decodes each write on its own, so it waits here for the rest.
  std::string partial;

  // libvterm needs at least one cell each way.
  Impl(std::uint16_t r, std::uint16_t c) : rows(std::max<std::uint16_t>(r, 1)), cols(std::max<std::uint16_t>(c, 1)) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, drop_output, nullptr);
    screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Impl() { vterm_free(vt); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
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

std::string Screen::text() const {
  std::string out;
  VTermScreenCell cell;
  for (int row = 0; row < impl_->rows; ++row) {
    std::string line;
    std::size_t pending_blanks = 0;
    for (int col = 0; col < impl_->cols;) {
      VTermPos pos{row, col};
      int width = 1;
      if (vterm_screen_get_cell(impl_->screen, pos, &cell) && cell.chars[0] != 0) {
        line.append(pending_blanks, ' ');
        pending_blanks = 0;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(line, cell.chars[i]);
        width = cell.width > 0 ? cell.width : 1;
      } else {
        ++pending_blanks;
      }
      col += width;
    }
    // A space written by the program reads like an empty cell: neither ends a row.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  impl_->rows = std::max<std::uint16_t>(rows, 1);
  impl_->cols = std::max<std::uint16_t>(cols, 1);
  vterm_set_size(impl_->vt, impl_->rows, impl_->cols);
}

std::uint16_t Screen::rows() const { return impl_->rows; }
std::uint16_t Screen::cols() const { return impl_->cols; }

}  // namespace tr_session::terminal
