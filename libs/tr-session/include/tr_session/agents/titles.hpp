#pragma once
// Tab titles: a quick title cut from the user's first request, the title Claude Code wrote
// into its transcript, and one a short model call writes. All pass through clean(); none of
// them reports an error: every failure gives no title.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/home.hpp"

namespace tr_session::titles {

// The longest title before it is cut and "…" appended.
inline constexpr std::size_t kMaxChars = 48;
// How long the model may take.
inline constexpr std::chrono::seconds kGenerateLimit{45};

// Tidies a candidate into a title: trimmed, quotes and trailing punctuation dropped, cut at
// kMaxChars characters, first letter in upper case.
std::optional<std::string> clean(std::string_view candidate);
// A title from the first line of the request by fixed rules.
std::optional<std::string> quick_title(std::string_view request);
// The latest title Claude Code recorded in the conversation's transcript.
std::optional<std::string> transcript_title(const tr_core::UserFolders& user, std::string_view id);
// Asks Claude Code (the program at `program`, run with the login shell's PATH `login_path`)
// with the model haiku for a title; blocks up to kGenerateLimit, so callers run it on a
// thread of its own.
std::optional<std::string> generate(const std::filesystem::path& program, std::string_view request,
                                    const std::string& login_path);
// The same with another time limit (tests).
std::optional<std::string> generate(const std::filesystem::path& program, std::string_view request,
                                    const std::string& login_path, std::chrono::milliseconds limit);

}  // namespace tr_session::titles
