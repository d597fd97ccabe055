/*
 * Writes the Kiro agent profile that connects a session to the workbench's memory, extends Kiro
 * command lines, and reads back the sessions Kiro has saved. For the profile, agents_dir names the
 * folder, profile builds the JSON, and install_in lays it over the file on disk through merged and
 * write_profile; migrate_in separately rewrites older names in that same file. For sessions,
 * saved_sessions runs Kiro and hands its output to parse_sessions, whose list new_session picks
 * from, while conversation looks an id up under the home folder. Problems with the profile file
 * mostly throw, whereas trouble with saved sessions gives an empty result.
 */
#include "tr_session/agents/kiro.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/unclaimed.hpp"
#include "platform/unique_fd.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/tr_command.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"
#include "tr_core/legacy.hpp"
#include "tr_session/platform/proc.hpp"

namespace tr_session::kiro {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kName = "tallowreach";
constexpr std::string_view kFile = "tallowreach.json";
// Lies in the same folder as the profile, so the rename stays inside one file system and swaps the
// file in one step.
constexpr std::string_view kTemp = ".tallowreach.json.tmp";

struct HookRow {
  std::string_view name;
  std::string_view trigger;
  std::string_view event;
};
// The name is also how is_our_hook finds these hooks in an installed file. After a row is renamed,
// the hook under the old name counts as the user's and stays beside the new one.
constexpr std::array<HookRow, 3> kHooks = {{
    {"tallowreach-recall", "SessionStart", "session-start"},
    {"tallowreach-task-recall", "UserPromptSubmit", "prompt"},
    {"tallowreach-recall-after-compact", "PostCompact", "session-start"},
}};
// The names need the "tallowreach/" prefix, because is_our_rule knows the installed rule by it.
// With one other name in the list, each install would keep the old rule as the user's and add
// another copy.
constexpr std::array<std::string_view, 5> kAllowed = {
    "tallowreach/memory_record", "tallowreach/memory_search", "tallowreach/library_search",
    "tallowreach/library_read",  "tallowreach/library_list",
};

using tr_core::json::member;

// Null when the member isn't a string. The pointer borrows the string held in the JSON, so it must
// not outlive that value or a change to it.
const std::string* text_of(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
}

[[noreturn]] void fail_errno(int err) { throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(err)); }

// The text in `dir`'s temporary file, then renamed over the profile.
void write_profile(const fs::path& dir, std::string_view text) {
  const fs::path temp = dir / kTemp;
  // O_TRUNC clears what an interrupted write may have left under this fixed name. Until the
  // rename, a failure leaves the profile itself as it was.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail_errno(errno);
  if (const int err = tr_core::platform::write_all(fd.get(), text)) fail_errno(err);
  // The bytes must reach the disk before the rename; otherwise a crash could leave the profile's
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) fail_errno(errno);
  // release gives up ownership first, so the descriptor isn't closed a second time by UniqueFd.
  // Closing by hand lets a late write error stop the rename.
  if (::close(fd.release()) != 0) fail_errno(errno);
  if (::rename(temp.c_str(), (dir / kFile).c_str()) != 0) fail_errno(errno);
}

// The name alone decides: a hook under one of the kHooks names is replaced at install even when
// its command or trigger was edited.
bool is_our_hook(const Json& item) {
  const std::string* name = text_of(item, "name");
  return name && std::any_of(kHooks.begin(), kHooks.end(), [&](const HookRow& r) { return r.name == *name; });
}

// The standing permission the profile gives: every tool it names is one of the workbench's.
bool is_our_rule(const Json& rule) {
  const std::string* capability = text_of(rule, "capability");
  const std::string* effect = text_of(rule, "effect");
  const Json& match = member(rule, "match");
  // An empty match list is refused here because all_of is true for an empty range. A mixed list
  // such as "tallowreach/memory_search" and "other/x" fails the test below, so that rule stays as
  // the user's.
  if (!capability || *capability != "mcp" || !effect || *effect != "allow" || !match.is_array() || match.empty())
    return false;
  return std::all_of(match.begin(), match.end(), [](const Json& m) {
    return m.is_string() && m.get_ref<const std::string&>().starts_with("tallowreach/");
  });
}

