#include "app/desktop.hpp"

#include <dlfcn.h>

#include <linux/close_range.h>
#include <pthread.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/bridge.hpp"
#include "app/instance.hpp"
#include "app/live.hpp"
#include "app/network.hpp"
#include "app/telemetry.hpp"
#include "base/intervals.hpp"
#include "browser/microbrowser.hpp"
#include "commands/commands.hpp"
#include "commands/state.hpp"
#include "devices/autostart.hpp"
#include "devices/paired_devices.hpp"
#include "memory/memory.hpp"
#include "notify/notify.hpp"
#include "notify/os_notify.hpp"
#include "notify/session_events.hpp"
#include "page/events.hpp"
#include "page/images.hpp"
#include "page/page.hpp"
#include "page/page_events.hpp"
#include "setup/setup.hpp"
#include "shell.h"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/runtime.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/store.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_remote/browsers.hpp"
#include "tr_session/agents/kiro.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"
#include "tr_session/schedule/schedule.hpp"
#include "window/context.hpp"
#include "window/menu.hpp"
#include "window/page_menus.hpp"
#include "window/shell_commands.hpp"
#include "window/updater.hpp"
#include "window/window_state.hpp"

namespace tr_desktop_lib {

namespace fs = std::filesystem;
using tr_core::json::Value;

fs::path library_dir(const tr_core::UserFolders& user) { return user.data; }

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

// The environment, the user's folders, the home folder and config.toml, read once where the
// desktop starts; a failure is kept for the setup hook to report.
struct Settings {
  tr_core::Environment env;
  tr_core::UserFolders user;
  std::optional<tr_core::Home> home;
  std::optional<tr_core::config::Config> config;
  std::optional<tr_core::Error> home_error, config_error;

  static Settings resolve(const tr_core::Environment& env, const tr_core::UserFolders& user) {
    Settings s;
    s.env = env;
    s.user = user;
    try {
      s.home = tr_core::Home::resolve(env, user);
      s.config = tr_core::config::Config::load(*s.home);
    } catch (const std::exception& e) {
      (s.home ? s.config_error : s.home_error) = tr_core::Error::from(e);
    }
    return s;
  }

  tr_core::config::TelemetryConfig telemetry() const {
    return config ? config->telemetry : tr_core::config::TelemetryConfig{};
  }
  tr_core::config::UpdaterConfig updater() const { return config ? config->updater : tr_core::config::UpdaterConfig{}; }
};

// Starts the running executable again in place of this process, with the same arguments.
[[noreturn]] void restart_in_place(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Nothing of this run is handed on: the toolkit's display connection and
  // any other descriptor opened without close-on-exec close with the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The installed program, which an update may have replaced since this one started.
  std::string program = "/proc/self/exe";
  try {
    program = updater::running_executable().string();
  } catch (const std::exception&) {
  }
  ::execv(program.c_str(), argv.data());
  std::cerr << "cannot restart Tallowreach: " << tr_core::os_error(errno) << "\n";
  leave(1);
}

Theme theme_of(tr_session::Theme theme) {
  switch (theme) {
    case tr_session::Theme::light:
      return Theme::light;
    case tr_session::Theme::dark:
      return Theme::dark;
    case tr_session::Theme::system:
      break;
  }
  return Theme::system;
}

// The label of the floating microbrowser window.
constexpr const char* kFloating = "microbrowser";

class Desktop {
 public:
  Desktop(std::vector<std::string> args, const TrShell* shell, Context context, Settings settings,
          std::optional<bridge::Settings> bridge_settings, intervals::Intervals intervals)
      : args_(std::move(args)),
        shell_(shell),
        context_(std::move(context)),
        settings_(std::move(settings)),
        bridge_settings_(std::move(bridge_settings)),
        intervals_(intervals) {}

  void setup() {
    try {
      setup_steps();
    } catch (const std::exception& e) {
      std::cerr << "Tallowreach failed to start: " << tr_core::Error::from(e).chain() << "\n";
      leave(101);
    }
  }

