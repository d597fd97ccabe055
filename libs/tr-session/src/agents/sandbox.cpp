#include "tr_session/agents/sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session::sandbox {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;

namespace {

// A tool launcher installs one link per command, all pointing at its own program; its index
// file, three folders above the program, maps each command name to the file it runs:
//   {"commands": {"<name>": {"path": "<file>"}}}
constexpr std::string_view kLauncher = "toolshim";
constexpr std::string_view kLauncherIndex = "toolshim.json";
constexpr std::string_view kCommandsKey = "commands";
constexpr std::string_view kPathKey = "path";
// A script that starts itself under bubblewrap names it.
constexpr std::string_view kSelfSandboxMarker = "bwrap";
constexpr std::size_t kScriptHead = 8192;

// The device folder gets a device bind of its own, never a plain one (which would forbid devices).
const fs::path kDev = "/dev";

// Every sandboxed run starts from these: the whole system read-only, devices and a fresh /proc.
std::vector<std::string> base_args(const fs::path& bwrap) {
  return {bwrap.string(), "--ro-bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc"};
}

// The file the program really runs: the program itself, or for a command of the tool launcher
// the file its index names.
fs::path file_to_inspect(const fs::path& program, const fs::path& canonical) {
  if (canonical.filename() != kLauncher) return canonical;
  const fs::path bin = canonical.parent_path();
  const fs::path prefix = bin.parent_path();
  const fs::path root = prefix.parent_path();
  if (bin.empty() || prefix.empty() || root.empty() || bin == canonical || prefix == bin || root == prefix)
    return canonical;
  const std::string name = program.filename().string();
  if (name.empty() || !tr_core::text::valid_utf8(name)) return canonical;
  std::ifstream in(root / kLauncherIndex, std::ios::binary);
  if (!in) return canonical;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json index = nlohmann::json::parse(text, nullptr, false);
  if (index.is_discarded() || !index.is_object()) return canonical;
  auto commands = index.find(kCommandsKey);
  if (commands == index.end() || !commands->is_object()) return canonical;
  auto command = commands->find(name);
  if (command == commands->end() || !command->is_object()) return canonical;
  auto path = command->find(kPathKey);
  if (path == command->end() || !path->is_string()) return canonical;
  return path->get<std::string>();
}

// Runs the probe with its standard error collected: none when it succeeded, else the reason.
std::optional<std::string> probe(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tr_core::os_error(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), tr_core::env_block());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return tr_core::os_error(err);
  }
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
    if (n > 0) {
      if (text.size() < 4096) text.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string reason(tr_core::text::trim_unicode(tr_core::text::lossy_utf8(text)));
  if (!reason.empty()) return reason;
  if (WIFEXITED(status)) return fmt::format("bwrap ended with code {}", WEXITSTATUS(status));
  return std::string("bwrap was ended by a signal");
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The folder in which a missing protected path would be made: the parent of its first missing
// part. Nothing when no such folder needs sealing: it is not a folder, it takes no writes
// anyway, it is already read-only, or it is the working folder itself (sealing that would stop
// the agent making files there; binding a stand-in would leave it in the user's folder).
std::optional<fs::path> folder_to_seal(const fs::path& missing, const Rules& rules, const fs::path& work) {
  fs::path folder = missing.parent_path();
  while (!present(folder) && folder != folder.parent_path()) folder = folder.parent_path();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  if (folder == work) return std::nullopt;
  const bool writable = std::any_of(rules.writable.begin(), rules.writable.end(), [&](const fs::path& w) {
    return w.is_absolute() && w != kDev && present(w) && paths::within(folder, w);
  });
  if (!writable) return std::nullopt;
  const bool read_only = std::any_of(rules.protected_.begin(), rules.protected_.end(), [&](const fs::path& p) {
    return p.is_absolute() && present(p) && paths::within(folder, p);
  });
  if (read_only) return std::nullopt;
  return folder;
}

// The stand-ins this process has made, with the number of runs holding each.
struct Held {
  std::mutex mu;
  std::map<fs::path, int> counts;
};

// Never destroyed: a run's thread may still let go of its stand-ins while the process exits.
Held& held() {
  static Held* const h = new Held;
  return *h;
}

// The entry of the working folder that a missing protected path inside it would be made under.
std::optional<fs::path> entry_for(const fs::path& missing, const fs::path& work) {
  if (!missing.is_absolute() || present(missing) || missing == work || !paths::within(missing, work))
    return std::nullopt;
  const fs::path rest = missing.lexically_relative(work);
  if (rest.empty() || *rest.begin() == "..") return std::nullopt;
  return work / *rest.begin();
}

}  // namespace

