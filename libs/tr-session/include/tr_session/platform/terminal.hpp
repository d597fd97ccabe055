#pragma once
// The screen model of one terminal tab, and the questions shown on a screen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr_session::terminal {

struct PromptOption {
  std::string key;
  std::string label;
  friend bool operator==(const PromptOption&, const PromptOption&) = default;
};

struct Prompt {
  std::string question;
  std::vector<std::string> detail;
  std::vector<PromptOption> options;
  std::uint64_t selected = 0;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

nlohmann::json to_json(const Prompt& p);

// The question a full-screen agent shows as a menu of choices with a cursor mark, read
// from the visible text of its screen (rows joined by "\n"); none when there is none.
std::optional<Prompt> parse_prompt(std::string_view screen_text);

// Keys 1, 2, 3, ... for choices that carry no number of their own.
std::vector<PromptOption> numbered_options(std::vector<std::string>&& labels);

// The pieces parse_prompt is built from; they work on characters, not bytes.
// The line without whitespace and box-drawing frame characters at both ends.
std::string trim_frame(std::string_view line);
// Characters before the first one that is neither whitespace nor a vertical bar.
std::optional<std::size_t> indent_of(std::string_view line);
// A key help line such as "Enter to confirm · Esc to cancel".
bool is_hint(std::string_view line);
// "2. Yes" gives key "2" and label "Yes"; one or two digits only.
std::optional<PromptOption> parse_numbered(std::string_view entry);

// Whether the end of `typed` stands on the cursor's line of `before_cursor` (the text of
// Screen::before_cursor): its last characters, white space and control characters aside,
// end on that line, also when the line wrapped it over from the rows above; or the line
// holds the mark that Claude Code shows in place of a long paste ("[Pasted text #1 +12
// lines]"). Text without a visible character always stands there.
bool typed_at_cursor(std::string_view before_cursor, std::string_view typed);

// A VT100/ANSI screen without scrollback, fed with a child's output. It never writes
// back to the child; queries get no answer.
class Screen {
 public:
  // Runs of printable ASCII are written to the grid straight and the emulator only
  // moves its cursor over them, where nothing it holds could change what they show.
  // `off` hands every byte to the emulator: what the shortcut is checked against.
  enum class Shortcut : std::uint8_t { on, off };
  Screen(std::uint16_t rows, std::uint16_t cols, Shortcut shortcut = Shortcut::on);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;

  // A UTF-8 character split across two chunks is completed by the next one.
  void feed(std::string_view bytes);
  // The visible rows of the active grid joined by "\n" (a row a line wrapped into
  // joins the row above), trailing blanks of each row and empty rows at the end removed.
  std::string contents() const;
  // The same text up to the cursor: the rows above its row, then its own row left of it
  // (after the last "\n", empty when nothing stands there).
  std::string before_cursor() const;
  void resize(std::uint16_t rows, std::uint16_t cols);
  std::uint16_t rows() const;
  std::uint16_t cols() const;
  // Every cell of both grids, the rows a line wrapped into, the cursor and what the next
  // glyph will be read against, in one text: two screens that show and will show the
  // same for any further output dump the same.
  std::string dump() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_session::terminal