  // A menu or tray item was chosen.
  void on_menu_item(const char* id) {
    if (menus_ && menus_->on_chosen(id)) return;
    on_app_item(id);
  }

  // An item of the application's own menu or tray, by its id.
  void on_app_item(const std::string& id) {
    tr_desktop_lib::on_menu(id, [this](const char* name, const Value& payload) { emit(name, payload); });
    on_tray_menu(
        id, [this] { show_main(*shell_); }, [this] { shell_->quit(); });
  }

  // A page called a host command; answered once through the shell. Raw bytes
  // and arguments that do not read both reach the table as a bytes payload.
  void on_page_call(const char* label, bool local, const char* name, const char* args_json, void* call) noexcept {
    const TrShell* shell = shell_;
    auto answer = [shell, call](bool ok, const tr_core::json::Ordered& value) {
      shell->answer(call, ok ? 1 : 0, tr_core::json::write(value).c_str());
    };
    if (!commands_) {
      answer(false, Value("Tallowreach is still starting"));
      return;
    }
    Call c;
    c.name = name;
    if (args_json) c.args = tr_core::json::try_parse(args_json);
    c.caller = permissions::Caller{label, local};
    commands_->invoke(std::move(c), [answer](bool ok, const tr_core::json::Ordered& value) { answer(ok, value); });
  }

  // Something the page's listeners hear happened in the web view.
  void on_page_event(const char* name, const char* json) { listeners_.emit(name, json); }

  // A new page has no listeners and no resources yet.
  void on_page_loaded() {
    listeners_.clear();
    resources_.clear();
  }

  // The floating microbrowser window's page was replaced or the window closed.
  void on_window_event(const char* label, int) {
    if (label && std::string_view(label) == kFloating) floating_.clear();
  }

  // The main window's state, restored at start and saved when the loop ends.
  fs::path state_file() const {
    fs::path library = library_dir(settings_.user);
    return library.empty() ? fs::path() : window_state_file(library, kIdentity);
  }
  void save_window() { window_state::save_from(*shell_, state_file(), context_.window.label); }

  // The event loop has ended: the shared browser is closed before anything else stops.
  void finish() {
    if (state_ && state_->browser) microbrowser::detach_when_notified(*state_->browser->slot);
    bridge_.reset();
    live_.reset();
    if (sessions_) sessions_->shutdown();
    runtime_.shutdown();
  }

  // A page asked for a restart before the event loop ended.
  bool restarting() const { return restart_; }

 private:
  bool background() const {
    for (size_t i = 1; i < args_.size(); ++i)
      if (args_[i] == "--background") return true;
    return false;
  }

  void setup_steps() {
    if (settings_.home_error) throw *settings_.home_error;
    const tr_core::Home& home = *settings_.home;

    auto attempt = take_app_lock(home.dir);
    using Status = tr_core::config::LockAttempt::Status;
    if (attempt.status == Status::other_holder) {
      if (!background()) show_running_instance(home.file(tr_core::Location::live_socket));
      leave(0);
    }
    if (attempt.status == Status::error) {
      std::cerr << "couldn't take the app lock: " << attempt.error << "\n";
    } else {
      lock_ = std::move(attempt.lock);
      // Only the lock holder adopts a store left under the former name.
      tr_core::config::rename_old_store(home.dir);
    }
    // The testing skills are written beside the start, never in its way.
    try {
      std::thread([home] { setup::install_testing_skills(home); }).detach();
    } catch (const std::system_error&) {
      std::cerr << "failed to spawn thread\n";
      leave(101);
    }
    // The login shell's PATH, probed once for the manager, the set-up and the memory.
    const auto login = std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home);
    if (setup::former_link_waits(home.user.home)) setup::replace_former_link(setup::Facts::current(home, *login));

