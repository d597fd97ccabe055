/*
 * Tells from a process's arguments which of three command-line agents it runs, and finds the
 * conversation it belongs to. classify reduces the program or script path to a bare name and
 * passes the remaining arguments to a classifier for that engine, which turns down some uses and
 * reads a conversation id from the flags. find_claude and find_kiro look on disk instead, for the
 * newest conversation of a folder changed since about the process start and not already taken. The
 * remaining functions translate between ids, folders and paths.
 */
#include "tr_session/agents/cli.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"

namespace tr_session::cli {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;

namespace {

// The order inside these lists gives no priority, because flag_value goes through the arguments
// first: "--resume a --session-id b" gives "a".
constexpr std::array<std::string_view, 3> kClaudeFlags = {"--session-id", "--resume", "-r"};
constexpr std::array<std::string_view, 1> kKiroFlags = {"--resume-id"};
constexpr std::array<std::string_view, 3> kAntigravityFlags = {"--conversation", "--resume", "-r"};

// substr stops at the end of s, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last non-empty part of a path written with "/" or "\", without leading "-" (a login
// shell shows its name as "-bash").
std::string_view program_name(std::string_view arg) {
  // Empty parts never replace the last one found, so "/opt/tool/" gives "tool" just as "/opt/tool"
  // does. The result is a view into arg and must not outlive it.
  std::string_view last;
  std::size_t start = 0;
  while (start <= arg.size()) {
    std::size_t end = arg.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = arg.size();
    if (end > start) last = arg.substr(start, end - start);
    // When no separator is left, end is the size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  while (!last.empty() && last.front() == '-') last.remove_prefix(1);
  return last;
}

bool any_of_args(const std::vector<std::string>& rest, std::initializer_list<std::string_view> words) {
  return std::any_of(rest.begin(), rest.end(),
                     [&](const std::string& a) { return std::find(words.begin(), words.end(), a) != words.end(); });
}

template <std::size_t N>
std::optional<std::string> conversation(const std::vector<std::string>& rest,
                                        const std::array<std::string_view, N>& flags) {
  return flag_value(rest, std::vector<std::string_view>(flags.begin(), flags.end()));
}

// Turns down a maintenance command in first place and the print flags anywhere. Other first words
// are accepted: "mcp list" gives nothing, while a first argument "fix the bug" gives a claude
// result without a conversation id.
std::optional<Classified> classify_claude(const std::vector<std::string>& rest) {
  static constexpr std::array<std::string_view, 7> kCommands = {"mcp",     "config",      "doctor",           "update",
                                                                "install", "setup-token", "migrate-installer"};
  if (!rest.empty()) {
    const std::string& first = rest.front();
    if (first.size() > 1 && first.front() != '-' &&
        (starts_with(first, "__") || std::find(kCommands.begin(), kCommands.end(), first) != kCommands.end())) {
      return std::nullopt;
    }
  }
  if (any_of_args(rest, {"--print", "-p"})) return std::nullopt;
  return Classified{Engine::claude, conversation(rest, kClaudeFlags)};
}

std::optional<Classified> classify_antigravity(const std::vector<std::string>& rest) {
  // Stricter than the claude case: any first argument that does not start with "-", even an empty
  // one, is turned down.
  if (!rest.empty() && (rest.front().empty() || rest.front().front() != '-')) return std::nullopt;
  for (const std::string& a : rest) {
    if (a == "--print" || a == "-p" || a == "--prompt" || starts_with(a, "--print=") || starts_with(a, "--prompt=")) {
      return std::nullopt;
    }
  }
  return Classified{Engine::antigravity, conversation(rest, kAntigravityFlags)};
}

// Without arguments this counts as a chat; otherwise the first argument must be "chat" and neither
// listed flag may appear.
std::optional<Classified> classify_kiro(const std::vector<std::string>& rest) {
  if (!rest.empty()) {
    if (rest.front() != "chat") return std::nullopt;
    if (any_of_args(rest, {"--no-interactive", "--list-sessions"})) return std::nullopt;
  }
  return Classified{Engine::kiro, conversation(rest, kKiroFlags)};
}

// The start time less the three seconds a conversation file may predate its process by.
Clock::time_point threshold_of(Clock::time_point started) {
  constexpr auto kSlack = std::chrono::seconds(3);
  // Subtracting the slack this close to the smallest time point would overflow, so the start time
  // is returned unchanged.
  if (started < Clock::time_point::min() + kSlack) return started;
  return started - kSlack;
}

std::optional<Clock::time_point> modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // File times may count from another epoch than the system clock, so they are converted before
  // being compared with a threshold.
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(t));
}

// An id is used as a single folder name in kiro_messages_path, so a slash would change the path's
// depth and ".." could lead out of the folder. The test is broad: "a..b" is refused too.
bool unsafe_id(std::string_view id) {
  return id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos;
}

bool is_taken(std::string_view id, const std::vector<std::string>& taken) {
  return std::find(taken.begin(), taken.end(), id) != taken.end();
}

// A Kiro session folder's id and last change, when it belongs to `cwd` and is not taken.
struct KiroCandidate {
  std::string id;
  tr_core::time::Time last_modified;
};

std::optional<KiroCandidate> kiro_candidate(const fs::path& folder, std::string_view cwd, Clock::time_point threshold,
                                            const std::vector<std::string>& taken) {
  auto recent = [&](const char* file) {
    auto t = modified(folder / file);
    return t && *t >= threshold;
  };
  // Looking at the file times first avoids reading and parsing old sessions. One recent file of
  // the two is enough here.
  if (!recent("session.json") && !recent("messages.jsonl")) return std::nullopt;
  auto text = paths::read_file(folder / "session.json");
  if (!text) return std::nullopt;
  auto doc = tr_core::json::try_parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;

  auto id = doc->find("id");
  if (id == doc->end() || !id->is_string()) return std::nullopt;
  const auto& id_text = id->get_ref<const std::string&>();
  if (unsafe_id(id_text) || is_taken(id_text, taken)) return std::nullopt;

  auto paths = doc->find("workspacePaths");
  if (paths == doc->end() || !paths->is_array()) return std::nullopt;
  // The comparison is exact text, so "/work/a/" in the list does not match a cwd of "/work/a".
  bool here = std::any_of(paths->begin(), paths->end(), [&](const nlohmann::json& p) {
    return p.is_string() && p.get_ref<const std::string&>() == cwd;
  });
  if (!here) return std::nullopt;

  auto last = doc->find("lastModifiedAt");
  if (last == doc->end() || !last->is_string()) return std::nullopt;
  auto when = tr_core::time::parse_memory(last->get_ref<const std::string&>());
  // The time written in the document must pass the threshold as well, and it is this time, not the
  // file's, that find_kiro ranks by.
  if (!when || *when < threshold) return std::nullopt;
  return KiroCandidate{id_text, *when};
}

}  // namespace

