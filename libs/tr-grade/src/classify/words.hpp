#pragma once
// The words of a command as the classifier reads them: programs, options, assignments, the
// command behind prefixes such as env and sudo, and downloads anywhere in a script.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell_words.hpp"
#include "tr_grade/classify.hpp"

namespace tr_grade::classify::detail {

namespace fs = std::filesystem;
namespace shell = shell_words;

using shell::Word;
using Words = std::span<const Word>;

inline constexpr std::string_view kDownloadRefusal = "runs a script downloaded from the internet";
inline constexpr std::string_view kUnknownText = "runs commands that are known only when it runs";
inline constexpr std::string_view kDiscards = "discards changes that were never committed";
// Command lines inside command lines (bash -c "eval '…'") are read this deep.
inline constexpr int kMaxNesting = 16;

std::string shown(const fs::path& p);

// The first `n` characters (code points) of the text.
std::string first_chars(std::string_view s, std::size_t n);

bool one_of(std::string_view s, std::initializer_list<std::string_view> names);

Word word_of(std::string text, bool dynamic = false);

bool is_option(std::string_view s);

// A bundle of short options ("-fu"): one dash, letters after it.
bool bundle_has(std::string_view s, char letter);

std::string program_of(std::string_view word);

// A program named by a path rather than found by the shell, outside the system's program
// folders: whatever it is called, it is a program Tallowreach doesn't know.
bool named_by_path(std::string_view word);

// The program as labels show it: its name, or the path when it is named by one.
std::string program_label(std::string_view word);

// Variables whose value a program runs as a command line: pagers and editors.
bool runs_its_value(std::string_view name);

// Variables that choose the program or library a command runs, or the configuration or start-up
// file that chooses them.
bool chooses_program(std::string_view name);

// Whether `arg` is the long option `--name` (or `--name=…`), written out or shortened to at
// least `shortest` letters as getopt and git accept.
bool long_option(std::string_view arg, std::string_view name, std::size_t shortest);

// The value of the option at `k`: after "=", or the next word.
std::optional<Word> option_value(Words w, std::size_t k);

// Git settings that choose a program git runs, where it fetches from or pushes to, or which
// further settings apply.
bool git_setting_runs(std::string key);

// timedatectl's set-time, set-timezone and set-ntp, and hwclock's --set, --systohc and --hctosys.
bool sets_clock(std::string_view program, Words w, std::string_view sub);

Grade lookup(std::string_view p);

// Shells and downloaders are known in any letter case: on a file system that ignores case, BASH runs bash.
bool is_shell(std::string_view p);

bool is_prefix_program(std::string_view p);

// Words that open or close a compound command; the command proper follows them.
bool is_keyword(std::string_view w);

// A variable assignment. When part of the word is known only when it runs, the name before
// "=" must be written out, as in X=$(date).
bool is_assignment(const Word& w);

// The index after the options that start at `k`: stops at the first operand or after "--".
// Short options in `short_values` and the long ones in `long_values` take the next word.
std::size_t skip_options(Words w, std::size_t k, std::string_view short_values,
                         std::initializer_list<std::string_view> long_values);

// Where the command that a prefix program (or env) runs begins; none when it runs none.
std::optional<std::size_t> inner_start(std::string_view program, Words w);

bool downloads(const shell::Command& c);

// Whether any command of these, at any depth, downloads.
bool has_download(const std::vector<shell::Pipeline>& pipelines);

// Whether the commands start `function` in a pipeline: a function that does so in its own
// body multiplies itself until the machine has no processes left.
bool pipes_into_itself(const std::vector<shell::Pipeline>& pipelines, const std::string& function);

}  // namespace tr_grade::classify::detail