// The profile laid over what the file holds: the profile's own members replace theirs, the
// user's servers, hooks, rules and other members stay.
Json merged(Json existing, const Json& profile) {
  // Both arguments must be objects, and profile must hold these members: reading a missing key of
  // a const Json with [] is undefined. User edits to these five are overwritten.
  for (const char* key : {"description", "includeMcpJson", "name", "prompt", "tools"}) existing[key] = profile[key];

  // [] adds a null member when there is none, and the next line turns that, or a value of another
  // type, into an object that can take entries.
  Json& servers = existing["mcpServers"];
  if (!servers.is_object()) servers = Json::object();
  for (const auto& [name, server] : profile["mcpServers"].items()) servers[name] = server;

  // Ours go first, then the old hooks that aren't ours, in their order. Merging again therefore
  // gives the same array, and a profile without hooks removes the ones installed before.
  Json hooks = profile["hooks"];
  if (const Json& old = member(existing, "hooks"); old.is_array())
    for (const Json& item : old)
      if (!is_our_hook(item)) hooks.push_back(item);
  existing["hooks"] = std::move(hooks);

  Json rules = Json::array();
  // The profile has "permissions" only when it was built with the workbench's own server entry, so
  // the member is tested before it is read.
  if (const Json* ours = profile.contains("permissions") ? &profile["permissions"]["rules"] : nullptr)
    rules.insert(rules.end(), ours->begin(), ours->end());
  const std::size_t own = rules.size();
  // A copy of the whole member, so settings beside "rules" are carried over.
  Json permissions = member(existing, "permissions");
  if (const Json& old = member(permissions, "rules"); old.is_array())
    for (const Json& rule : old)
      if (!is_our_rule(rule)) rules.push_back(rule);
  // The old value can't hold rules. With none to add it is left as it stands; otherwise a new
  // object takes its place.
  if (!permissions.is_object()) {
    if (rules.empty()) return existing;
    permissions = Json::object();
  }
  // Takes out a member that would hold nothing but an empty rule list. For example, {"rules":
  // [ours]} merged with a profile that has no permissions leaves no rules and one member, so
  // "permissions" goes; with a second member beside "rules" it stays.
  if (rules.empty() && own == 0 && permissions.size() <= 1 && permissions.contains("rules")) {
    existing.erase("permissions");
    return existing;
  }
  // An empty list is written only over an existing "rules", so an object that never had the member
  // doesn't gain one.
  if (!rules.empty() || permissions.contains("rules")) permissions["rules"] = std::move(rules);
  existing["permissions"] = std::move(permissions);
  return existing;
}

// The file's bytes, or the system's error number (ENOENT for a missing file).
struct FileText {
  std::optional<std::string> text;
  // Has a meaning only when text is empty. A file of zero bytes gives an empty string and error 0,
  // which is not the same as a missing file.
  int error = 0;
};

FileText read_text(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileText{std::nullopt, errno};
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal may interrupt the read before any bytes arrive; that is no failure of the file, so
    // the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileText{std::nullopt, errno};
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return FileText{std::move(text), 0};
}

// An argument that is the option or the option followed by "=".
bool has_option(const std::vector<std::string>& args, std::initializer_list<std::string_view> options) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::any_of(options.begin(), options.end(), [&](std::string_view o) {
      // The "=" test keeps longer options apart: "--agent=x" matches "--agent", but "--agents"
      // doesn't. The size test comes first so that the index stays inside the string.
      return a == o || (a.size() > o.size() && a.starts_with(o) && a[o.size()] == '=');
    });
  });
}