    if (settings_.config_error) throw *settings_.config_error;
    state_.emplace(AppState::open(home, *settings_.config,
                                  [this](std::function<void()> work) { runtime_.spawn_blocking(std::move(work)); }));
    // The application menu goes in before the window first shows, so its first layout already
    // has the menu bar; then the tray. Either failing ends the start.
    const auto or_leave = [&](const auto& step) {
      try {
        step();
      } catch (const std::exception& e) {
        std::cerr << tr_core::Error::from(e).chain() << "\n";
        leave(101);
      }
    };
    menus_.emplace(shell_, resources_, menu_outlets(), context_.product_name, context_.version);
    or_leave([&] { menus_->start(); });
    window_state::restore(*shell_, state_file(), context_.window.label, background());
    if (!background()) show_main(*shell_);
    session_events_ = sessions::setup(
        home,
        notify::Outlets{[this](const notify::Event& event) { emit_text("session", tr_core::json::write(event)); },
                        [this] { return shell_->main_focused() != 0; },
                        os_notify::show,
                        {}},
        [this](const std::string& text) { emit_text("session", text); });
    sessions_ = sessions::open_manager(home, login, *session_events_);
    upgrade_kiro_profile(settings_.user);
    apply_theme(*shell_, theme_of(sessions_->settings().theme));
    commands_.emplace(*state_, home, context_, runtime_, shell_hooks(), sessions_);
    // How agent tabs reach the memory, kept up to date with the feature switches; and the hourly upkeep.
    memory::brief_agent(home, *sessions_);
    memory::watch_features(home, *sessions_);
    memory::spawn_upkeep(home);
    memory::keep_usage_for(intervals_.usage_fresh);
    tr_core::telemetry::count_in(home.dir);
    tr_core::telemetry::set_counting(context_.telemetry.on());
    tr_core::telemetry::record(home, tr_core::telemetry::Event::app_opened());
    if (context_.telemetry.endpoint) telemetry::spawn_uploader(home.dir, *context_.telemetry.endpoint);
    tr_session::schedule::spawn(commands_->schedules(), *sessions_,
                                {.tick = intervals_.schedule_tick, .minute = intervals_.schedule_minute});

    browsers_ = tr_remote::browsers::RemoteBrowsers::create();
    // The shared browser: a leftover of an earlier run is cleared in the background, then the live socket.
    std::thread([host = state_->browser] { microbrowser::clear_leftover(*host); }).detach();
    try {
      live_ = live::Listener::start(home.file(tr_core::Location::live_socket),
                                    [this](const Value& v) { return on_live(v); });
    } catch (const std::exception& e) {
      std::cerr << "microbrowser is off: " << tr_core::Error::from(e).chain() << "\n";
    }

    if (bridge_settings_) {
      try {
        bridge_ = bridge::Bridge::start(
            *bridge_settings_, [this](Call call, Reply reply) { commands_->invoke(std::move(call), std::move(reply)); },
            events_, [this](const std::string& path) { return page::serve(path, context_.csp); });
      } catch (const std::exception& e) {
        std::cerr << "Tallowreach: the test bridge is off: " << tr_core::Error::from(e).chain() << "\n";
      }
    }

    std::error_code ec;
    Network network{
        .home = *settings_.home,
        .settings = settings_.config->sync,
        .slot = state_->sync,
        .teams = state_->teams,
        .team_slot = state_->team_network,
        .login = {.entry = autostart::entry_file(home.user), .executable = fs::read_symlink("/proc/self/exe", ec)},
        .manager = *sessions_,
        .intervals = intervals_,
        .events = session_events_->sender,
        .feed = state_->browser->feed,
        .browsers = browsers_,
        .microbrowser = microbrowser_hook(),
        .projects = as_device_hook(core_api_hook(*state_, home)),
        .scheduling = scheduling_hook()};
    start_network(std::move(network));
  }

