#include "desktop.hpp"

#include <dlfcn.h>

#include <pthread.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "../shell/shell.h"
#include "bridge.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "events.hpp"
#include "instance.hpp"
#include "live.hpp"
#include "notify.hpp"
#include "os_notify.hpp"
#include "page.hpp"
#include "session_events.hpp"
#include "state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/runtime.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/telemetry.hpp"

namespace tr_desktop_lib {

namespace fs = std::filesystem;
using tr_core::json::Value;

fs::path library_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
  return {};
}

fs::path window_state_file(const fs::path& library, const std::string& identity) {
  return library / identity / ".window-state.json";
}

void move_former_identity(const fs::path& library) {
  if (library.empty()) return;
  std::error_code ec;
  fs::path old_state = window_state_file(library, kFormerIdentity);
  fs::path new_state = window_state_file(library, kIdentity);
  if (fs::is_regular_file(old_state, ec) && !fs::exists(fs::symlink_status(new_state, ec))) {
    fs::create_directories(new_state.parent_path(), ec);
    fs::copy_file(old_state, new_state, ec);
  }
  fs::path old_web = library / "WebKit" / kFormerIdentity;
  fs::path new_web = library / "WebKit" / kIdentity;
  if (fs::is_directory(old_web, ec) && !fs::exists(fs::symlink_status(new_web, ec)))
    fs::copy(old_web, new_web, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}

namespace {

// Ends the process at once: the toolkit's threads are not unwound.
[[noreturn]] void leave(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

const TrShell* load_shell(std::string& error) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = "cannot find the running executable: " + ec.message();
    return nullptr;
  }
  const fs::path candidates[] = {exe.parent_path() / "tallowreach-desktop.so",
                                 exe.parent_path().parent_path() / "lib" / "tallowreach" / "tallowreach-desktop.so"};
  std::string tried;
  for (const auto& path : candidates) {
    if (!fs::exists(path, ec)) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      error = ::dlerror();
      return nullptr;
    }
    auto entry = reinterpret_cast<TrShellEntry>(::dlsym(module, "tr_shell"));
    const TrShell* shell = entry ? entry() : nullptr;
    if (!shell || shell->abi != TR_SHELL_ABI) {
      error = fmt::format("{} is not this build's window shell", path.string());
      return nullptr;
    }
    return shell;
  }
  error = fmt::format("the window shell tallowreach-desktop.so is not beside {}", exe.string());
  return nullptr;
}

class Desktop {
 public:
  Desktop(std::vector<std::string> args, const TrShell* shell, Context context,
          std::optional<bridge::Settings> bridge_settings)
      : args_(std::move(args)),
        shell_(shell),
        context_(std::move(context)),
        bridge_settings_(std::move(bridge_settings)) {}

  void setup() {
    try {
      setup_steps();
    } catch (const std::exception& e) {
      std::cerr << "Tallowreach failed to start: " << tr_core::Error::from(e).chain() << "\n";
      leave(101);
    }
  }

  // The event loop has ended.
  void finish() {
    bridge_.reset();
    live_.reset();
    runtime_.shutdown();
  }

 private:
  bool background() const {
    for (size_t i = 1; i < args_.size(); ++i)
      if (args_[i] == "--background") return true;
    return false;
  }

  void setup_steps() {
    tr_core::Home home = tr_core::Home::resolve();

    auto attempt = take_app_lock(home.dir);
    using Status = tr_core::config::LockAttempt::Status;
    if (attempt.status == Status::other_holder) {
      if (!background()) show_running_instance(home.dir / "live.sock");
      leave(0);
    }
    if (attempt.status == Status::error) {
      std::cerr << "couldn't take the app lock: " << attempt.error << "\n";
    } else {
      lock_ = std::move(attempt.lock);
      // Only the lock holder adopts a store left under the former name.
      tr_core::config::rename_old_store(home.dir);
    }

    state_.emplace(AppState::open(home, [this](std::function<void()> work) { asio_post(std::move(work)); }));
    commands_.emplace(*state_, home, context_, runtime_);
    session_events_ = sessions::setup(
        home, notify::Outlets{[this](const notify::Event& event) { emit_text("session", event.dump()); },
                              {},  // the main window's focus is not read yet: every notice is also shown
                              os_notify::show,
                              {}});
    tr_core::telemetry::record(home, tr_core::telemetry::Event::app_opened());

    try {
      live_ = live::Listener::start(home.dir / "live.sock", [this](const Value& v) { return on_live(v); });
    } catch (const std::exception& e) {
      std::cerr << "microbrowser is off: " << tr_core::Error::from(e).chain() << "\n";
    }

    if (bridge_settings_) {
      try {
        bridge_ = bridge::Bridge::start(
            *bridge_settings_, [this](Call call, Reply reply) { commands_->invoke(std::move(call), std::move(reply)); },
            events_, page::file);
      } catch (const std::exception& e) {
        std::cerr << "Tallowreach: the test bridge is off: " << tr_core::Error::from(e).chain() << "\n";
      }
    }

    start_network();
    if (!background()) shell_->show_main();
  }