// The id becomes one folder name under the sessions folder. A slash or ".." could lead elsewhere,
// and an empty id would name the parent folder itself. The test is broad: "a..b" is refused too.
bool unsafe_id(std::string_view id) {
  return id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos;
}

// The words of `text` split at Unicode white space, joined by one blank.
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // space_at gives the length in bytes of the white space at i, since one such character can
    // take several bytes, and 0 when there is none.
    while (i < text.size())
      if (std::size_t n = tr_core::unicode::space_at(text, i); n > 0)
        i += n;
      else
        break;
    const std::size_t start = i;
    while (i < text.size() && tr_core::unicode::space_at(text, i) == 0) ++i;
    // Trailing white space leaves an empty word, which adds no blank: "  a\n\tb " becomes "a b",
    // and text of white space alone becomes "".
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The first 160 characters, "…" after them when there were more.
std::string clipped(std::string text) {
  std::size_t chars = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // UTF-8 continuation bytes (10xxxxxx) don't start a character and aren't counted. The cut
    // therefore falls on the first byte of character 161 and splits none; a text of exactly 160
    // characters comes back unchanged.
    if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
    if (chars == 160) {
      text.resize(k);
      return text + "\u2026";
    }
    ++chars;
  }
  return text;
}

// The first user message of a "messages.jsonl", as one line.
std::optional<std::string> first_prompt(const fs::path& file) {
  // Declared before the stream, which uses it until destroyed. The buffer is also set before open,
  // because a file stream may ignore one set later.
  std::array<char, 8192> buffer{};
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
  in.open(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // A cheap test that spares parsing lines without the word. It may let other lines through; the
    // parsed type below decides.
    if (line.find("\"user\"") == std::string::npos) continue;
    auto value = tr_core::json::try_parse(line);
    // A line that doesn't parse, such as one still being written, is passed over and the search
    // goes on.
    if (!value) continue;
    const Json& payload = member(*value, "payload");
    const std::string* type = text_of(payload, "type");
    if (!type || *type != "user") continue;
    const Json& content = member(payload, "content");
    std::string text;
    if (content.is_string()) {
      text = content.get<std::string>();
    } else if (content.is_array()) {
      // The pieces are views into content, so value must stay alive and unchanged until they are
      // copied into text.
      for (std::string_view piece : text_pieces(content)) {
        if (!text.empty()) text += ' ';
        text.append(piece);
      }
    } else {
      continue;
    }
    std::string prompt = one_line(text);
    // A message without visible text, such as a list with no text elements, doesn't count; the
    // next user message is tried.
    if (prompt.empty()) continue;
    return clipped(std::move(prompt));
  }
  return std::nullopt;
}

}  // namespace

// ---- Agent profile ------------------------------------------------------------------------

std::optional<fs::path> agents_dir(const tr_core::UserFolders& user) {
  // An unknown home names no folder: the profile never lands in the working folder.
  if (user.home.empty()) return std::nullopt;
  return user.home / ".kiro" / "agents";
}

Json profile(std::string_view prompt, const std::vector<acp::McpServer>& servers) {
  // The hooks and the permission rule depend on this entry. Without a server named kName the
  // profile has an empty hook list and no "permissions" member.
  auto own = std::find_if(servers.begin(), servers.end(), [](const acp::McpServer& s) { return s.name == kName; });
  Json hooks = Json::array();
  if (own != servers.end()) {
    // The hooks start the same program as the server entry, with its command line as their prefix.
    // The "prompt" row gives "<prefix> memory hook prompt --plain".
    const std::string start = tr_core::shell_prefix(tr_core::TrCommand::of_entry(own->command, own->args));
    for (const HookRow& row : kHooks) {
      Json action = {{"command", fmt::format("{} memory hook {} --plain", start, row.event)}, {"type", "command"}};
      hooks.push_back({{"action", std::move(action)}, {"name", row.name}, {"trigger", row.trigger}});
    }
  }
  Json mcp = Json::object();
  for (const acp::McpServer& s : servers)
    mcp[s.name] = {{"args", s.args}, {"command", s.command}, {"env", {{"TR_AGENT_ENGINE", "kiro"}}}};

  Json out = {
      {"description",
       "Kiro with Tallowreach's learning memory: what worked and failed on this project, recalled each session."},
      {"hooks", std::move(hooks)},
      {"includeMcpJson", true},
      {"mcpServers", std::move(mcp)},
      {"name", kName},
      {"prompt", std::string(prompt)},
      {"tools", Json::array({"*"})},
  };
  // When this member is missing, merged drops a rule installed earlier, so permission doesn't
  // outlast the server entry.
  if (own != servers.end()) {
    Json rule = {{"capability", "mcp"}, {"effect", "allow"}, {"match", kAllowed}};
    out["permissions"] = {{"rules", Json::array({std::move(rule)})}};
  }
  return out;
}