  // A paired device's "browse", "screenshot" and "test_runs": the shared browser, else the action API.
  tr_remote::server::OwnedOpHandler microbrowser_hook() {
    return [this](std::string name, Value args) {
      return std::async(std::launch::async, [this, name = std::move(name), args = std::move(args)] {
        return microbrowser::handle_op(*state_->browser, name, args,
                                       [this](const std::string& op, const Value& a) { return action_now(op, a); });
      });
    };
  }

  // An action of the action API under the store's lock, waited for.
  Value action_now(const std::string& name, const Value& args) {
    std::promise<Value> answer;
    run_action(*state_, *settings_.home, name, args, [&answer](bool ok, Value value) {
      if (ok) {
        answer.set_value(std::move(value));
      } else {
        answer.set_exception(std::make_exception_ptr(tr_core::Error(value.get<std::string>())));
      }
    });
    return answer.get_future().get();
  }

  // A paired device's scheduled sessions, on a thread that may block.
  tr_remote::server::OpHandler scheduling_hook() {
    return [store = commands_->schedules(), manager = *sessions_](std::string_view name, const Value& args) {
      return std::async(std::launch::async, [store, manager, name = std::string(name), args] {
        return tr_session::schedule::dispatch(
            *store, [manager](const std::string& id) mutable { manager.close(id); }, name, args);
      });
    };
  }

  // A Kiro profile that still carries the former names is upgraded once per start.
  static void upgrade_kiro_profile(const tr_core::UserFolders& user) {
    const std::optional<std::filesystem::path> dir = tr_session::kiro::agents_dir(user);
    if (!dir) return;
    try {
      tr_session::kiro::migrate_in(*dir);
    } catch (const std::exception& e) {
      std::cerr << "couldn't update the Kiro profile: " << tr_core::Error::from(e).chain() << "\n";
    }
  }

  void asio_post(std::function<void()> work);

  // Where the menus' choices go: the page's channel (and the bridge's readers,
  // as the event "channel"), else the application's own handlers.
  page_menus::Menus::Outlets menu_outlets() {
    page_menus::Menus::Outlets outlets;
    outlets.send = [this](std::uint32_t handler, const Value& message) {
      shell_->deliver(tr_core::json::write(Value::array({Value::array({handler, message})})).c_str());
      events_.emit(Event{"channel", tr_core::json::write(Value{{"handler", handler}, {"message", message}})});
    };
    outlets.chosen = [this](const std::string& id) { on_app_item(id); };
    outlets.post = [this](std::function<void()> work) { asio_post(std::move(work)); };
    return outlets;
  }

  // What the shell's own commands may use of the window shell and the process.
  shell_commands::Hooks shell_hooks() {
    shell_commands::Hooks hooks;
    hooks.restart = [this] {
      restart_ = true;
      shell_->quit();
    };
    hooks.open_url = shell_commands::open_with_system;
    hooks.main_focused = [this] { return shell_->main_focused() != 0; };
    hooks.apply_theme = [this](int theme) { apply_theme(*shell_, static_cast<Theme>(theme)); };
    hooks.set_main_fullscreen = [this](bool on) { shell_->set_fullscreen(on ? 1 : 0); };
    hooks.window_info = [this](TrWindowInfo& out) { return shell_->window_info(&out) != 0; };
    hooks.window_action = [this](TrWindowAction action) { shell_->window_action(action); };
    hooks.show_in_folder = [this](const std::string& path) { shell_commands::show_in_folder(*shell_, path); };
    hooks.decode_image = [this](const std::string& bytes) { return shell_commands::decode_image(*shell_, bytes); };
    hooks.listeners = &listeners_;
    hooks.resources = &resources_;
    hooks.menus = menus_ ? &*menus_ : nullptr;
    std::error_code ec;
    hooks.places.executable_dir = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
    hooks.places.env = [this](const char* name) { return settings_.env.get(name); };
    hooks.emit = [this](const std::string& name, const Value& payload) { emit(name.c_str(), payload); };
    hooks.popout = [this] { popout(); };
    hooks.close_floating = [this] { shell_->close_window(kFloating); };
    hooks.show_main = [this] { show_main(*shell_); };
    hooks.floating_listeners = &floating_;
    return hooks;
  }