std::string_view name(Engine e) {
  switch (e) {
    case Engine::claude:
      return "claude";
    case Engine::kiro:
      return "kiro";
    case Engine::antigravity:
      return "antigravity";
  }
  return "claude";
}

// For "node /x/claude-code/cli.js --resume abc" the interpreter is skipped, "cli.js" is taken as
// "claude" because of its path, and the remaining arguments give the id "abc". An unknown program
// gives nothing.
std::optional<Classified> classify(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  std::string_view program = program_name(args.front());
  if (program.empty()) return std::nullopt;
  std::size_t rest_from = 1;
  if (program == "sh" || program == "zsh" || program == "bash" || program == "node" || program == "python" ||
      program == "python3") {
    // Only a script given with a slash is looked at, so "bash -l" and "python run.py" give
    // nothing.
    if (args.size() < 2 || args[1].find('/') == std::string::npos) return std::nullopt;
    const std::string& script = args[1];
    program = program_name(script);
    if (program == "cli.js" && script.find("claude-code") != std::string::npos) program = "claude";
    rest_from = 2;
  }
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(rest_from), args.end());
  if (program == "claude") return classify_claude(rest);
  if (program == "agy" || program == "antigravity") return classify_antigravity(rest);
  if (program == "kiro-cli") return classify_kiro(rest);
  // This name is accepted with any arguments, without the checks of classify_kiro.
  if (program == "kiro-cli-chat") return Classified{Engine::kiro, conversation(rest, kKiroFlags)};
  return std::nullopt;
}

