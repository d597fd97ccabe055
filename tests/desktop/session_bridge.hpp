#pragma once
// The running desktop driven through its test bridge: the `session` host command, the
// bridge's event stream, and a user's home with a login profile and a stand-in `claude`.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace tr_desktop_test {

using Json = tr_core::json::Value;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "session-token-0123456789";
// One event of the bridge's stream.
struct Event {
  std::string name;
  std::string data;  // the payload as sent
  Json value;
  std::chrono::system_clock::time_point at;  // when the stream delivered it
};

// Reads the bridge's event stream on a thread of its own from construction on.
class EventStream {
 public:
  explicit EventStream(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(300, 0);
    reader_ = std::thread([this] {
      std::string buffer;
      client_.Get("/events?token=" + std::string(kToken), [&](const char* data, size_t len) {
        buffer.append(data, len);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
          std::string record = buffer.substr(0, end);
          Event e;
          for (std::size_t start = 0; start < record.size();) {
            std::size_t nl = record.find('\n', start);
            if (nl == std::string::npos) nl = record.size();
            std::string line = record.substr(start, nl - start);
            if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
            start = nl + 1;
          }
          e.value = tr_core::json::try_parse(e.data).value_or(Json());
          e.at = std::chrono::system_clock::now();
          std::lock_guard<std::mutex> g(m_);
          events_.push_back(std::move(e));
        }
        return true;
      });
    });
  }
  ~EventStream() {
    client_.stop();
    reader_.join();
  }

  // The "session" events so far, in arrival order.
  std::vector<Json> sessions() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == "session") out.push_back(e.value);
    return out;
  }
  std::vector<std::string> session_texts() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == "session") out.push_back(e.data);
    return out;
  }
  // The payloads of the events of that name so far, in arrival order.
  std::vector<Json> named(const std::string& name) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.value);
    return out;
  }
  bool any() {
    std::lock_guard<std::mutex> g(m_);
    return !events_.empty();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return events_.size();
  }
  // The events from the n-th on (0: the first), as they came.
  std::vector<Event> since(std::size_t n) {
    std::lock_guard<std::mutex> g(m_);
    return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(n, events_.size())), events_.end()};
  }
  // Waits until the condition holds over the session events.
  bool wait(const std::function<bool(const std::vector<Json>&)>& ok, std::chrono::seconds limit = 30s) {
    return eventually([&] { return ok(sessions()); }, limit);
  }

 private:
  httplib::Client client_;
  std::thread reader_;
  std::mutex m_;
  std::vector<Event> events_;
};

// The terminal output of one tab, decoded from its pty events.
inline std::string pty_text(const std::vector<Json>& events, const std::string& id) {
  std::string out;
  for (const auto& e : events)
    if (e.value("type", "") == "pty" && e.value("id", "") == id)
      out += tr_test::base64_decode(e["data"].get<std::string>());
  return out;
}

// Each pty event of the tab starts where the one before it ended, from the last reset on.
inline bool offsets_follow(const std::vector<Json>& events, const std::string& id) {
  std::uint64_t next = 0;
  bool any = false;
  for (const auto& e : events) {
    if (e.value("id", "") != id) continue;
    if (e["type"] == "pty_reset") next = 0;
    if (e["type"] != "pty") continue;
    any = true;
    if (e["offset"].get<std::uint64_t>() != next) return false;
    next += tr_test::base64_decode(e["data"].get<std::string>()).size();
  }
  return any;
}

// The position of the first event of the tab with that type (and status), or npos.
inline std::size_t position(const std::vector<Json>& events, const std::string& id, const std::string& type,
                            const std::string& status = "") {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].value("id", "") == id && events[i]["type"] == type &&
        (status.empty() || events[i].value("status", "") == status))
      return i;
  return std::string::npos;
}

inline std::size_t count_type(const std::vector<Json>& events, const std::string& type) {
  std::size_t n = 0;
  for (const auto& e : events) n += e["type"] == type;
  return n;
}

// A user's home with a login profile, a stand-in `claude` on the profile's PATH,
// and a project folder.
struct UserSetup {
  tr_test::TempDir dir;
  fs::path home = dir / "home";  // the desktop's data folder
  fs::path user = dir / "user";  // HOME
  fs::path bin = dir / "bin";
  fs::path work = user / "work";
  fs::path runs = dir / "claude-runs";