// Creates the folder if needed and returns the profile's path, whether or not the file had to be
// written. Throws when the folder can't be made, or when the old file can't be read, parsed or
// merged; that file is then left untouched.
fs::path install_in(const fs::path& dir, const Json& profile) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("create {}", dir.string()), {ec.message()});
  const fs::path file = dir / kFile;

  const FileText read = read_text(file);
  const std::optional<std::string>& old = read.text;
  // Only ENOENT means there is nothing to keep. Going on after another error, such as denied
  // access, would replace a file whose contents were never seen.
  if (!old && read.error != ENOENT)
    throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("read {}", file.string()),
                         {tr_core::os_error(read.error)});
  Json document = profile;
  // A file of white space alone counts as missing and is replaced by the plain profile instead of
  // failing to parse.
  if (old && !tr_core::text::trim_unicode(*old).empty()) {
    Json existing;
    try {
      existing = tr_core::json::parse(*old);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap(fmt::format("parse {}", file.string()), e);
    }
    // merged sets members by key, which throws on an array or a plain value.
    if (!existing.is_object())
      throw tr_core::Error(tr_core::Error::Kind::invalid,
                           fmt::format("{} isn't in the expected format", file.string()));
    document = merged(std::move(existing), profile);
  }
  const std::string text = tr_core::json::write_pretty(document);
  // Installing again without a change leaves the file and its modification time alone.
  if (old && *old == text) return file;
  write_profile(dir, text);
  return file;
}

