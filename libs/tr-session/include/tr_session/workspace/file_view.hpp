#pragma once
// What the page shows of one file a session touched or holds in its folder: the content,
// the agent's changes to it and whether it may be edited there.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/chat.hpp"

namespace tr_session::files {

// Longest text or diff sent; a text file is read up to 4 bytes further, so that a character
// split by the cut is not taken for invalid text.
inline constexpr std::size_t kTextLimit = 524288;
inline constexpr std::size_t kTextReadLimit = kTextLimit + 4;
// How much of a file the test for binary content looks at.
inline constexpr std::size_t kBinaryProbe = 8192;
// Largest image sent.
inline constexpr std::uint64_t kImageLimit = 4194304;

// What a file holds. Only the members of its kind are set.
struct Content {
  enum class Kind { text, markdown, image, binary, too_large, missing };
  Kind kind = Kind::missing;
  std::string text;        // text, markdown: at most kTextLimit bytes
  bool truncated = false;  // text, markdown
  std::string mime;        // image
  std::string data;        // image: the bytes in standard base64
  std::uint64_t size = 0;  // binary, too_large
};

// The agent's changes to the file.
struct Diff {
  std::string source;  // "committed", "uncommitted" or "both"
  std::string text;
  bool truncated = false;
};

struct FileView {
  std::string path;
  std::string display;
  std::optional<std::string> language;  // the lower-case extension
  Content content;
  std::optional<Diff> diff;
  std::optional<std::string> version;
  std::optional<std::string> readonly;  // why it can't be edited here
};

std::string_view name(Content::Kind kind);
// "kind" and the members of the kind.
nlohmann::json to_json(const Content& c);
nlohmann::json to_json(const Diff& d);
// Every field under its own name; empty optional fields are null.
nlohmann::json to_json(const FileView& v);

// The text cut to at most kTextLimit bytes at a character boundary, and whether it was cut.
std::pair<std::string, bool> cap_text(std::string text);

// The view of `request`: a file the conversation touched (its path exactly), or an existing
// regular file inside the session folder outside ".git". Fails with "{} isn't in this
// session's folder or a file it touched", or "{} isn't there" for a path inside the folder
// that is not a regular file. The user's folders locate the session's transcript and "~";
// git is found on the login shell's PATH `login_path`.
FileView view(const tr_core::UserFolders& user, const std::string& login_path, const std::vector<chat::ChatItem>& items,
              std::string_view folder, std::string_view session_id, std::string_view request);

}  // namespace tr_session::files