  // The peer services: each one that cannot run says so once.
  static void start_network() {
    std::cerr << "web push is off: Web Push is not part of this build yet\n"
              << "sync is off: the peer-to-peer node is not part of this build yet\n"
              << std::flush;
  }

  void asio_post(std::function<void()> work);

  std::optional<Value> on_live(const Value& message) {
    std::string type;
    if (message.is_object()) {
      if (auto it = message.find("type"); it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    if (type == "show") {
      shell_->show_main();
      return std::nullopt;
    }
    if (type == "notify") return live_notify(message);
    if (type == "remote_browser") return Value{{"ok", false}, {"error", "remote browsers aren't ready yet"}};
    if (type == "open_browser") return std::nullopt;  // the microbrowser is not part of this build yet
    Value event = message;
    if (type == "run_start") event["popped"] = false;  // no floating microbrowser window exists
    emit("microbrowser", event);
    return std::nullopt;
  }

  // The live socket's "notify": an attention notice that an agent asked for.
  Value live_notify(const Value& message) {
    if (!session_events_) return Value{{"ok", false}, {"error", "notifications aren't ready yet"}};
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = message.find(key);
      if (it == message.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    try {
      session_events_->notifier->ask(text("session").value_or(""), text("title"), text("message").value_or(""));
      return Value{{"ok", true}};
    } catch (const std::exception& e) {
      return Value{{"ok", false}, {"error", tr_core::Error::from(e).chain()}};
    }
  }

  void emit(const char* name, const Value& payload) { emit_text(name, payload.dump()); }

  // The payload as compact JSON text.
  void emit_text(const char* name, const std::string& json) {
    shell_->emit(name, json.c_str());
    events_.emit(Event{name, json});
  }

  std::vector<std::string> args_;
  const TrShell* shell_;
  Context context_;
  tr_core::config::AppLock lock_;
  std::optional<AppState> state_;
  std::optional<sessions::Events> session_events_;
  std::unique_ptr<live::Listener> live_;
  std::optional<bridge::Settings> bridge_settings_;
  tr_core::runtime::Runtime runtime_;
  Events events_;
  std::optional<Commands> commands_;
  std::unique_ptr<bridge::Bridge> bridge_;
};

void Desktop::asio_post(std::function<void()> work) { asio::post(runtime_.io(), std::move(work)); }

int page_file(void*, const char* path, const char** data, size_t* size, const char** mime) {
  std::string_view d, m;
  if (!page::find(path, d, m)) return 0;
  *data = d.data();
  *size = d.size();
  *mime = m.data();
  return 1;
}

// The test bridge's settings, when TR_TEST_BRIDGE is set.
std::optional<bridge::Settings> bridge_settings() {
  const char* port = std::getenv("TR_TEST_BRIDGE");
  if (!port) return std::nullopt;
  const char* token = std::getenv("TR_TEST_BRIDGE_TOKEN");
  return bridge::Settings{port, token ? token : ""};
}

}  // namespace

int run(const std::vector<std::string>& args) {
  move_former_identity(library_dir());

  std::string error;
  const TrShell* shell = load_shell(error);
  if (!shell) {
    std::cerr << "error while building Tallowreach: " << error << "\n";
    return 101;
  }
  std::optional<Context> context = build_context_on_thread();
  if (!context) leave(101);

  Desktop desktop(args, shell, *context, bridge_settings());
  TrShellHost host{&desktop, [](void* ctx) { static_cast<Desktop*>(ctx)->setup(); }, page_file};
  TrWindowConfig window = to_shell_window(*context);
  char message[512] = {0};
  if (shell->build(&host, &window, message, sizeof(message)) != 0) {
    std::cerr << "error while building Tallowreach: " << message << "\n";
    return 101;
  }
  shell->run();
  desktop.finish();
  return 0;
}

}  // namespace tr_desktop_lib