// Returns the value of the first argument that matches a flag and has one, written as "--resume
// abc" or "--resume=abc".
std::optional<std::string> flag_value(const std::vector<std::string>& args,
                                      const std::vector<std::string_view>& flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    for (std::string_view flag : flags) {
      if (arg == flag) {
        if (i + 1 < args.size()) {
          const std::string& next = args[i + 1];
          // A following argument that starts with "-" is taken as another flag, and the search
          // goes on: "--resume --session-id x" gives "x". An empty argument is accepted as a
          // value.
          if (next.empty() || next.front() != '-') return next;
        }
      } else if (arg.size() > flag.size() && starts_with(arg, flag) && arg[flag.size()] == '=') {
        // "--resume=" gives an empty string, which callers must tell apart from no value.
        return arg.substr(flag.size() + 1);
      }
    }
  }
  return std::nullopt;
}

// Looks in the project folder named by the slug of cwd and returns the name, without its
// extension, of the most recently modified ".jsonl" file that passes the threshold and is not
// taken. A folder that can't be opened gives nothing.
std::optional<std::string> find_claude(const fs::path& projects, std::string_view cwd, Clock::time_point started,
                                       const std::vector<std::string>& taken) {
  const Clock::time_point threshold = threshold_of(started);
  std::error_code ec;
  fs::directory_iterator it(projects / claude_slug(cwd), ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  Clock::time_point best_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    if (!tr_core::text::valid_utf8(file) || !ends_with(file, ".jsonl")) continue;
    // Six is the length of ".jsonl".
    std::string id = file.substr(0, file.size() - 6);
    auto when = modified(it->path());
    if (!when || *when < threshold || is_taken(id, taken)) continue;
    // Equal times go to the greater id, so the result does not depend on the order in which the
    // directory is listed: "a" and "b" changed at the same instant give "b".
    if (!best || *when > best_time || (*when == best_time && id >= *best)) {
      best = std::move(id);
      best_time = *when;
    }
  }
  return best;
}

// Sessions lie two levels down, as group folder and then session folder, and the one with the
// latest "lastModifiedAt" is returned.
std::optional<std::string> find_kiro(const fs::path& sessions, std::string_view cwd, Clock::time_point started,
                                     const std::vector<std::string>& taken) {
  const Clock::time_point threshold = threshold_of(started);
  const std::string folder_text = tr_core::text::lossy_utf8(cwd);
  std::error_code ec;
  fs::directory_iterator groups(sessions, ec);
  if (ec) return std::nullopt;
  std::optional<KiroCandidate> best;
  for (; groups != fs::directory_iterator(); groups.increment(ec)) {
    if (ec) break;
    std::error_code gec;
    fs::directory_iterator entries(groups->path(), gec);
    // A plain file among the groups, or a group that can't be opened, is passed over without
    // ending the search.
    if (gec) continue;
    for (; entries != fs::directory_iterator(); entries.increment(gec)) {
      if (gec) break;
      auto candidate = kiro_candidate(entries->path(), folder_text, threshold, taken);
      // On equal times the candidate met first stays, unlike in find_claude.
      if (candidate && (!best || candidate->last_modified > best->last_modified)) best = std::move(candidate);
    }
  }
  if (!best) return std::nullopt;
  return best->id;
}

// Takes the id out of a lock file's path: "/home/u/antigravity-cli/presence/abc.lock" gives "abc".
// The file must lie directly in that folder, and an empty id or one with ".." is refused.
std::optional<std::string> antigravity_lock_id(std::string_view path) {
  constexpr std::string_view kFolder = "/antigravity-cli/presence";
  constexpr std::string_view kLock = ".lock";
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || !ends_with(path.substr(0, slash), kFolder)) return std::nullopt;
  std::string_view file = path.substr(slash + 1);
  if (!ends_with(file, kLock)) return std::nullopt;
  std::string_view id = file.substr(0, file.size() - kLock.size());
  if (id.empty() || id.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// Every character other than an ASCII letter or digit becomes one "-", so "/home/é_x" becomes
// "-home---x". The mapping can't be reversed, as "/a_b" and "/a-b" both give "-a-b".
std::string claude_slug(std::string_view folder) {
  const std::string text = tr_core::text::lossy_utf8(folder);
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool ascii_alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ascii_alnum) {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {  // the first byte of any other character
      out += '-';
    }
  }
  return out;
}

// Tries the id under each group folder and returns the first path that is a regular file, since
// the id alone does not tell which group holds it.
std::optional<fs::path> kiro_messages_path(const fs::path& sessions, std::string_view id) {
  if (unsafe_id(id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / std::string(id) / "messages.jsonl";
    std::error_code fec;
    if (fs::is_regular_file(candidate, fec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tr_session::cli
