#pragma once
// A session manager of a test's own: its own HOME, data folder, login shell and PATH with
// fake programs, and the events it sends, waited on with a deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/home.hpp"
#include "tr_session/manager/events.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"
#include "tr_test.hpp"

namespace session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 20s;

inline std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned int acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

using tr_test::message_of;

// A manager over the data folder `data` for the user whose folders are `user`, with the login
// shell of the test's environment, as the entry opens it.
inline tr_session::Manager open_manager(const fs::path& data, const tr_core::UserFolders& user,
                                        tr_session::EventSink sink) {
  const tr_core::Home home = tr_test::in_process_environment(tr_core::Home::at(data, user));
  return tr_session::Manager::open(
      home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home), std::move(sink));
}
// The same for the user's folders of the test's environment.
inline tr_session::Manager open_manager(const fs::path& data, tr_session::EventSink sink) {
  return open_manager(data, tr_test::home_at(data).user, std::move(sink));
}

inline void write_script(const fs::path& p, const std::string& body) {
  tr_test::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Every event the manager sent, in order.
// The log is shared with the sink, so a thread of a stopped run that still reports finds it.
class EventLog {
 public:
  void add(const tr_session::SessionEvent& e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  std::vector<tr_session::SessionEvent> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits until pred holds over the events; false at the deadline.
  bool wait(const std::function<bool(const std::vector<tr_session::SessionEvent>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return pred(events_); });
  }
  // The output of the tab's current run: pty data after its last pty_reset, from event `from` on.
  static std::string output(const std::vector<tr_session::SessionEvent>& events, const std::string& id,
                            std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (auto* r = std::get_if<tr_session::event::PtyReset>(&events[i]); r && r->id == id) out.clear();
      if (auto* p = std::get_if<tr_session::event::Pty>(&events[i]); p && p->id == id) out += decode_base64(p->data);
    }
    return out;
  }
  bool wait_output(const std::string& id, const std::string& text) {
    return wait([&](const auto& ev) { return output(ev, id).find(text) != std::string::npos; });
  }
  bool wait_status(const std::string& id, tr_session::Status status) {
    return wait([&](const auto& ev) {
      for (auto it = ev.rbegin(); it != ev.rend(); ++it)
        if (auto* s = std::get_if<tr_session::event::StatusChange>(&*it); s && s->id == id) return s->status == status;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tr_session::SessionEvent> events_;
};

// HOME, SHELL, PATH and Claude's folder of the test's own. The fake login shell runs
// `-c` commands with /bin/sh and otherwise reads lines and runs them, printing a prompt.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : home_env_("HOME", (dir_ / "home").string()),
        shell_env_("SHELL", (dir_ / "bin" / "fake-shell").string()),
        path_env_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        claude_env_("CLAUDE_CONFIG_DIR", (dir_ / "home" / ".claude").string()),
        effort_env_("CLAUDE_CODE_EFFORT_LEVEL", std::nullopt),
        record_env_("TR_TEST_RECORD", (dir_ / "records").string()) {
    fs::create_directories(home());
    fs::create_directories(work());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "records");
    write_fake_shell(false);
  }

  // With `job_control` the shell runs each line as a job of its own in the terminal's
  // foreground, like an interactive shell.
  void write_fake_shell(bool job_control) {
    write_script(dir_ / "bin" / "fake-shell", std::string("while [ $# -gt 0 ]; do\n"
                                                          "  case \"$1\" in\n"
                                                          "    -c) exec /bin/sh -c \"$2\" ;;\n"
                                                          "    *) shift ;;\n"
                                                          "  esac\n"
                                                          "done\n") +
                                                  (job_control ? "set -m\n" : "") +
                                                  "echo \"shell-ready pid=$$\"\n"
                                                  "while printf '$ ' && IFS= read -r line; do eval \"$line\"; done\n");
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path work() const { return dir_ / "home" / "work"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path records() const { return dir_ / "records"; }
  fs::path bin() const { return dir_ / "bin"; }

  // The user's folders of the test's environment, as the entry makes them.
  static tr_core::UserFolders user() { return tr_core::UserFolders::from(tr_core::Environment::from_process()); }

  // The manager over data() with the user's folders and login shell of the test's environment.
  tr_session::Manager& open() { return open_as(user()); }
  // The same for a user whose folders are `folders`.
  tr_session::Manager& open_as(const tr_core::UserFolders& folders) {
    auto log = log_;
    manager_ = std::make_unique<tr_session::Manager>(
        open_manager(data(), folders, [log](const tr_session::SessionEvent& e) { log->add(e); }));
    return *manager_;
  }

  // Opens the manager over its saved state with these settings put in: how settings saved
  // before their check (a Claude program since removed, say) read back.
  tr_session::Manager& open_saved(const tr_session::Settings& settings) {
    fs::create_directories(data());
    const fs::path file = data() / "sessions.json";
    nlohmann::json state =
        fs::exists(file) ? nlohmann::json::parse(tr_test::read_file(file)) : nlohmann::json::object();
    state["settings"] = tr_session::to_json(settings);
    tr_test::write_file(file, state.dump());
    return open();
  }

  ~ManagerTest() override { stop(); }

  // Shuts the manager down and waits for its naming and learner threads, which start their
  // children with the environment the guards restore. A fixture with guards of its own calls it first.
  void stop() {
    if (manager_) manager_->shutdown();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while ((tr_session::naming_threads() > 0 || tr_session::learner_threads() > 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  tr_test::TempDir dir_;
  tr_test::EnvGuard home_env_;
  tr_test::EnvGuard shell_env_;
  tr_test::EnvGuard path_env_;
  tr_test::EnvGuard claude_env_;
  tr_test::EnvGuard effort_env_;
  tr_test::EnvGuard record_env_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::unique_ptr<tr_session::Manager> manager_;
};

}  // namespace session_test
