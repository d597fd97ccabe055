/*
 * Reports which tools the app can use on this machine, installs one of them with npm, and links
 * the command line into the user's ~/.local/bin. The probes work from a Facts value, which carries
 * the search path, home folder, launcher and time scale, and answer in JSON. Outside programs run
 * through run_for, which turns a time-out or exception into an empty result, so a probe reports a
 * tool as absent instead of throwing. Installing and linking throw an Error on failure, except for
 * the two steps at the end, which print theirs to standard error.
 */
#include "setup/setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/bundled_skills.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/graphiti.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_desktop_lib::setup {

namespace fs = std::filesystem;
using tr_core::Error;
using tr_core::json::Value;
using namespace std::chrono_literals;

namespace {

// Empty entries are kept: "/a::/b" gives "/a", "" and "/b", and an empty path gives one empty
// entry. Callers that compare folders have to skip them.
std::vector<std::string> path_entries(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A purely textual comparison that does not follow links. lexically_normal keeps a trailing slash,
// so "/usr/bin" and "/usr/bin/" differ in the first test; with a slash added to both they come out
// equal in the second.
bool same_folder(const fs::path& a, const fs::path& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal() ||
         fs::path(a.string() + "/").lexically_normal() == fs::path(b.string() + "/").lexically_normal();
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

tr_session::proc::Command command_of(const Facts& facts, std::string program, std::vector<std::string> args) {
  tr_session::proc::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.env = {{"PATH", facts.path}};
  return c;
}

// The time limits in this code pass through here, so changing the scale stretches or shrinks them
// all together.
std::chrono::milliseconds seconds(const Facts& facts, int n) { return facts.scale * n; }

// The tool as a version check reports it: found, version.
std::pair<bool, Value> version_of(const Facts& facts, const fs::path& program, int limit) {
  // A program that is there but times out or exits with an error counts as not found, with a null
  // version.
  const auto run = run_for(command_of(facts, program.string(), {"--version"}), seconds(facts, limit));
  if (!run || !run->succeeded()) return {false, nullptr};
  return {true, first_line(run->out)};
}

std::string utf8_path(const fs::path& p) { return tr_core::json::path_value(p).get<std::string>(); }

// The lines of the output that are not blank, standard output's first.
std::vector<std::string> output_lines(const Run& run) {
  // The newline is put in only when standard output lacks one at its end; without it, its last
  // line and the first of standard error would run together.
  const std::string text = tr_core::text::lossy_utf8(run.out) +
                           (run.out.empty() || run.out.back() == '\n' ? "" : "\n") + tr_core::text::lossy_utf8(run.err);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trimming only decides whether the line is blank; the line itself is kept with its
    // indentation.
    if (!tr_core::text::trim_unicode(line).empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// One of npm's details before its message: a lower-case word and one value ("code E404",
// "syscall mkdir", "errno -13").
bool npm_detail(std::string_view text) {
  const auto blank = text.find(' ');
  // A lone word counts as a detail, and text that starts with a blank does not. Of the rest, "code
  // E404" passes the test below, while "404 Not Found" fails it because its first word is not made
  // of lower-case letters.
  if (blank == 0 || blank == std::string_view::npos) return blank == std::string_view::npos;
  const std::string_view word = text.substr(0, blank);
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
         text.find(' ', blank + 1) == std::string_view::npos;
}

// Why the installer failed, in one line: npm's first error line past its details, else the
// last line of the output.
std::string failure_reason(const std::vector<std::string>& lines) {
  // With "npm error code E404" followed by "npm error 404 Not Found", the first line is skipped as
  // a detail and "404 Not Found" is returned. Output without such a line falls back to its last
  // line, and no output gives an empty reason.
  for (const std::string& line : lines) {
    for (std::string_view prefix : {"npm ERR! ", "npm error "}) {
      if (!line.starts_with(prefix)) continue;
      const std::string_view text = tr_core::text::trim_ascii(std::string_view(line).substr(prefix.size()));
      if (!text.empty() && !npm_detail(text)) return std::string(text);
    }
  }
  return lines.empty() ? std::string() : std::string(tr_core::text::trim_ascii(lines.back()));
}

}  // namespace

Facts Facts::current(const tr_core::Home& home, const tr_session::spawn::Login& login) {
  Facts f{home, home.user.home, login.path(), "tr"};
  f.shell = login.shell();
  std::error_code ec;
  // If the link cannot be read, the folder is empty and tr_command answers with the bare name
  // "tr". An absolute launcher therefore means that one was found beside the app, which
  // link_command and replace_former_link rely on.
  f.launcher = tr_command(fs::read_symlink("/proc/self/exe", ec).parent_path());
  return f;
}

std::optional<Run> run_for(const tr_session::proc::Command& command, std::chrono::milliseconds limit) {
  try {
    tr_session::proc::Captured c = tr_session::proc::capture(command, limit);
    // No exit code means there is no result to judge. A program that exits with an error still
    // gives a Run, so callers must check succeeded() as well.
    if (!c.code) return std::nullopt;
    return Run{std::move(c.out), std::move(c.err), *c.code};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string first_line(std::string_view bytes) {
  std::string text = tr_core::text::lossy_utf8(bytes);
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return std::string(tr_core::text::trim_unicode(text));
}

fs::path tr_command(const fs::path& executable_dir) {
  for (const char* place : {"../Resources/bin/tr", "../lib/Tallowreach/bin/tr", "tr"}) {
    std::error_code ec;
    const fs::path p = executable_dir / place;
    // The canonical form removes the ".." and follows links, so the launcher can be compared with
    // other canonical paths and used as a link target.
    if (!executable_dir.empty() && fs::exists(p, ec))
      if (auto c = canonical_of(p)) return *c;
  }
  return "tr";
}

Value system(const Facts&) {
  // The distribution's name and version from os-release.
  std::string name = "Linux";
  std::string version;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = tr_core::paths::read_file(file);
    if (!text) continue;
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(start, end - start);
      start = end + 1;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      // Drops the first and last characters of a quoted value, so "Debian GNU/Linux" loses its
      // quotes. The size check keeps a lone quote from being cut; escapes inside the value stay as
      // they are.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
      if (line.substr(0, eq) == "NAME") name = value;
      if (line.substr(0, eq) == "VERSION_ID") version = value;
    }
    // The first file that reads decides, even if it lacks a name or version; the second is only
    // for when the first cannot be read.
    break;
  }
  return Value{{"minimum", 13}, {"name", name}, {"supported", true}, {"version", version}};
}

Value claude(const Facts& facts, const std::optional<std::string>& claude_path) {
  std::string line;
  for (const auto& part : installer(facts)) line += (line.empty() ? "" : " ") + part;
  std::optional<fs::path> found;
  // A path given by the user is binding: if it names no regular file, the answer is not found,
  // with no search of the PATH. Only a missing or blank setting leads to the search.
  if (claude_path && !tr_core::text::trim_unicode(*claude_path).empty()) {
    std::error_code ec;
    if (fs::is_regular_file(*claude_path, ec)) found = fs::path(*claude_path);
  } else {
    found = tr_session::engines::resolve("claude", facts.path);
  }
  if (!found) return Value{{"found", false}, {"installer", line}};
  auto [ok, version] = version_of(facts, *found, 10);
  // The path is reported even when the version check fails, so the answer can show a file that is
  // there but does not run.
  return Value{{"found", ok}, {"installer", line}, {"path", utf8_path(*found)}, {"version", version}};
}

Value kiro(const Facts& facts) {
  const auto found = tr_session::engines::resolve("kiro-cli", facts.path);
  if (!found) return Value{{"found", false}};
  auto [ok, version] = version_of(facts, *found, 10);
  // Signed in means that whoami exits successfully within its limit; its output is not read.
  const auto who = run_for(command_of(facts, found->string(), {"whoami"}), seconds(facts, 10));
  return Value{
      {"found", ok}, {"path", utf8_path(*found)}, {"signed_in", who && who->succeeded()}, {"version", version}};
}

Value chrome(const Facts& facts) {
  // Google Chrome, or Debian's Chromium: the same family of browser for web tests, named as what was found.
  const std::pair<const char*, const char*> programs[] = {{"google-chrome", "Google Chrome"},
                                                          {"google-chrome-stable", "Google Chrome"},
                                                          {"chromium", "Chromium"},
                                                          {"chromium-browser", "Chromium"}};
  for (const auto& [program, name] : programs) {
    const auto found = tr_session::engines::resolve(program, facts.path);
    if (!found) continue;
    auto [ok, version] = version_of(facts, *found, 10);
    // A browser that does not answer its version check is passed over, and the next name is tried.
    if (ok) return Value{{"found", true}, {"name", name}, {"path", utf8_path(*found)}, {"version", version}};
  }
  return Value{{"found", false}, {"path", nullptr}};
}

Value docker(const Facts& facts) {
  const auto found = tr_core::platform::find_program("docker", facts.path);
  if (!found) return Value{{"found", false}, {"running", false}};
  const auto info =
      run_for(command_of(facts, found->string(), {"info", "--format", "{{.ServerVersion}}"}), seconds(facts, 8));
  // Finding the client is not enough for "running": that takes a `docker info` call that ends well
  // within its limit.
  return Value{{"found", true}, {"path", utf8_path(*found)}, {"running", info && info->succeeded()}};
}

Value memory_graph(const Facts& facts) {
  tr_memory::config::Config cfg;
  try {
    cfg = tr_memory::config::Config::load(facts.home);
  } catch (const std::exception&) {
    return Value{{"up", false}};
  }
  if (!cfg.features.on(tr_memory::features::Feature::memory_graph)) return Value{{"off", true}, {"up", false}};
  // The answer is waited for 4 seconds; a late one is dropped by its own thread.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  std::thread([cfg, answer] {
    bool up = false;
    // An exception leaving the thread's function would end the process, so a failed connection
    // becomes false.
    try {
      tr_memory::graphiti::Graphiti::connect(cfg).status();
      up = true;
    } catch (const std::exception&) {
    }
    answer->set_value(up);
  }).detach();
  // get() would block, so it is called only once the wait has reported an answer. A future taken
  // from a promise does not wait in its destructor either, which keeps the limit firm.
  const bool up = future.wait_for(seconds(facts, 4)) == std::future_status::ready && future.get();
  return Value{{"up", up}, {"url", cfg.graph_url}};
}

Value tr(const Facts& facts) {
  // The names a terminal finds this tool under.
  Value names = Value::array();
  // Both sides are compared in canonical form, so a link to the launcher counts as this tool,
  // while the system's own tr does not.
  const auto own = canonical_of(facts.launcher);
  for (const char* name : {"tr", "tallowreach"}) {
    if (auto found = tr_core::platform::find_program(name, facts.path)) {
      const auto a = canonical_of(*found);
      if (a && own && *a == *own) names.push_back(name);
    }
  }
  return Value{{"bundled", facts.launcher.is_absolute()},
               {"launcher", utf8_path(facts.launcher)},
               {"names", names},
               {"on_path", !names.empty()}};
}

// The probes run one after another, so their limits add up: 10 for claude, 20 for kiro, 40 for
// four browsers, 8 for docker and 4 for the memory graph, 82 scaled seconds at worst. Call it
// where such a wait is acceptable.
Value status(const Facts& facts, const std::optional<std::string>& claude_path) {
  Value out = Value::object();
  // The key says macos, but the value describes the Linux distribution.
  out["macos"] = system(facts);
  out["claude"] = claude(facts, claude_path);
  out["kiro"] = kiro(facts);
  out["chrome"] = chrome(facts);
  out["docker"] = docker(facts);
  out["memory_graph"] = memory_graph(facts);
  out["tr"] = tr(facts);
  return out;
}

std::vector<std::string> installer(const Facts& facts) {
  // With this prefix npm puts the executables into ~/.local/bin, which the user can write without
  // root rights. claude shows the same words joined by blanks, so the line on display matches the
  // one that install_claude runs.
  return {"npm", "install", "--global", "--prefix", (facts.user_home / ".local").string(), std::string(kClaudePackage)};
}

std::string install_claude(const Facts& facts) {
  std::vector<std::string> line = installer(facts);
  const std::string program = line.front();
  line.erase(line.begin());
  const auto run = run_for(command_of(facts, program, std::move(line)), seconds(facts, 600));
  if (!run) tr_core::fail("the installer did not finish within 10 minutes");
  const std::vector<std::string> lines = output_lines(*run);
  if (run->succeeded()) return joined(lines);
  const std::string reason = failure_reason(lines);
  // The reason comes first and the whole output after it, for example "the installer failed (1):
  // 404 Not Found" and then npm's lines. Without output, the message ends after the status.
  tr_core::fail("the installer failed ({}){}{}{}", run->status, reason.empty() ? "" : ": ", reason,
                lines.empty() ? "" : "\n" + joined(lines));
}

// Asks the user's shell and /bin/sh, each as a login shell, for the PATH their profiles set up,
// which can differ from the one this process has. A shell that fails or takes too long is left
// out, so the result may be empty. When the user's shell is /bin/sh it is asked once.
std::vector<std::string> login_shell_paths(const Facts& facts) {
  std::vector<fs::path> shells;
  if (!facts.shell.empty()) shells.push_back(facts.shell);
  if (facts.shell != "/bin/sh") shells.emplace_back("/bin/sh");
  std::vector<std::string> out;
  for (const auto& shell : shells) {
    tr_session::proc::Command c;
    c.program = shell.string();
    c.args = {"-l", "-c", "printf '%s' \"$PATH\""};
    c.env = {{"HOME", facts.user_home.string()}};
    const auto run = run_for(c, seconds(facts, 5));
    if (run && run->succeeded()) out.push_back(run->out);
  }
  return out;
}

namespace {

// The first folder after `folder` on `path` that holds another tr than the tool; none when
// `folder` is not searched or no such tr follows it.
std::optional<std::string> system_tr_after(const Facts& facts, const std::string& path, const fs::path& folder) {
  // For folder "/home/u/.local/bin" on "/home/u/.local/bin:/opt/x:/usr/bin", with a tr only in
  // /usr/bin, this returns "/usr/bin". With the folder last on the path it returns nothing, as a
  // tr there would hide no other.
  const std::vector<std::string> entries = path_entries(path);
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < entries.size() && !at; ++i)
    if (!entries[i].empty() && same_folder(entries[i], folder)) at = i;
  if (!at) return std::nullopt;  // not searched at all
  const auto own = canonical_of(facts.launcher);
  for (std::size_t i = *at + 1; i < entries.size(); ++i) {
    if (entries[i].empty() || same_folder(entries[i], folder)) continue;
    const auto system_tr = tr_core::platform::find_program("tr", entries[i]);
    // A tr that leads back to the launcher is the tool itself, so the search goes on past it.
    if (!system_tr || (own && canonical_of(*system_tr) == own)) continue;
    return entries[i];
  }
  return std::nullopt;
}

bool on_any_path(const std::vector<std::string>& paths, const fs::path& folder) {
  for (const auto& path : paths)
    for (const auto& e : path_entries(path))
      if (!e.empty() && same_folder(e, folder)) return true;
  return false;
}

}  // namespace

std::optional<std::string> shadows(const Facts& facts, const fs::path& folder) {
  std::error_code ec;
  // Made before the shells are asked, because some login profiles add ~/.local/bin to the PATH
  // only if the folder exists.
  fs::create_directories(folder, ec);
  if (ec) throw Error(fmt::format("couldn't make {}", folder.string()), {ec.message()});
  std::vector<std::string> paths = login_shell_paths(facts);
  // The app's own path is checked along with those of the shells; the first one on which the
  // folder would hide another tr gives the message.
  paths.insert(paths.begin(), facts.path);
  for (const auto& path : paths) {
    const auto system_dir = system_tr_after(facts, path, folder);
    if (!system_dir) continue;
    return fmt::format(
        "{} comes before {} on your PATH, so a tr linked there would take the place of the system's tr in "
        "every shell. Call the tool as `tallowreach tr …`",
        folder.string(), *system_dir);
  }
  return std::nullopt;
}

void link_tr(const fs::path& tool, const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(fmt::format("couldn't make {}", folder.string()), {ec.message()});
  const fs::path link = folder / name;
  // Looks at the link itself, not at its target, so a dangling link counts as existing and is
  // replaced. If it were followed, it would seem absent and create_symlink would fail.
  const auto st = fs::symlink_status(link, ec);
  if (fs::exists(st)) {
    // Only links are replaced; a real file or folder under this name is left alone and reported.
    if (!fs::is_symlink(st)) tr_core::fail("{} already exists and is not a link; remove it first", link.string());
    fs::remove(link, ec);
    if (ec) throw Error(fmt::format("couldn't remove {}", link.string()), {ec.message()});
  }
  fs::create_symlink(tool, link, ec);
  if (ec) throw Error(fmt::format("couldn't link {}", link.string()), {ec.message()});
}

Value link_command(const Facts& facts) {
  // A bare "tr" as link target would be resolved against the link's own folder, not against the
  // app.
  if (!facts.launcher.is_absolute()) tr_core::fail("this build has no tr launcher inside the app");
  const fs::path folder = facts.user_home / ".local/bin";
  // Called by this name the executable is the desktop, and `tallowreach tr …` the command line.
  link_tr(facts.launcher, folder, "tallowreach");
  // Asked after linking, once the folder exists. One path that holds it, from a shell or from the
  // app, is enough for dir_on_path.
  std::vector<std::string> paths = login_shell_paths(facts);
  paths.push_back(facts.path);
  return Value{{"dir_on_path", on_any_path(paths, folder)}, {"link", utf8_path(folder / "tallowreach")}};
}

// True when ~/.local/bin/eg links to a file "eg" in some folder "bin" that now holds a tr as well,
// and ~/.local/bin has no tr yet. With eg pointing to /opt/x/bin/eg, the file /opt/x/bin/tr must
// exist.
bool former_link_waits(const fs::path& user_home) {
  const fs::path local_bin = user_home / ".local/bin";
  std::error_code ec;
  const fs::path target = fs::read_symlink(local_bin / "eg", ec);
  if (ec) return false;
  const fs::path target_dir = target.parent_path();
  if (target.filename() != "eg" || target_dir.filename() != "bin") return false;
  if (!fs::exists(target_dir / "tr", ec)) return false;
  // Checked without following links, so even a dangling tr link counts as taken and is left as it
  // is.
  return !fs::exists(fs::symlink_status(local_bin / "tr", ec));
}

void replace_former_link(const Facts& facts) {
  if (!facts.launcher.is_absolute() || !former_link_waits(facts.user_home)) return;
  const fs::path local_bin = facts.user_home / ".local/bin";
  try {
    // The refusal is thrown only to reach the handler below, which prints it with the other
    // failures; the caller sees no error. The eg link stays in place either way.
    if (auto why = shadows(facts, local_bin)) tr_core::fail("{}", *why);
    link_tr(facts.launcher, local_bin);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("couldn't link tr next to {}: {}\n", local_bin.string(), Error::from(e).chain()).c_str(),
               stderr);
  }
}

void install_testing_skills(const tr_core::Home& home) {
  bool wanted = true;
  try {
    wanted = tr_memory::config::Config::load(home).features.on(tr_memory::features::Feature::web_tests);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): settings that do not read leave them wanted
  }
  if (!wanted) return;
  fs::path user_home;
  try {
    user_home = tr_core::bundled_skills::home(home.user);
  } catch (const std::exception&) {
    return;  // no home folder to install under
  }
  // Each error is printed on its own line and none is passed on, so a failed install does not stop
  // the caller.
  for (const Error& e : tr_core::bundled_skills::install_for_agents(user_home, false).errors)
    std::fputs(fmt::format("couldn't install the testing skills: {}\n", e.chain()).c_str(), stderr);
}

}  // namespace tr_desktop_lib::setup