  // The floating microbrowser window, kept above other windows.
  void popout() {
    const std::string url = std::string(context_.window.url).substr(0, context_.window.url.find('#'));
    const std::string page = url.substr(0, url.rfind('/') + 1) + "index.html#microbrowser";
    TrWindowConfig window{kFloating, "Microbrowser", page.c_str(), 400, 800, 320, 520, nullptr};
    char message[512] = {0};
    if (shell_->open_window(&window, 1, message, sizeof(message)) != 0) throw tr_core::Error(message);
  }

  std::optional<Value> on_live(const Value& message) {
    std::string type;
    if (message.is_object()) {
      if (auto it = message.find("type"); it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    if (type == "show") {
      show_main(*shell_);
      return std::nullopt;
    }
    if (type == "notify") return live_notify(message);
    if (type == "remote_browser") {
      if (!browsers_) return Value{{"ok", false}, {"error", "remote browsers aren't ready yet"}};
      return browsers_->call(message);
    }
    if (type == "open_browser") {
      auto it = message.find("url");
      return open_browser(it != message.end() && it->is_string() ? it->get<std::string>() : std::string());
    }
    Value event = message;
    if (type == "run_start") event["popped"] = shell_->window_exists(kFloating) != 0;
    emit("microbrowser", event);
    if (state_) state_->browser->feed->publish(event);
    return std::nullopt;
  }

  // Opens the address in the shared browser unless one is open, then brings the view forward.
  // The connection waits for the open and hears how it went.
  Value open_browser(const std::string& address) {
    if (!state_) return Value{{"ok", false}, {"error", "Tallowreach is still starting"}};
    Value answer = microbrowser::open_if_closed(*state_->browser, address);
    if (shell_->window_exists(kFloating) == 0) {
      emit("microbrowser-dock", nullptr);
      show_main(*shell_);
    }
    return answer;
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

  void emit(const char* name, const Value& payload) { emit_text(name, tr_core::json::write(payload)); }

  // The payload as compact JSON text, to every window.
  void emit_text(const char* name, const std::string& json) {
    listeners_.emit(name, json);
    floating_.emit(name, json);
  }

  std::vector<std::string> args_;
  const TrShell* shell_;
  Context context_;
  Settings settings_;
  std::atomic<bool> restart_{false};
  tr_core::config::AppLock lock_;
  std::optional<AppState> state_;
  std::optional<sessions::Events> session_events_;
  std::shared_ptr<tr_remote::browsers::RemoteBrowsers> browsers_;
  std::optional<tr_session::Manager> sessions_;
  std::unique_ptr<live::Listener> live_;
  std::optional<bridge::Settings> bridge_settings_;
  intervals::Intervals intervals_;
  tr_core::runtime::Runtime runtime_;
  Events events_;
  // Every event the page hears goes to its listeners and to the bridge's readers.
  page_events::Listeners listeners_{"main", [this](const std::string& batch) { shell_->deliver(batch.c_str()); },
                                    [this](const std::string& name, const std::string& json) {
                                      events_.emit(Event{name, json});
                                    }};
  // The floating microbrowser window's page hears events only; the bridge reads them from the main one.
  page_events::Listeners floating_{kFloating,
                                   [this](const std::string& batch) { shell_->deliver_to(kFloating, batch.c_str()); },
                                   [](const std::string&, const std::string&) {}};
  images::Resources resources_;
  std::optional<page_menus::Menus> menus_;
  std::optional<Commands> commands_;
  std::unique_ptr<bridge::Bridge> bridge_;
};

void Desktop::asio_post(std::function<void()> work) { asio::post(runtime_.io(), std::move(work)); }

// Called by the shell: nothing may unwind into its frames.
int page_file(void*, const char* path, const char** data, size_t* size, const char** mime, void** handle) noexcept {
  std::unique_ptr<page::Held> held;
  try {
    held = page::hold(path);
  } catch (const std::exception&) {
  }
  if (!held) return 0;
  *data = held->body.data();
  *size = held->body.size();
  *mime = held->mime.data();
  *handle = held.release();
  return 1;
}

void page_release(void*, void* handle) noexcept { delete static_cast<page::Held*>(handle); }

// A word as a shell reads it back: plain, or in single quotes.
std::string shell_word(const std::string& word) {
  bool plain = !word.empty();
  for (unsigned char c : word)
    if (!std::isalnum(c) && !std::strchr("_-./=:,+@%", c)) plain = false;
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// How to reach the command-line tool with the same arguments, for a start without a display.
std::string command_line_hint(const std::vector<std::string>& args) {
  std::string line = shell_word(args.empty() ? std::string("tallowreach") : args[0]) + " tr";
  if (args.size() < 2) return line + " --help";
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + shell_word(args[i]);
  return line;
}

// The test bridge's settings, when TR_TEST_BRIDGE is set.
std::optional<bridge::Settings> bridge_settings(const tr_core::Environment& env) {
  auto port = env.test_bridge;
  if (!port) return std::nullopt;
  return bridge::Settings{.port = std::move(*port), .token = env.test_bridge_token.value_or("")};
}

}  // namespace

int run(const std::vector<std::string>& args, const tr_core::Environment& env) {
  const tr_core::UserFolders user = tr_core::UserFolders::from(env);
  move_former_identity(library_dir(user));

  std::string error;
  const TrShell* shell = load_shell(error);
  if (!shell) {
    std::cerr << "error while building Tallowreach: " << error << "\n";
    return 101;
  }
  Settings settings = Settings::resolve(env, user);
  std::optional<Context> context = build_context_on_thread(settings.telemetry(), settings.updater());
  if (!context) leave(101);

  Desktop desktop(args, shell, *context, std::move(settings), bridge_settings(env), intervals::from_environment(env));
  TrShellHost host{
      &desktop,
      [](void* ctx) noexcept { static_cast<Desktop*>(ctx)->setup(); },
      page_file,
      page_release,
      [](void* ctx, const char* id) noexcept { static_cast<Desktop*>(ctx)->on_menu_item(id); },
      [](void* ctx, const char* label, int local, const char* name, const char* args_json, void* call) noexcept {
        static_cast<Desktop*>(ctx)->on_page_call(label, local != 0, name, args_json, call);
      },
      [](void* ctx, const char* name, const char* json) noexcept {
        try {
          static_cast<Desktop*>(ctx)->on_page_event(name, json);
        } catch (const std::exception& e) {
          std::cerr << "Tallowreach: an event for the page was lost: " << e.what() << "\n";
        }
      },
      [](void* ctx) noexcept { static_cast<Desktop*>(ctx)->on_page_loaded(); },
      [](void* ctx, const char* label, int event) noexcept {
        static_cast<Desktop*>(ctx)->on_window_event(label, event);
      }};
  TrWindowConfig window = to_shell_window(*context);
  // The one HTML file is the index: its policy lists the front end's script hashes.
  const std::string page_policy = page::policy_for("/index.html", context->csp);
  window.csp = page_policy.c_str();
  char message[512] = {0};
  if (int built = shell->build(&host, &window, message, sizeof(message)); built != 0) {
    std::cerr << "error while building Tallowreach: " << message << "\n";
    if (built == TR_BUILD_NO_DISPLAY)
      std::cerr << "The desktop needs a display; the command-line tool runs without one: " << command_line_hint(args)
                << "\n";
    return 101;
  }
  // A logout or `kill` ends the loop as the Quit item does, so the exit step still closes the shared browser.
  tr_core::platform::on_stop_signal([shell](int) { shell->quit(); });
  shell->run();
  desktop.save_window();
  desktop.finish();
  if (desktop.restarting()) restart_in_place(args);
  leave(0);  // the toolkit's threads are still running
}

}  // namespace tr_desktop_lib