// Returns true when something was renamed. A file that is missing, unreadable or not valid UTF-8
// gives false; one that doesn't parse throws. It changes only what is already there and adds no
// hooks or rules.
bool migrate_in(const fs::path& dir) {
  const fs::path file = dir / kFile;
  const std::optional<std::string> text = read_text(file).text;
  if (!text || !tr_core::text::valid_utf8(*text)) return false;
  Json doc;
  try {
    doc = tr_core::json::parse(*text);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(fmt::format("parse {}", file.string()), e);
  }
  // The steps below edit doc freely; comparing it with this copy at the end shows whether any of
  // them had an effect.
  const Json before = doc;

  if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object() &&
      doc["mcpServers"].contains("emberglade")) {
    Json& servers = doc["mcpServers"];
    // Moved out before the erase, which destroys the value in place.
    Json entry = std::move(servers["emberglade"]);
    servers.erase("emberglade");
    if (entry.is_object() && entry.contains("command") && entry["command"].is_string()) {
      std::string& command = entry["command"].get_ref<std::string&>();
      // The slash keeps the match to a whole file name: "/opt/bin/eg" becomes "/opt/bin/tr", while
      // "/opt/bin/peg" stays.
      if (command.ends_with("/eg")) command.replace(command.size() - 3, 3, "/tr");
    }
    if (entry.is_object() && entry.contains("env") && entry["env"].is_object()) {
      Json& env = entry["env"];
      // The keys come as copies, so env can lose and gain members while the loop runs.
      for (const std::string& key : legacy_env_keys(env)) {
        Json value = std::move(env[key]);
        env.erase(key);
        // Has a value here, because legacy_env_keys returns only keys for which new_env_name gave
        // one.
        const std::string current = *tr_core::legacy::new_env_name(key);
        // A value already set under the current name wins, and the older one is dropped.
        if (!env.contains(current)) env[current] = std::move(value);
      }
    }
    // An entry already under the current name wins as well; the old one is then gone from the
    // file.
    if (!servers.contains(kName)) servers[std::string(kName)] = std::move(entry);
  }

  // The contains test matters because [] with a pointer would create the missing members in doc.
  // Items keep what follows the slash: "emberglade/memory_search" becomes
  // "tallowreach/memory_search".
  if (Json::json_pointer rules("/permissions/rules"); doc.is_object() && doc.contains(rules) && doc[rules].is_array()) {
    for (Json& rule : doc[rules]) {
      if (!rule.is_object() || !rule.contains("match") || !rule["match"].is_array()) continue;
      for (Json& item : rule["match"])
        if (item.is_string() && item.get_ref<const std::string&>().starts_with("emberglade/"))
          item = "tallowreach/" + item.get<std::string>().substr(std::string_view("emberglade/").size());
    }
  }

  if (doc.is_object() && doc.contains("hooks") && doc["hooks"].is_array()) {
    // The quote is part of the pattern, as the program's path stands in single quotes:
    // '/opt/bin/eg' memory hook prompt becomes '/opt/bin/tr' memory hook prompt. Other commands
    // stay as they are.
    constexpr std::string_view kOld = "/eg' memory hook ";
    const Json::json_pointer command_at("/action/command");
    for (Json& item : doc["hooks"]) {
      if (!item.is_object() || !item.contains(command_at) || !item[command_at].is_string()) continue;
      std::string command = item[command_at].get<std::string>();
      const std::size_t at = command.find(kOld);
      if (at == std::string::npos) continue;
      command.replace(at, kOld.size(), "/tr' memory hook ");
      item[command_at] = std::move(command);
    }
  }

  // Values are compared, not text, so a file that differs only in its layout isn't rewritten.
  if (doc == before) return false;
  const std::string written = tr_core::json::write_pretty(doc);
  if (written != *text) write_profile(dir, written);
  return true;
}

// ---- Command line -------------------------------------------------------------------------

std::vector<std::string> with_yolo(const std::vector<std::string>& args, bool yolo) {
  std::vector<std::string> out = args;
  if (!yolo) return out;
  // The three options are alternatives: a narrower choice such as "--trust-tools=x" in args isn't
  // widened by adding "--trust-all-tools". Workspace trust is decided separately below.
  if (!has_option(args, {"--trust-all-tools", "-a", "--trust-tools"})) out.emplace_back("--trust-all-tools");
  if (!has_option(args, {"--trust-workspace"})) out.emplace_back("--trust-workspace");
  return out;
}

std::vector<std::string> with_agent(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  // An agent named in args wins. Otherwise kName is passed, the same name the profile carries in
  // its "name" member.
  if (!has_option(args, {"--agent"})) {
    out.emplace_back("--agent");
    out.emplace_back(kName);
  }
  return out;
}

std::vector<std::string> with_resume(const std::vector<std::string>& args, const std::optional<std::string>& id) {
  std::vector<std::string> out = args;
  const bool resuming = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    // The prefix test covers both "--resume-id" with a separate value and "--resume-id=<id>". When
    // args already choose how to resume, the given id isn't added.
    return a == "--resume" || a == "-r" || a == "--resume-picker" || a.starts_with("--resume-id");
  });
  if (!resuming && id) {
    out.emplace_back("--resume-id");
    out.push_back(*id);
  }
  return out;
}

// ---- Saved sessions -----------------------------------------------------------------------

