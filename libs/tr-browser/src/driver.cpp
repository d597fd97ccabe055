// Finding, fetching, starting and ending chromedriver.
#include "tr_browser/driver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tr_core/base/env.hpp"
#include "tr_core/base/http.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_core/home.hpp"

namespace tr_browser::driver {

namespace {

constexpr std::size_t kMaxArchive = 200u << 20;
constexpr std::chrono::seconds kReadyLimit{15};
constexpr std::chrono::seconds kReleaseGrace{3};
// What a stop signal leaves a driver before it is killed, so that the process ends within a few seconds.
constexpr std::chrono::milliseconds kStopGrace{1500};
constexpr std::string_view kOfflineHint =
    "install one (Debian: apt-get install chromium-driver) or set test.webdriver_url to a running WebDriver server";

tr_core::http::Options driver_http_options() {
  tr_core::http::Options o;
  o.compressed = false;
  return o;
}

// The environment entries of a started driver and of everything it starts: the home, and the run (the starting
// process, its start time and a count), so that leftovers of a run whose process has gone can be told apart.
constexpr std::string_view kHomeVar = "TALLOWREACH_DRIVER_HOME=";
constexpr std::string_view kRunVar = "TALLOWREACH_DRIVER_RUN=";

// A process's start time in clock ticks since boot, from /proc; none when it is not running.
std::optional<std::string> started_at(const std::string& pid);

std::string trim_index(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Runs a program and collects its standard output; standard error is discarded. None when it cannot run or fails.
std::optional<std::string> run_output(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto run = tr_core::platform::run_for_output(program.string(), args, std::size_t{1} << 20);
  if (!run || !run->succeeded()) return std::nullopt;
  return std::move(run->out);
}

std::uint16_t free_port() {
  tr_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) tr_core::fail("finding a free port: {}", tr_core::os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    tr_core::fail("finding a free port: {}", tr_core::os_error(errno));
  }
  return ntohs(addr.sin_port);
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "an unknown status";
}

// The name of a driver's TMPDIR begins so.
constexpr std::string_view kTmpPrefix = "tallowreach-driver.";

// An owner-only folder of its own under the temporary folder, for a driver's TMPDIR.
std::filesystem::path private_tmp() {
  std::string pattern = (std::filesystem::temp_directory_path() / fmt::format("{}XXXXXX", kTmpPrefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw tr_core::Error(tr_core::os_error(errno)).context("making the driver's temporary folder");
  return pattern;
}

void remove_tmp(const std::filesystem::path& tmp) noexcept {
  if (tmp.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

// A driver's TMPDIR as an ended run left it: removed only when it is a folder private_tmp makes, not a link.
void remove_left_tmp(const std::string& value) noexcept {
  std::error_code ec;
  const std::filesystem::path tmp(value);
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec || tmp.parent_path() != base || !tmp.filename().string().starts_with(kTmpPrefix)) return;
  if (std::filesystem::symlink_status(tmp, ec).type() != std::filesystem::file_type::directory) return;
  remove_tmp(tmp);
}

pid_t launch(const std::filesystem::path& exe, std::uint16_t port, const std::string& mark, const std::string& run,
             const std::filesystem::path& tmp) {
  std::vector<std::string> env_text;
  for (char* const* e = tr_core::env_block(); *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(kHomeVar) && !entry.starts_with(kRunVar) && !entry.starts_with("TMPDIR=")) {
      env_text.emplace_back(entry);
    }
  }
  env_text.push_back(mark);
  env_text.push_back(run);
  // Chromedriver's profile and Chrome's singleton folder go here, so that ending the driver removes them even when
  // the browser was killed before it could.
  env_text.push_back("TMPDIR=" + tmp.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = exe.string();
  std::string port_arg = fmt::format("--port={}", port);
  char* argv[] = {program.data(), port_arg.data(), nullptr};
  int err = 0;
  const auto pid = tr_core::platform::spawn_in_own_group(program.c_str(), argv, envp.data(), true, err);
  if (!pid) throw tr_core::Error(tr_core::os_error(err)).context(fmt::format("starting {}", program));
  return *pid;
}

tr_core::http::Response fetch(const tr_core::http::Client& client, const std::string& url, std::size_t cap) {
  std::string body;
  bool too_large = false;
  tr_core::http::Receiver receiver;
  receiver.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > cap) {
      too_large = true;
      throw tr_core::Error(fmt::format("the answer of {} is larger than {} MB", url, cap >> 20));
    }
    body.append(chunk);
  };
  tr_core::http::Request request;
  request.receiver = &receiver;
  tr_core::http::Response response = client.send(url, request);
  if (!response.success()) tr_core::fail("{} answered HTTP {}", url, tr_core::http::status_text(response.status));
  response.body = std::move(body);
  return response;
}

// The archive address for the version, from the two index documents.
std::string find_archive(const tr_core::http::Client& client, const std::string& index, const std::string& version,
                         std::string_view plat) {
  auto document = [&](std::string_view name) {
    tr_core::http::Response r = fetch(client, index + "/" + std::string(name), 64u << 20);
    return tr_core::json::parse(r.body);
  };
  tr_core::json::Value good = document("known-good-versions-with-downloads.json");
  if (good.is_object() && good.contains("versions") && good["versions"].is_array()) {
    for (const auto& entry : good["versions"]) {
      if (entry.is_object() && entry.contains("version") && entry["version"].is_string() &&
          entry["version"].get<std::string>() == version) {
        if (auto url = download_url(entry, plat)) return *url;
        break;
      }
    }
  }
  const std::size_t dot = version.rfind('.');
  const std::string build = dot == std::string::npos ? version : version.substr(0, dot);
  tr_core::json::Value builds = document("latest-patch-versions-per-build-with-downloads.json");
  if (builds.is_object() && builds.contains("builds") && builds["builds"].is_object() &&
      builds["builds"].contains(build)) {
    if (auto url = download_url(builds["builds"][build], plat)) return *url;
  }
  tr_core::fail("no chromedriver published for Chrome {}", version);
}

void unpack(const std::string& archive_body, const std::filesystem::path& version_dir, std::string_view plat) {
  namespace fs = std::filesystem;
  fs::create_directories(version_dir.parent_path());
  std::string pattern = (version_dir.parent_path() / (version_dir.filename().string() + ".part-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    tr_core::fail("creating a folder beside {}: {}", version_dir.string(), tr_core::os_error(errno));
  const fs::path tmp = pattern;
  try {
    const fs::path zip = tmp / "chromedriver.zip";
    {
      std::ofstream out(zip, std::ios::binary);
      out.write(archive_body.data(), static_cast<std::streamsize>(archive_body.size()));
      if (!out.flush()) tr_core::fail("writing {}", zip.string());
    }
    const std::optional<std::filesystem::path> unzip = tr_core::platform::find_program("unzip", "/usr/bin:/bin");
    if (!unzip) throw tr_core::Error("unzip is not installed").context("unpacking chromedriver");
    if (!run_output(*unzip, {"-o", "-q", zip.string(), "-d", tmp.string()}))
      tr_core::fail("unzipping chromedriver failed");
    fs::remove(zip);
    const fs::path exe = tmp / fmt::format("chromedriver-{}", plat) / "chromedriver";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(exe, ec))) {
      tr_core::fail("the chromedriver archive holds no chromedriver-{}/chromedriver", plat);
    }
    fs::permissions(exe, fs::perms(0755));
    fs::remove_all(version_dir, ec);
    fs::rename(tmp, version_dir);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    throw;
  }
}

std::filesystem::path fetch_driver(const tr_core::config::TestConfig& test, const std::string& version,
                                   const std::filesystem::path& version_dir) {
  const std::string_view plat = platform();
  std::fprintf(stderr, "Downloading chromedriver %s for %.*s\u2026\n", version.c_str(), static_cast<int>(plat.size()),
               plat.data());
  const std::string index = trim_index(test.driver_index_url);
  tr_core::http::Client client(
      tr_core::http::Timeouts{std::chrono::milliseconds(0), std::chrono::seconds(300), std::chrono::seconds(0)},
      driver_http_options());
  std::string archive;
  std::string url;
  try {
    url = find_archive(client, index, version, plat);
    archive = fetch(client, url, kMaxArchive).body;
  } catch (const tr_core::json::ReadError&) {
    throw;
  } catch (const std::exception& e) {
    tr_core::Error err = tr_core::Error::from(e);
    if (err.message().starts_with("no chromedriver published")) throw;
    std::vector<std::string> causes{err.message()};
    causes.insert(causes.end(), err.causes().begin(), err.causes().end());
    causes.emplace_back(kOfflineHint);
    throw tr_core::Error(fmt::format("cannot download chromedriver {} for {} from {}", version, plat, index),
                         std::move(causes));
  }
  unpack(archive, version_dir, plat);
  return version_dir / fmt::format("chromedriver-{}", plat) / "chromedriver";
}

bool alive(pid_t pid, int& status) {
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == 0;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n')) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::string> read_proc(const std::filesystem::path& file) {
  try {
    return tr_core::platform::read_whole(file, tr_core::platform::FinalLink::follow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value of an environment entry of the process, from /proc.
std::optional<std::string> env_value(std::uint32_t pid, std::string_view var) {
  auto env = read_proc(fmt::format("/proc/{}/environ", pid));
  if (!env) return std::nullopt;
  std::string_view rest(*env);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(var)) return std::string(entry.substr(var.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool carries(std::uint32_t pid, const std::string& mark) {
  const std::string_view var = std::string_view(mark).substr(0, mark.find('=') + 1);
  auto value = env_value(pid, var);
  return value && mark.size() == var.size() + value->size() && mark.ends_with(*value);
}

// Whether the run that started the process has ended: the starting process is gone (or its id was taken again).
bool run_gone(std::uint32_t pid) {
  auto run = env_value(pid, kRunVar);
  if (!run) return true;
  const std::size_t colon = run->find(':');
  const std::size_t second = run->find(':', colon + 1);
  if (colon == std::string::npos || second == std::string::npos) return true;
  return started_at(run->substr(0, colon)) != run->substr(colon + 1, second - colon - 1);
}

// This run's mark for the next driver the process starts.
std::string next_run_mark() {
  static std::atomic<unsigned> count{0};
  const std::string self = std::to_string(::getpid());
  return fmt::format("{}{}:{}:{}", kRunVar, self, started_at(self).value_or("0"), ++count);
}

// Ends every process of this user that carries the mark and waits up to a second for them to finish.
void end_marked(const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    bool any = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
      const auto pid = static_cast<std::uint32_t>(std::stoul(name));
      if (!carries(pid, mark)) continue;
      auto stat_text = read_proc(entry.path() / "stat");
      const std::size_t paren = stat_text ? stat_text->rfind(')') : std::string::npos;
      if (paren == std::string::npos || paren + 2 >= stat_text->size() || (*stat_text)[paren + 2] == 'Z') continue;
      any = true;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (!any || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether a process of the group is still running; a finished one that waits to be reaped does not count.
bool group_running(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat_text = read_proc(entry.path() / "stat");
    if (!stat_text) continue;
    const std::size_t paren = stat_text->rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state, parent, process group.
    const std::vector<std::string> fields = words(std::string_view(*stat_text).substr(paren + 1));
    if (fields.size() >= 3 && fields[0] != "Z" && fields[0] != "X" && fields[2] == std::to_string(group)) return true;
  }
  return false;
}

std::optional<std::string> started_at(const std::string& pid) {
  auto stat_text = read_proc(fmt::format("/proc/{}/stat", pid));
  if (!stat_text) return std::nullopt;
  const std::size_t paren = stat_text->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // The start time is the 22nd field, the 20th after the name.
  const std::vector<std::string> fields = words(std::string_view(*stat_text).substr(paren + 1));
  if (fields.size() < 20) return std::nullopt;
  return fields[19];
}

// Ends a driver's process group: SIGTERM, up to `grace`, then SIGKILL; reaps the driver and ends the processes that
// left the group but carry the run's mark.
void end_group(pid_t group, const std::string& run, std::chrono::steady_clock::duration grace) noexcept {
  ::kill(-group, SIGTERM);
  bool reaped = false;
  auto settle = [&](std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (!reaped && ::waitpid(group, &status, WNOHANG) == group) reaped = true;
      if (reaped && !group_running(group)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (!settle(grace)) {
    ::kill(-group, SIGKILL);
    if (!reaped) {
      int status = 0;
      while (::waitpid(group, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    settle(std::chrono::seconds(1));
  }
  // Chrome's crash handlers leave the group; they carry this run's mark.
  end_marked(run);
}

// The drivers this process started and has not released: what a stop signal ends.
struct Started {
  pid_t group;
  std::string run;
  std::filesystem::path tmp;
};
std::mutex& started_lock() {
  static std::mutex mu;
  return mu;
}
std::vector<Started>& started() {
  static std::vector<Started> list;
  return list;
}

// One process of this user, from /proc.
struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::string command;
};

// This user's processes that have not finished.
std::vector<Proc> user_processes() {
  std::vector<Proc> out;
  const uid_t me = ::geteuid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    auto stat_text = read_proc(entry.path() / "stat");
    const std::size_t paren = stat_text ? stat_text->rfind(')') : std::string::npos;
    if (paren == std::string::npos) continue;
    // After the name: state, parent, process group.
    const std::vector<std::string> fields = words(std::string_view(*stat_text).substr(paren + 1));
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") continue;
    Proc p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.parent = static_cast<pid_t>(std::stol(fields[1]));
    p.group = static_cast<pid_t>(std::stol(fields[2]));
    if (auto cmdline = read_proc(entry.path() / "cmdline")) {
      if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
      for (char& c : *cmdline) {
        if (c == '\0') c = ' ';
      }
      p.command = std::move(*cmdline);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

Place Place::resolve(const std::filesystem::path& home, const tr_core::Environment& env) {
  Place p;
  p.home = home;
  if (const auto d = env.drivers) {
    p.drivers = !d->empty() ? std::filesystem::path(*d) : std::filesystem::path(".");
  } else {
    p.drivers = tr_core::home_file(home, tr_core::Location::drivers);
  }
  if (const auto path = env.path) p.search_path = *path;
  return p;
}

std::string marker(const std::filesystem::path& home) {
  // One text for each folder, however it is spelled: relative, through a link or with a final "/".
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(home, ec);
  if (ec) abs = home;
  std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
  std::string text = (ec ? abs : real).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::string(kHomeVar) + text;
}

std::string_view platform() { return "linux64"; }

std::optional<std::string> download_url(const tr_core::json::Value& entry, std::string_view plat) {
  if (!entry.is_object() || !entry.contains("downloads")) return std::nullopt;
  const tr_core::json::Value& downloads = entry["downloads"];
  if (!downloads.is_object() || !downloads.contains("chromedriver") || !downloads["chromedriver"].is_array()) {
    return std::nullopt;
  }
  for (const auto& item : downloads["chromedriver"]) {
    if (item.is_object() && item.contains("platform") && item["platform"].is_string() &&
        item["platform"].get<std::string>() == plat) {
      if (item.contains("url") && item["url"].is_string()) return item["url"].get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> which(std::string_view name, const std::optional<std::string>& search_path) {
  if (!search_path) return std::nullopt;
  return tr_core::platform::find_program(name, *search_path);
}

std::string chrome_version(const std::optional<std::string>& search_path) {
  for (std::string_view name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
    auto program = which(name, search_path);
    if (!program) continue;
    auto out = run_output(*program, {"--version"});
    if (!out) break;
    for (const std::string& w : words(*out)) {
      if (w[0] >= '0' && w[0] <= '9') return w;
    }
    break;
  }
  tr_core::fail("Google Chrome not found; install it or set test.webdriver_url to a running WebDriver server");
}

// The browser's features that reach the network of their own.
constexpr const char* kQuietFeatures =
    "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,OptimizationHintsFetching,"
    "OptimizationGuideModelDownloading,MediaRouter,Translate,AutofillServerCommunication";

tr_core::json::Value capabilities(const tr_core::config::TestConfig& test, std::string_view browser, bool headed,
                                  bool mobile) {
  if (test.capabilities) {
    if (auto v = tr_core::json::try_parse(*test.capabilities)) return *v;
  }
  tr_core::json::Value args = tr_core::json::Value::array();
  args.push_back(mobile ? "--window-size=390,844" : "--window-size=1280,900");
  args.push_back("--disable-search-engine-choice-screen");
  // Nothing of the browser's own reaches the network: no first-run pages, sync, metrics, pings, safe-browsing
  // downloads, network time or hints. Component updates, including the ones it asks for at once whatever
  // --disable-component-update says, go to a port of this computer that it refuses to connect to.
  for (const char* quiet :
       {"--no-first-run", "--no-default-browser-check", "--disable-default-apps", "--disable-sync",
        "--disable-background-networking", "--disable-component-update", "--disable-domain-reliability",
        "--disable-client-side-phishing-detection", "--metrics-recording-only", "--no-pings",
        "--component-updater=url-source=http://127.0.0.1:9/", kQuietFeatures})
    args.push_back(quiet);
  if (!headed) args.push_back("--headless=new");
  // Chrome refuses to start as root inside its sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  tr_core::json::Value chrome = {{"args", args}};
  if (mobile) {
    chrome["mobileEmulation"] = {
        {"deviceMetrics", {{"width", 390}, {"height", 844}, {"pixelRatio", 2.0}, {"touch", true}, {"mobile", true}}},
        {"userAgent",
         "Mozilla/5.0 (Linux; Android 15; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/132.0.0.0 Mobile "
         "Safari/537.36"}};
  }
  return tr_core::json::Value{{"browserName", browser},
                              {"goog:chromeOptions", chrome},
                              {"goog:loggingPrefs", {{"browser", "ALL"}}},
                              {"unhandledPromptBehavior", "dismiss and notify"}};
}

std::vector<Orphan> orphans() {
  std::vector<Orphan> out;
  for (Proc& p : user_processes()) {
    if (p.parent == 1 && !p.command.empty()) out.push_back({static_cast<std::uint32_t>(p.pid), std::move(p.command)});
  }
  return out;
}

void kill_orphans(const std::filesystem::path& home) {
  const std::string mark = marker(home);
  // The shared browser's Chrome is started with its profile folder; its environment may not show the mark.
  std::vector<std::string> profiles{
      fmt::format("--user-data-dir={}", tr_core::home_file(home, tr_core::Location::browser_profile).string())};
  profiles.push_back("--user-data-dir=" + mark.substr(kHomeVar.size()) + "/browser-profile");
  // A chromedriver kept in the home's drivers folder is the home's, marked or not.
  const std::vector<std::string> managed{
      (tr_core::home_file(home, tr_core::Location::drivers)).lexically_normal().string() + "/",
      mark.substr(kHomeVar.size()) + "/drivers/"};
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  const auto deadline = std::chrono::steady_clock::now() + kReleaseGrace;
  bool asked = false;
  // The private temporary folders of the runs ended here, removed once nothing of them runs.
  std::set<std::string> folders;
  for (;;) {
    const std::vector<Proc> procs = user_processes();
    std::set<pid_t> running;
    // The runs whose chromedriver is still there.
    std::set<std::string> driven;
    std::vector<std::optional<std::string>> runs(procs.size());
    std::vector<bool> marks(procs.size(), false);
    for (std::size_t i = 0; i < procs.size(); ++i) {
      const Proc& p = procs[i];
      running.insert(p.pid);
      marks[i] = carries(static_cast<std::uint32_t>(p.pid), mark);
      if (marks[i]) runs[i] = env_value(static_cast<std::uint32_t>(p.pid), kRunVar);
      const std::vector<std::string> w = words(p.command);
      if (runs[i] && !w.empty() && std::filesystem::path(w[0]).filename() == "chromedriver") driven.insert(*runs[i]);
    }
    std::vector<const Proc*> left;
    for (std::size_t i = 0; i < procs.size(); ++i) {
      const Proc& p = procs[i];
      if (p.pid == self) continue;
      const std::vector<std::string> w = words(p.command);
      const bool profiled = std::any_of(w.begin(), w.end(), [&](const std::string& word) {
        return std::find(profiles.begin(), profiles.end(), word) != profiles.end();
      });
      const bool own_driver = !w.empty() && std::filesystem::path(w[0]).filename() == "chromedriver" &&
                              std::any_of(managed.begin(), managed.end(),
                                          [&](const std::string& folder) { return w[0].starts_with(folder); });
      if (!marks[i] && !profiled && !own_driver) continue;
      bool gone = false;
      if (runs[i]) {
        // The process that started the run has gone, or the run's chromedriver has.
        gone = run_gone(static_cast<std::uint32_t>(p.pid)) || !driven.contains(*runs[i]);
      } else {
        // Without the run's mark: process 1 or nobody took it over, or the driver that led its group has gone.
        gone = p.parent == 1 || !running.contains(p.parent) || (p.group != p.pid && !running.contains(p.group));
      }
      if (gone) {
        left.push_back(&p);
        if (marks[i])
          if (auto tmp = env_value(static_cast<std::uint32_t>(p.pid), "TMPDIR=")) folders.insert(*tmp);
      }
    }
    // What the first look found is ended even when that look outlasted the grace (reading
    // other processes' /proc files waits for them on a busy machine); the grace bounds the
    // wait for them to go.
    if (left.empty()) {
      for (const std::string& tmp : folders) remove_left_tmp(tmp);
      return;
    }
    if (asked && std::chrono::steady_clock::now() >= deadline) return;
    for (const Proc* p : left) {
      const std::vector<std::string> w = words(p->command);
      const bool is_driver = !w.empty() && std::filesystem::path(w[0]).filename() == "chromedriver";
      if (is_driver && !asked) {
        for (const std::string& word : w) {
          if (word.size() >= 7 && word.starts_with("--port=")) {
            try {
              tr_core::http::Client client(tr_core::http::Timeouts{std::chrono::milliseconds(0),
                                                                   std::chrono::seconds(3), std::chrono::seconds(0)});
              client.get(fmt::format("http://127.0.0.1:{}/shutdown", word.substr(7)));
            } catch (const std::exception&) {
              // It is ended below all the same.
            }
            break;
          }
        }
      }
      // The whole group of a leader that is left over, or of one that has gone.
      if (p->group > 1 && p->group != own_group && (p->group == p->pid || !running.contains(p->group))) {
        ::kill(-p->group, SIGKILL);
      }
      ::kill(p->pid, SIGKILL);
    }
    asked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void end_started() noexcept {
  std::vector<Started> ending;
  {
    std::lock_guard hold(started_lock());
    ending.swap(started());
  }
  for (const Started& s : ending) {
    end_group(s.group, s.run, kStopGrace);
    remove_tmp(s.tmp);
  }
}

void end_started_on_stop_signal() {
  tr_core::platform::on_stop_signal([](int signal) {
    end_started();
    tr_core::platform::die_of(signal);
  });
}

Driver::Driver(Driver&& other) noexcept
    : url_(std::move(other.url_)),
      browser_(std::move(other.browser_)),
      run_(std::move(other.run_)),
      tmp_(std::exchange(other.tmp_, {})),
      child_(std::exchange(other.child_, -1)) {}

Driver& Driver::operator=(Driver&& other) noexcept {
  if (this != &other) {
    release();
    url_ = std::move(other.url_);
    browser_ = std::move(other.browser_);
    run_ = std::move(other.run_);
    tmp_ = std::exchange(other.tmp_, {});
    child_ = std::exchange(other.child_, -1);
  }
  return *this;
}

Driver::~Driver() { release(); }

std::optional<pid_t> Driver::pid() const {
  if (child_ < 0) return std::nullopt;
  return child_;
}

void Driver::forget() noexcept {
  const pid_t group = std::exchange(child_, -1);
  {
    std::lock_guard hold(started_lock());
    std::erase_if(started(), [&](const Started& s) { return s.group == group; });
  }
  remove_tmp(std::exchange(tmp_, {}));
}

void Driver::release() noexcept {
  if (child_ < 0) return;
  const pid_t group = std::exchange(child_, -1);
  {
    std::lock_guard hold(started_lock());
    std::erase_if(started(), [&](const Started& s) { return s.group == group; });
  }
  end_group(group, run_, kReleaseGrace);
  remove_tmp(std::exchange(tmp_, {}));
}

Driver Driver::start(const tr_core::config::TestConfig& test, const Place& place) {
  if (test.webdriver_url) return Driver(*test.webdriver_url, test.browser, -1);
  if (test.browser != "chrome") {
    tr_core::fail("only chrome is managed automatically; for {} set test.webdriver_url to a running driver",
                  test.browser);
  }
  kill_orphans(place.home);
  std::filesystem::path exe;
  if (auto found = which("chromedriver", place.search_path)) {
    exe = *found;
  } else {
    const std::string version = chrome_version(place.search_path);
    const std::filesystem::path version_dir = place.drivers / fmt::format("chromedriver-{}", version);
    exe = version_dir / fmt::format("chromedriver-{}", platform()) / "chromedriver";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(exe, ec)) exe = fetch_driver(test, version, version_dir);
  }
  const std::uint16_t port = free_port();
  std::string run = next_run_mark();
  std::filesystem::path tmp = private_tmp();
  pid_t child = -1;
  {
    // A stop signal that comes after the launch finds the driver in the list.
    std::lock_guard hold(started_lock());
    try {
      child = launch(exe, port, marker(place.home), run, tmp);
    } catch (...) {
      remove_tmp(tmp);
      throw;
    }
    started().push_back({child, run, tmp});
  }
  Driver d(fmt::format("http://127.0.0.1:{}", port), "chrome", child);
  d.run_ = std::move(run);
  d.tmp_ = std::move(tmp);
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  tr_core::http::Client probe(
      tr_core::http::Timeouts{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(0)});
  for (;;) {
    int status = 0;
    if (!alive(d.child_, status)) {
      d.forget();
      tr_core::fail("{} ended before it answered ({})", exe.string(), exit_text(status));
    }
    bool ready = false;
    try {
      ready = probe.get(d.url_ + "/status").success();
    } catch (const std::exception&) {
      ready = false;
    }
    if (ready) {
      // An answer counts only while our child is the one listening.
      if (alive(d.child_, status)) return d;
      d.forget();
      tr_core::fail("{} ended before it answered ({})", exe.string(), exit_text(status));
    }
    if (std::chrono::steady_clock::now() >= deadline) tr_core::fail("chromedriver did not start within 15 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tr_browser::driver