  UserSetup() {
    fs::create_directories(work);
    fs::create_directories(bin);
    fs::create_directories(home);
    // The stand-in is found only through the login shell's PATH.
    tr_test::write_file(user / ".profile",
                        "PATH=\"" + bin.string() + ":$PATH\"\nexport PATH\nPS1='tsh$ '\nexport PS1\n");
    fs::path claude = bin / "claude";
    tr_test::write_file(claude,
                        "#!/bin/sh\n"
                        "# Answers the version check as Claude Code does; records how it was started\n"
                        "# otherwise, keeps a transcript and answers each line.\n"
                        "[ \"$*\" = --version ] && { echo '2.1.328 (Claude Code)'; exit 0; }\n"
                        "runs='" +
                            runs.string() +
                            "'\n"
                            "mkdir -p \"$runs\"\n"
                            "n=$(ls \"$runs\" | wc -l)\n"
                            "{ printf 'cwd=%s\\n' \"$(pwd)\"\n"
                            "  printf 'permission_mode=%s\\n' \"${TR_PERMISSION_MODE-unset}\"\n"
                            "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > \"$runs/.run\"\n"
                            "mv \"$runs/.run\" \"$runs/run-$n\"\n"
                            "id=; prev=\n"
                            "for a in \"$@\"; do case \"$prev\" in --session-id|--resume) id=$a;; esac; prev=$a; done\n"
                            "mkdir -p \"$HOME/.claude/projects/-work\"\n"
                            "printf '%s\\n' '{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"fix "
                            "the build\"}}' >> \"$HOME/.claude/projects/-work/$id.jsonl\"\n"
                            "printf 'fake claude %s ready\\n' \"$id\"\n"
                            "while IFS= read -r line; do printf 'claude heard: %s\\n' \"$line\"; done\n");
    fs::permissions(claude, fs::perms::owner_all);
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more.merge(std::map<std::string, std::string>{{"HOME", user.string()},
                                                  {"SHELL", "/bin/sh"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TR_TEST_BRIDGE", "0"},
                                                  {"TR_TEST_BRIDGE_TOKEN", kToken}});
    return more;
  }

  // The recorded runs of the stand-in, oldest first: their lines.
  std::vector<std::vector<std::string>> claude_runs() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 0; fs::exists(runs / ("run-" + std::to_string(n))); ++n) {
      std::vector<std::string> lines;
      std::string text = tr_test::read_file(runs / ("run-" + std::to_string(n)));
      for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
      out.push_back(lines);
    }
    return out;
  }
};

// The running desktop, its bridge and its event stream.
class Tabs {
 public:
  Tabs(const fs::path& home, const std::map<std::string, std::string>& env)
      : app(home, {"--background"}, env), live_(home / "live.sock") {
    connect(0);
  }

  // Follows the desktop to the bridge it reported n-th (0: the first) and
  // opens its event stream, open once the first event arrives. Throws when
  // either does not come, so that the test ends there.
  void connect(int n) {
    stream_.reset();
    port_ = tr_desktop_test::wait_bridge_port(app, n);
    if (port_ == 0)
      throw std::runtime_error(std::string("the desktop reported no test bridge in time (") +
                               (app.running() ? "still running" : "ended") + "); it wrote: " + app.err() +
                               "\nits threads:\n" + app.threads());
    stream_ = std::make_unique<EventStream>(port_);
    if (!eventually([&] {
          tr_desktop_test::socket_send(live_, "{\"type\":\"run_start\",\"run_id\":\"probe\",\"steps\":[]}\n");
          return stream_->any();
        }))
      throw std::runtime_error("the desktop's event stream brought no event; it wrote: " + app.err());
  }

  Json invoke(const std::string& command, const Json& body) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto res = c.Post("/invoke/" + command, {{"x-tr-token", kToken}}, tr_core::json::write(body), "application/json");
    if (!res) return Json{{"ok", false}, {"error", "no answer"}};
    return tr_core::json::parse(res->body);
  }
  // The session command's reply; a failure fails the test and gives null.
  Json session(const std::string& name, const Json& args) const {
    Json reply = invoke("session", Json{{"name", name}, {"args", args}});
    EXPECT_EQ(reply["ok"], true) << name << " " << reply.dump();
    return reply.value("value", Json());
  }
  EventStream& events() { return *stream_; }

  Desktop app;

 private:
  fs::path live_;
  int port_ = 0;
  std::unique_ptr<EventStream> stream_;
};

inline std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list["sessions"]) out.push_back(s["id"]);
  return out;
}

inline std::string status_of(const Json& list, const std::string& id) {
  for (const auto& s : list["sessions"])
    if (s["id"] == id) return s["status"];
  return "";
}

}  // namespace tr_desktop_test