std::vector<Saved> saved_sessions(const std::string& program, const fs::path& cwd, const std::string& path) {
  proc::Command command{program, {"chat", "--list-sessions", "-f", "json"}, cwd, {{"PATH", path}}};
  try {
    const proc::Captured done = proc::capture(command, std::chrono::milliseconds(kListLimit));
    // Invalid bytes are replaced before parsing. parse_sessions copies what it keeps, so the
    // temporary text may go afterwards.
    return parse_sessions(tr_core::text::lossy_utf8(done.out));
  } catch (const std::exception&) {
    // A program that can't be run is treated like one with no sessions, so callers can't tell the
    // two apart.
    return {};
  }
}

// Expects a list of groups, each with a "sessions" list, and flattens them in the order given.
// Text of another shape yields an empty list.
std::vector<Saved> parse_sessions(std::string_view text) {
  std::vector<Saved> out;
  const std::optional<Json> doc = tr_core::json::try_parse(text);
  if (!doc || !doc->is_array()) return out;
  for (const Json& group : *doc) {
    const Json& sessions = member(group, "sessions");
    if (!sessions.is_array()) continue;
    for (const Json& s : sessions) {
      const std::string* id = text_of(s, "sessionId");
      const std::string* updated = text_of(s, "updatedAt");
      if (!id || !updated) continue;
      // An entry without a readable time is left out, since new_session chooses by that time.
      if (auto when = tr_core::time::parse_memory(*updated)) out.push_back(Saved{*id, *when});
    }
  }
  return out;
}

std::optional<std::string> new_session(const std::vector<Saved>& saved, tr_core::time::Time started,
                                       const std::vector<std::string>& in_use) {
  return agents::newest_unclaimed(saved, &Saved::updated_at, started, in_use);
}

// ---- Conversations ------------------------------------------------------------------------

std::optional<Conversation> conversation(const tr_core::UserFolders& user, std::string_view id) {
  if (user.home.empty()) return std::nullopt;
  return conversation_in(user.home / ".kiro" / "sessions", id);
}

std::optional<Conversation> conversation_in(const fs::path& sessions, std::string_view id) {
  if (unsafe_id(id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> folder;
  // Sessions lie one level down, as <sessions>/<folder>/<id>/session.json. The outer folder isn't
  // known, so each is tried and the first match is taken; directory order is unspecified.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / std::string(id);
    std::error_code fec;
    // Both tests must hold. A candidate that can't be examined counts as no match.
    if (fs::is_directory(candidate, fec) && fs::is_regular_file(candidate / "session.json", fec)) {
      folder = candidate;
      break;
    }
  }
  if (!folder) return std::nullopt;
  const std::optional<std::string> text = paths::read_file(*folder / "session.json");
  if (!text) return std::nullopt;
  const std::optional<Json> doc = tr_core::json::try_parse(*text);
  if (!doc) return std::nullopt;

  Conversation out;
  // "New Session" is treated like an empty title, so the conversation is returned without one.
  if (const std::string* title = text_of(*doc, "title"); title && !title->empty() && *title != "New Session")
    out.title = *title;
  if (const std::string* when = text_of(*doc, "lastModifiedAt")) {
    if (auto t = tr_core::time::parse_memory(*when)) {
      const auto secs = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
      // Times before the epoch become 0; converting -1 to the unsigned type would give
      // 18446744073709551615.
      out.modified = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    }
  }
  // May be empty: a session without a readable message file or a user message still yields a
  // Conversation.
  out.first_prompt = first_prompt(*folder / "messages.jsonl");
  return out;
}

// ---- Pieces of the files ------------------------------------------------------------------

std::vector<std::string_view> text_pieces(const Json& elements) {
  std::vector<std::string_view> pieces;
  if (!elements.is_array()) return pieces;
  for (const auto& element : elements) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) pieces.emplace_back(text->get_ref<const std::string&>());
  }
  return pieces;
}

// Returns copies, not references, so that migrate_in can erase these members from the same object
// while going through the list.
std::vector<std::string> legacy_env_keys(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (tr_core::legacy::new_env_name(it.key())) keys.push_back(it.key());
  }
  return keys;
}

}  // namespace tr_session::kiro