StandIns::StandIns(const Rules& rules, const fs::path& work) {
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return;
  Held& h = held();
  std::lock_guard lock(h.mu);
  for (const auto& p : rules.protected_) {
    const auto entry = entry_for(p, work);
    if (!entry || std::find(held_.begin(), held_.end(), *entry) != held_.end()) continue;
    if (auto it = h.counts.find(*entry); it != h.counts.end()) {
      ++it->second;  // another run's stand-in, still in place
      held_.push_back(*entry);
    } else if (::mkdir(entry->c_str(), 0755) == 0) {
      h.counts.emplace(*entry, 1);
      held_.push_back(*entry);
    }
  }
}

StandIns::~StandIns() {
  Held& h = held();
  std::lock_guard lock(h.mu);
  for (const auto& p : held_) {
    auto it = h.counts.find(p);
    if (it == h.counts.end() || --it->second > 0) continue;
    h.counts.erase(it);
    // Only an empty folder goes: one that something outside the run filled stays.
    ::rmdir(p.c_str());
  }
}

Rules rules(const fs::path& work, const fs::path& home, const fs::path& data_folder) {
  Rules r;
  r.writable = {work, "/tmp", "/var/tmp", kDev};
  for (const char* p : {".cache", ".local", ".npm", ".cargo/registry", ".cargo/git", ".rustup", ".config", ".kiro",
                        ".gemini", ".codex"})
    r.writable.push_back(home / p);

  r.protected_.push_back(home / ".tallowreach");
  if (!data_folder.empty() && data_folder != home / ".tallowreach") r.protected_.push_back(data_folder);
  for (const char* p :
       {".emberglade", ".ssh", ".gnupg", ".local/share/keyrings", ".claude", ".config/opencode/opencode.json",
        ".gemini/settings.json", ".kiro/settings", ".codex/config.toml"})
    r.protected_.push_back(home / p);
  for (const char* p : {".git/hooks", ".git/config", ".kiro/hooks"}) r.protected_.push_back(work / p);
  return r;
}

std::vector<std::string> wrap(const fs::path& bwrap, const std::vector<std::string>& command, const Rules& rules,
                              const fs::path& work) {
  std::vector<std::string> out = base_args(bwrap);
  // Relative entries come from an unknown home folder and name nothing.
  for (const auto& p : rules.writable) {
    if (!p.is_absolute() || p == kDev) continue;
    out.insert(out.end(), {"--bind-try", p.string(), p.string()});
  }
  // A protected path that does not exist yet is kept from being made: the folder it would be
  // made in is bound read-only and its entries writable again, so that folder takes no new
  // entry and nothing on disk changes. Links among the entries stay links.
  std::vector<fs::path> sealed;
  for (const auto& p : rules.protected_) {
    if (!p.is_absolute() || present(p)) continue;
    const auto folder = folder_to_seal(p, rules, work);
    if (!folder || std::find(sealed.begin(), sealed.end(), *folder) != sealed.end()) continue;
    sealed.push_back(*folder);
  }
  // Outer folders first, so an inner sealed folder is sealed again after its entry is rebound.
  std::sort(sealed.begin(), sealed.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
  });
  for (const auto& folder : sealed) {
    out.insert(out.end(), {"--ro-bind", folder.string(), folder.string()});
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!fs::is_symlink(it->symlink_status(kind))) entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) out.insert(out.end(), {"--bind", e.string(), e.string()});
  }
  // Protected entries come after, so they cover the writable folders they lie in.
  for (const auto& p : rules.protected_) {
    if (!p.is_absolute()) continue;
    out.insert(out.end(), {"--ro-bind-try", p.string(), p.string()});
  }
  out.insert(out.end(), {"--chdir", work.string(), "--"});
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

fs::path require(std::string_view path_list) {
  auto bwrap = engines::find_on_path("bwrap", path_list);
  if (!bwrap) throw tr_core::Error("the sandbox cannot start", {"bwrap was not found on PATH"});
  std::vector<std::string> argv = base_args(*bwrap);
  argv.insert(argv.end(), {"--", "/bin/true"});
  if (auto reason = probe(argv)) throw tr_core::Error("the sandbox cannot start", {*reason});
  return *bwrap;
}

bool sandboxes_itself(const fs::path& program) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  if (ec) return false;
  const fs::path file = file_to_inspect(program, canonical);
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string head(kScriptHead, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return false;
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.size() < 2 || head.compare(0, 2, "#!") != 0) return false;
  return tr_core::text::lossy_utf8(head).find(kSelfSandboxMarker) != std::string::npos;
}

}  // namespace tr_session::sandbox
