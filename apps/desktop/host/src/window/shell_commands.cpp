/*
 * Carries out the page's "plugin:" commands: run splits the key into service and command, reads
 * the arguments and answers with a JSON value or throws an Error. Path commands are worked out
 * here from text, the environment and the user's folder settings, while windows, images, menus,
 * listeners and the opener are reached through Hooks, whose members may be empty. A command that
 * nothing handles, or whose hook is empty, ends in not_built. Handlers mostly read and check their
 * arguments before they touch a hook, so a malformed call changes nothing.
 */
#include "window/shell_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/args.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "window/updater.hpp"

namespace tr_desktop_lib::shell_commands {

namespace fs = std::filesystem;
using tr_core::Error;
using tr_core::json::Value;

// Returns as soon as the program has started; its exit status is not reported. The link is passed
// as one argument with no command shell between, so its characters need no quoting.
void open_with_system(const std::string& url) {
  std::string program = "xdg-open";
  // argv wants writable char pointers, so the constant url is copied first.
  std::string link = url;
  char* argv[] = {program.data(), link.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, tr_core::env_block());
  // posix_spawnp returns the error number itself and does not promise to set errno, so rc is what
  // gets translated.
  if (rc != 0) throw Error(fmt::format("cannot open {}: xdg-open: {}", url, tr_core::os_error(rc)));
  // Someone must wait for the child or it stays a zombie after it exits. The detached thread does
  // so without holding up the caller, and takes pid by value because this function returns first.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait with EINTR, which says nothing about the child, so the wait
    // is repeated; any other result ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void show_in_folder(const TrShell& shell, const std::string& path) {
  char err[512] = {0};
  if (shell.show_in_folder(path.c_str(), err, sizeof(err)) != 0)
    throw Error(fmt::format("the file manager did not show {}", path), {err});
}

// The shell allocates the pixels and they must go back through its own free_image, so they are
// copied into a vector before being handed on.
images::Image decode_image(const TrShell& shell, const std::string& bytes) {
  unsigned char* rgba = nullptr;
  int width = 0, height = 0;
  char err[512] = {0};
  if (shell.decode_image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &rgba, &width, &height,
                         err, sizeof(err)) != 0)
    throw Error("the image does not decode", {err});
  // Four bytes a pixel: a 2 by 3 image copies 24 bytes. The casts come before the multiplication
  // so that a large image is not computed in int.
  std::vector<unsigned char> pixels(rgba, rgba + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  shell.free_image(rgba);
  return images::from_rgba(std::move(pixels), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

// Works on the text alone: the disk is not read and symbolic links are not followed. "a/b/../c/"
// becomes "a/c", "/" keeps its slash through the size test, and an empty path becomes ".".
std::string normalize(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Normalizing first drops trailing slashes, so "a/b/" gives "b". The root, "." and ".." are
// refused, as they name no file.
std::string basename(const std::string& path, const std::optional<std::string>& ext) {
  fs::path p = fs::path(normalize(path));
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || p == p.root_path())
    throw Error(fmt::format("`{}` has no file name", path));
  // The extension is a literal suffix, dot included: "photo.png" with ".png" gives "photo", but
  // with "png" it gives "photo.". A name equal to the suffix stays whole, so the result is not
  // empty.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return name;
}

std::string dirname(const std::string& path) {
  fs::path p = fs::path(normalize(path));
  // The original text is tested for emptiness because normalize has already turned an empty path
  // into ".".
  if (path.empty() || p == p.root_path()) throw Error(fmt::format("`{}` has no parent folder", path));
  // A bare name such as "a" has an empty parent, so the result is an empty string, not ".".
  return p.parent_path().string();
}

// Takes the last extension without its dot: "a.tar.gz" gives "gz". The path is not normalized
// here, so "a.txt/" has an empty file name and throws, as does ".profile", whose leading dot
// starts no extension.
std::string extname(const std::string& path) {
  fs::path p = fs::path(path).filename();
  std::string ext = p.extension().string();
  if (ext.empty()) throw Error(fmt::format("`{}` has no extension", path));
  return ext.substr(1);
}

std::string join(const std::vector<std::string>& parts) {
  fs::path out;
  // An absolute part replaces all that came before it: "/a" and "/b" give "/b". An empty list ends
  // as "." through normalize.
  for (const auto& part : parts) out /= part;
  return normalize(out.string());
}

namespace {

// A variable of user-dirs.dirs: XDG_xxx_DIR="$HOME/yyy" (or an absolute path).
std::optional<std::string> user_dir(const std::string& config, const std::string& home, const std::string& name) {
  // A missing or unreadable file makes the loop run zero times, so the folder counts as not set.
  std::ifstream in(fs::path(config) / "user-dirs.dirs");
  std::string line;
  std::optional<std::string> found;
  // The loop goes on after a match, so the last usable line for the name wins, even when it resets
  // the folder to none.
  while (std::getline(in, line)) {
    if (!line.starts_with(name + "=\"") || !line.ends_with("\"")) continue;
    std::string value = line.substr(name.size() + 2, line.size() - name.size() - 3);
    if (value.starts_with("$HOME"))
      value.replace(0, 5, home);
    else if (!value.starts_with("/"))
      continue;
    // A folder set to the home folder itself means the user has none.
    found = normalize(value) == normalize(home) ? std::nullopt : std::optional(normalize(value));
  }
  return found;
}

}  // namespace

// Gives a normalized path but neither creates the folder nor checks that it exists. Throws when a
// needed variable or folder setting is absent.
std::string base_dir(int directory, const Places& places) {
  auto env = [&](const char* name) -> std::optional<std::string> {
    // The lookup is a hook; when it is empty every variable counts as unset.
    std::optional<std::string> v = places.env ? places.env(name) : std::nullopt;
    // Only absolute folders count, as the XDG rules say.
    if (v && !v->empty() && fs::path(*v).is_absolute()) return v;
    return std::nullopt;
  };
  auto home = env("HOME");
  // HOME is demanded only when a path needs it, so a folder whose own variable is set can be found
  // without it.
  auto need_home = [&]() -> std::string {
    if (!home) throw Error("the home folder is not known: HOME is not set");
    return *home;
  };
  // The variable wins over the default. With HOME=/home/u and no XDG_CACHE_HOME, ".cache" gives
  // "/home/u/.cache"; with the variable set, HOME is not consulted.
  auto xdg = [&](const char* name, const char* under_home) {
    if (auto v = env(name)) return normalize(*v);
    return join({need_home(), under_home});
  };
  // These folders come from user-dirs.dirs, not from the environment, and have no default: an
  // absent entry is an error. HOME is needed even when XDG_CONFIG_HOME is set, to expand $HOME in
  // the file.
  auto user = [&](const char* name, const char* what) {
    auto v = user_dir(xdg("XDG_CONFIG_HOME", ".config"), need_home(), name);
    if (!v) throw Error(fmt::format("no {} folder is set for this user", what));
    return *v;
  };
  const std::string& id = places.identifier;
  // The page's base-directory numbers: 1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 documents,
  // 7 downloads, 8 pictures, 9 public, 10 videos, 11 resources, 12 temporary, 13-17 the application's config,
  // data, local data, cache and log folders, 18 desktop, 19 executables, 20 fonts, 21 home, 22 runtime,
  // 23 templates.
  switch (directory) {
    case 1:
      return user("XDG_MUSIC_DIR", "music");
    case 2:
      return xdg("XDG_CACHE_HOME", ".cache");
    case 3:
      return xdg("XDG_CONFIG_HOME", ".config");
    // Local and roaming data are the same folder here, for the user and again for the application
    // in 14 and 15.
    case 4:
    case 5:
      return xdg("XDG_DATA_HOME", ".local/share");
    case 6:
      return user("XDG_DOCUMENTS_DIR", "documents");
    case 7:
      return user("XDG_DOWNLOAD_DIR", "downloads");
    case 8:
      return user("XDG_PICTURES_DIR", "pictures");
    case 9:
      return user("XDG_PUBLICSHARE_DIR", "public share");
    case 10:
      return user("XDG_VIDEOS_DIR", "videos");
    case 11:
      return normalize(places.executable_dir);
    case 12:
      return normalize(env("TMPDIR").value_or("/tmp"));
    case 13:
      // With HOME=/home/u, no XDG_CONFIG_HOME and the identifier "app", this gives
      // "/home/u/.config/app".
      return join({xdg("XDG_CONFIG_HOME", ".config"), id});
    case 14:
    case 15:
      return join({xdg("XDG_DATA_HOME", ".local/share"), id});
    case 16:
      return join({xdg("XDG_CACHE_HOME", ".cache"), id});
    case 17:
      return join({xdg("XDG_DATA_HOME", ".local/share"), id, "logs"});
    // Unlike the other user folders, the desktop has a fallback: with no entry, or one set to the
    // home folder, it is "Desktop" under home.
    case 18: {
      auto v = user_dir(xdg("XDG_CONFIG_HOME", ".config"), need_home(), "XDG_DESKTOP_DIR");
      return v ? *v : join({need_home(), "Desktop"});
    }
    case 19:
      return xdg("XDG_BIN_HOME", ".local/bin");
    case 20:
      return join({xdg("XDG_DATA_HOME", ".local/share"), "fonts"});
    case 21:
      return normalize(need_home());
    case 22:
      // There is no default under home for this one, so an unset or relative variable is an error.
      if (auto v = env("XDG_RUNTIME_DIR")) return normalize(*v);
      throw Error("no runtime folder is set for this user: XDG_RUNTIME_DIR is not set");
    case 23:
      return user("XDG_TEMPLATES_DIR", "templates");
    default:
      throw Error(fmt::format("{} names no base folder", directory));
  }
}

namespace {

// Returns the error for the caller to throw. It covers both an unknown command and a known one
// whose hook is empty, so the page sees the same text for either.
Error not_built(const std::string& key) {
  return Error(fmt::format("the {} command is not part of this build yet", key));
}

// One element that is not a string rejects the whole list, so callers get all the texts or an
// exception.
std::vector<std::string> text_list(const std::string& key, const std::optional<Value>& args, std::string_view name) {
  const Value& v = args::arg(key, args, name);
  if (!v.is_array())
    throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected a sequence", args::kind_name(v)));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string())
      throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected a string", args::kind_name(item)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The window a window command names ("label"), else the caller's own; only the
// main window is kept by the shell.
void main_window_only(const std::string& key, const std::optional<Value>& args, const permissions::Caller& caller) {
  // A call from the "microbrowser" window must pass the label "main" to get through; without a
  // label its own is used and refused.
  std::string label = args::optional_text_arg(key, args, "label").value_or(caller.label);
  if (label != "main") throw Error(fmt::format("window \"{}\" not found", label));
}

std::uint32_t u32_arg(const std::string& key, const std::optional<Value>& args, std::string_view name) {
  const Value& v = args::arg(key, args, name);
  // The value is compared as a 64-bit number before it is narrowed, so 4294967296 is refused and
  // not cut down to 0. The errors differ: -1 is an invalid value, while 1.5 or a text is an
  // invalid type.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4294967295)
    return v.get<std::uint32_t>();
  if (v.is_number_integer())
    throw args::bad_arg(key, name, fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
  throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected u32", args::kind_name(v)));
}

double number_arg(const std::string& key, const std::optional<Value>& args, std::string_view name) {
  const Value& v = args::arg(key, args, name);
  // Whole numbers pass too and are converted, so 10 and 10.0 are the same coordinate.
  if (!v.is_number()) throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected f64", args::kind_name(v)));
  return v.get<double>();
}

// The optional payload of an event: null when absent.
Value payload_arg(const std::optional<Value>& args) {
  // Arguments that are not an object also count as having no payload, so emitting without one is
  // not an error.
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find("payload");
  return it == args->end() ? Value() : *it;
}

// Bytes sent as a list of numbers 0 to 255.
std::string bytes_arg(const std::string& key, const std::optional<Value>& args, std::string_view name) {
  const Value& v = args::arg(key, args, name);
  if (!v.is_array())
    throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected a sequence", args::kind_name(v)));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      throw args::bad_arg(key, name, fmt::format("invalid value: {}, expected u8", b.dump()));
    // Bytes above 127 may turn negative as char, but converting them to unsigned char later
    // restores them: 200 comes back as 200.
    out.push_back(static_cast<char>(b.get<unsigned>()));
  }
  return out;
}

// The listeners of the calling window's page.
page_events::Listeners& listeners(const Hooks& hooks, const std::string& key, const std::string& label) {
  // The floating window has listeners of its own when that hook is set; otherwise it shares the
  // main ones. listen, unlisten and emit must all choose through here, or an id would be looked up
  // in the wrong set.
  if (label == "microbrowser" && hooks.floating_listeners) return *hooks.floating_listeners;
  if (!hooks.listeners) throw not_built(key);
  return *hooks.listeners;
}

Value event_command(const Hooks& hooks, const std::string& key, std::string_view command,
                    const std::optional<Value>& args, const std::string& label) {
  if (command == "listen") {
    std::string event = args::text_arg(key, args, "event");
    page_events::check_name(event);
    // The name, target and handler are all read before the listener is added, so a bad argument
    // leaves nothing registered.
    page_events::Target target = page_events::read_target(key, "target", args::arg(key, args, "target"));
    std::uint32_t handler = u32_arg(key, args, "handler");
    return listeners(hooks, key, label).listen(event, std::move(target), handler);
  }
  if (command == "unlisten") {
    std::string event = args::text_arg(key, args, "event");
    std::uint32_t id = u32_arg(key, args, "eventId");
    listeners(hooks, key, label).unlisten(event, id);
    return nullptr;
  }
  if (command == "emit" || command == "emit_to") {
    // A plain emit keeps the default target; emit_to replaces it with the one the page named.
    page_events::Target to;
    if (command == "emit_to") to = page_events::read_target(key, "target", args::arg(key, args, "target"));
    std::string event = args::text_arg(key, args, "event");
    page_events::check_name(event);
    Value payload = payload_arg(args);
    listeners(hooks, key, label).emit(event, tr_core::json::write(payload), to);
    return nullptr;
  }
  throw not_built(key);
}

Value position(int x, int y) { return Value{{"x", x}, {"y", y}}; }
Value size(int width, int height) { return Value{{"width", width}, {"height", height}}; }

// A monitor without a name gets null, not an empty text. The work area is reported in its own
// position and size beside the full ones.
Value monitor(const TrMonitor& m) {
  return Value{
      {"name", m.name[0] ? Value(std::string(m.name)) : Value()},
      {"size", size(m.width, m.height)},
      {"position", position(m.x, m.y)},
      {"workArea", Value{{"position", position(m.work_x, m.work_y)}, {"size", size(m.work_width, m.work_height)}}},
      {"scaleFactor", m.scale}};
}

TrWindowInfo window_info(const Hooks& hooks, const std::string& key) {
  if (!hooks.window_info) throw not_built(key);
  // Zeroed first, so a field the hook leaves alone reads as 0. An empty hook and a hook that
  // returns false are different errors: the command is not available, or the window is gone.
  TrWindowInfo info{};
  if (!hooks.window_info(info)) throw Error("the window is closed");
  return info;
}

// Reads the window's state: the value for a getter, nothing for another command.
std::optional<Value> window_getter(const Hooks& hooks, const std::string& key, std::string_view command,
                                   const std::optional<Value>& args, const permissions::Caller& caller) {
  static const std::set<std::string_view> getters = {
      "inner_position",  "outer_position",  "inner_size",         "outer_size",         "scale_factor",
      "is_maximized",    "is_minimized",    "is_visible",         "is_decorated",       "is_resizable",
      "is_maximizable",  "is_closable",     "is_enabled",         "is_always_on_top",   "theme",
      "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position"};
  // Names outside the set leave before the label check and the state read, so window_command can
  // go on to its own commands.
  if (!getters.contains(command)) return std::nullopt;
  main_window_only(key, args, caller);
  // The point is read before the window's state, so a bad coordinate is reported without asking
  // the hook.
  std::optional<double> px, py;
  if (command == "monitor_from_point") {
    px = number_arg(key, args, "x");
    py = number_arg(key, args, "y");
  }
  // Each call takes one fresh snapshot and every answer below comes from it.
  TrWindowInfo w = window_info(hooks, key);
  if (command == "inner_position") return position(w.inner_x, w.inner_y);
  if (command == "outer_position") return position(w.outer_x, w.outer_y);
  if (command == "inner_size") return size(w.inner_width, w.inner_height);
  if (command == "outer_size") return size(w.outer_width, w.outer_height);
  if (command == "scale_factor") return w.scale;
  if (command == "is_maximized") return w.maximized != 0;
  if (command == "is_minimized") return w.minimized != 0;
  if (command == "is_visible") return w.visible != 0;
  if (command == "is_decorated") return w.decorated != 0;
  // The state has no separate flag for maximizing, so both names answer from the resizable one.
  if (command == "is_resizable" || command == "is_maximizable") return w.resizable != 0;
  if (command == "is_closable") return w.closable != 0;
  if (command == "is_enabled") return w.enabled != 0;
  if (command == "is_always_on_top") return w.always_on_top != 0;
  if (command == "theme") return w.dark ? "dark" : "light";
  if (command == "cursor_position") return position(w.cursor_x, w.cursor_y);
  // An index outside the list, such as -1, gives null, so the array is not read beyond
  // monitor_count.
  auto indexed = [&](int i) { return i >= 0 && i < w.monitor_count ? monitor(w.monitors[i]) : Value(); };
  if (command == "current_monitor") return indexed(w.current_monitor);
  if (command == "primary_monitor") return indexed(w.primary_monitor);
  if (command == "available_monitors") {
    Value all = Value::array();
    for (int i = 0; i < w.monitor_count; ++i) all.push_back(monitor(w.monitors[i]));
    return all;
  }
  // Only monitor_from_point should come this far, as px and py are set for it alone. A name added
  // to the set needs its own branch above, or this loop would read empty optionals.
  for (int i = 0; i < w.monitor_count; ++i) {
    const TrMonitor& m = w.monitors[i];
    // The right and bottom edges are excluded, so neighbours do not overlap: of two monitors 1920
    // wide side by side, x = 1919 is on the first and x = 1920 on the second.
    if (*px >= m.x && *px < m.x + m.width && *py >= m.y && *py < m.y + m.height) return monitor(m);
  }
  // A point on no monitor gives null, not an error.
  return Value();
}

// Tries fixed answers first, then the getters, then commands tied to single hooks. A branch whose
// condition includes its hook is skipped when that hook is empty, and the call falls on towards
// not_built.
Value window_command(const Context& context, const Hooks& hooks, const std::string& key, std::string_view command,
                     const std::optional<Value>& args, const permissions::Caller& caller) {
  if (command == "activity_name" || command == "scene_identifier")
    throw Error(fmt::format("{} is not available on this platform", key));
  if (command == "get_all_windows") return Value::array({"main"});
  if (command == "is_minimizable") {
    main_window_only(key, args, caller);
    return true;  // the toolkit offers no window that cannot be minimised
  }
  if (command == "internal_toggle_maximize" || command == "start_dragging") {
    main_window_only(key, args, caller);
    if (!hooks.window_action) throw not_built(key);
    hooks.window_action(command == "start_dragging" ? TR_START_DRAGGING : TR_TOGGLE_MAXIMIZE);
    return nullptr;
  }
  // An empty optional means the command is not a getter. A getter whose answer is null still holds
  // a value and returns here.
  if (auto v = window_getter(hooks, key, command, args, caller)) return *v;
  if (command == "title") {
    main_window_only(key, args, caller);
    return context.window.title;
  }
  // The dedicated focus hook is preferred; without it the same command is answered from the
  // window's state further down.
  if (command == "is_focused" && hooks.main_focused) {
    main_window_only(key, args, caller);
    return hooks.main_focused();
  }
  if (command == "set_theme" && hooks.apply_theme) {
    main_window_only(key, args, caller);
    const Value& v = args::arg(key, args, "value");
    // -1 marks a value that matched nothing. null gives 0, "light" 1 and "dark" 2; comparing a
    // value of another type with a text is just false, so no type check is needed first.
    int theme = -1;
    if (v.is_null()) theme = 0;
    if (v == "light") theme = 1;
    if (v == "dark") theme = 2;
    if (theme < 0)
      throw args::bad_arg(key, "value",
                          v.is_string()
                              ? fmt::format("unknown variant `{}`, expected `light` or `dark`", v.get<std::string>())
                              : fmt::format("invalid type: {}, expected a theme", args::kind_name(v)));
    hooks.apply_theme(theme);
    return nullptr;
  }
  if (command == "is_fullscreen" && hooks.main_fullscreen) {
    main_window_only(key, args, caller);
    return hooks.main_fullscreen();
  }
  if (command == "set_fullscreen" && hooks.set_main_fullscreen) {
    main_window_only(key, args, caller);
    // Read before the hook is called, so a bad flag leaves the window as it is.
    bool on = args::flag_arg(key, args, "value");
    hooks.set_main_fullscreen(on);
    return nullptr;
  }
  // Fallback for when main_focused or main_fullscreen is empty: both answers are in the window's
  // state.
  if ((command == "is_fullscreen" || command == "is_focused") && hooks.window_info) {
    main_window_only(key, args, caller);
    TrWindowInfo w = window_info(hooks, key);
    return (command == "is_fullscreen" ? w.fullscreen : w.focused) != 0;
  }
  throw not_built(key);
}

Value webview_command(const Hooks& hooks, const std::string& key, std::string_view command,
                      const std::optional<Value>& args, const permissions::Caller& caller) {
  if (command == "get_all_webviews") return Value::array({Value{{"label", "main"}, {"windowLabel", "main"}}});
  // Every command below concerns the main window, so another label is refused before the command
  // name is even looked at.
  main_window_only(key, args, caller);
  if (command == "internal_toggle_devtools") {
    if (!hooks.window_action) throw not_built(key);
    hooks.window_action(TR_TOGGLE_DEVTOOLS);
    return nullptr;
  }
  if (command == "webview_position") {
    TrWindowInfo w = window_info(hooks, key);
    return position(w.view_x, w.view_y);
  }
  if (command == "webview_size") {
    TrWindowInfo w = window_info(hooks, key);
    return size(w.view_width, w.view_height);
  }
  throw not_built(key);
}

images::Resources& resources(const Hooks& hooks, const std::string& key) {
  if (!hooks.resources) throw not_built(key);
  return *hooks.resources;
}

std::uint32_t add_image(const Hooks& hooks, const std::string& key, images::Image image) {
  // The image is held as shared and constant, so a user that has fetched it can keep it after the
  // page closes its id.
  return resources(hooks, key).add(std::make_shared<const images::Image>(std::move(image)));
}

images::Image decoded(const Hooks& hooks, const std::string& key, const std::string& bytes) {
  if (!hooks.decode_image) throw not_built(key);
  return hooks.decode_image(bytes);
}

// Serves two services whose command names do not clash: close belongs to "resources", the others
// to "image". The commands that open an image answer with its resource id, which rgba, size and
// close take as "rid".
Value image_command(const Hooks& hooks, const std::string& key, std::string_view command,
                    const std::optional<Value>& args) {
  if (command == "close") {
    resources(hooks, key).close(u32_arg(key, args, "rid"));
    return nullptr;
  }
  if (command == "new") {
    std::string rgba = bytes_arg(key, args, "rgba");
    std::uint32_t width = u32_arg(key, args, "width");
    std::uint32_t height = u32_arg(key, args, "height");
    return add_image(hooks, key, images::from_rgba({rgba.begin(), rgba.end()}, width, height));
  }
  if (command == "from_bytes") return add_image(hooks, key, decoded(hooks, key, bytes_arg(key, args, "bytes")));
  if (command == "from_path") {
    std::string path = args::text_arg(key, args, "path");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // Copying the buffer fails when no character is inserted, so an empty file is refused here and
    // does not reach the decoder.
    if (!(in && bytes << in.rdbuf()) && !in.eof())
      throw Error(fmt::format("cannot read the image {}", path), {tr_core::os_error(errno)});
    return add_image(hooks, key, decoded(hooks, key, bytes.str()));
  }
  if (command == "rgba") {
    auto image = resources(hooks, key).image(u32_arg(key, args, "rid"));
    // One number for each byte, the same form "new" accepts: a 2 by 2 image gives 16 numbers.
    Value out = Value::array();
    for (unsigned char b : image->rgba) out.push_back(b);
    return out;
  }
  if (command == "size") {
    auto image = resources(hooks, key).image(u32_arg(key, args, "rid"));
    return Value{{"width", image->width}, {"height", image->height}};
  }
  throw not_built(key);
}

// An image argument: an open image's resource id, an image file's bytes, the
// path of one, or {rgba, width, height}.
std::shared_ptr<const images::Image> image_arg(const Hooks& hooks, const std::string& key, std::string_view name,
                                               const Value& v) {
  // The JSON type alone decides how the value is read. A whole number in range is an id and looks
  // up an open image; a negative one matches no branch and ends in the error below.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4294967295)
    return resources(hooks, key).image(v.get<std::uint32_t>());
  if (v.is_array()) {
    // bytes_arg looks its list up by name in an argument object, so the bare value is wrapped in
    // one. Its errors then carry the name of the real argument.
    std::optional<Value> holder = Value{{std::string(name), v}};
    return std::make_shared<const images::Image>(decoded(hooks, key, bytes_arg(key, holder, name)));
  }
  if (v.is_string()) {
    std::string path = v.get<std::string>();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (!(in && bytes << in.rdbuf()) && !in.eof())
      throw Error(fmt::format("cannot read the image {}", path), {tr_core::os_error(errno)});
    return std::make_shared<const images::Image>(decoded(hooks, key, bytes.str()));
  }
  if (v.is_object() && v.contains("rgba")) {
    // The object itself stands in as the arguments, so a missing or wrong field is reported as
    // "rgba", "width" or "height".
    std::optional<Value> holder = v;
    std::string rgba = bytes_arg(key, holder, "rgba");
    return std::make_shared<const images::Image>(
        images::from_rgba({rgba.begin(), rgba.end()}, u32_arg(key, holder, "width"), u32_arg(key, holder, "height")));
  }
  throw args::bad_arg(key, name,
                      fmt::format("invalid type: {}, expected an image: a resource id, bytes, a path or RGBA pixels",
                                  args::kind_name(v)));
}

// Each file in its folder: the file manager when one answers, else the
// folder itself opened as open_url opens links (each folder once).
void reveal(const Hooks& hooks, const std::string& key, const std::optional<Value>& args) {
  std::vector<std::string> paths;
  // "paths" wins when both are given; "path" is read only without it.
  if (args && args->is_object() && args->contains("paths"))
    paths = text_list(key, args, "paths");
  else
    paths.push_back(args::text_arg(key, args, "path"));
  if (paths.empty()) throw Error("no file to reveal");
  // All paths are checked before any is shown, so one missing file stops the call with nothing
  // opened.
  for (auto& path : paths) {
    path = normalize(fs::absolute(path).string());
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone can still be
    // revealed.
    if (!fs::exists(fs::symlink_status(path, ec))) throw Error(fmt::format("{} does not exist", path));
  }
  // Tested up front because any file below may need the fallback.
  if (!hooks.open_url) throw not_built(key);
  std::set<std::string> folders;
  for (const auto& path : paths) {
    try {
      // An empty hook throws inside the try, so it takes the same way out as a file manager that
      // fails.
      if (!hooks.show_in_folder) throw Error("no file manager");
      hooks.show_in_folder(path);
    } catch (const std::exception&) {
      // no file manager on the bus: the folder opens instead
      std::string folder = fs::path(path).parent_path().string();
      // insert reports true only the first time, so two files in /a open /a once. An error from
      // open_url is not caught here and ends the call.
      if (folders.insert(folder).second) hooks.open_url(folder);
    }
  }
}

}  // namespace

// The key must begin with "plugin:", as shell_command tests; the grants of permissions::check are
// not consulted here.
Value run(const Context& context, const Hooks& hooks, const std::string& key, const std::optional<Value>& args,
          const permissions::Caller& caller) {
  auto bar = key.find('|');
  // For "plugin:menu|popup" the bar is at 11, so four characters from position 7 give "menu" and
  // the rest "popup". Without a bar both parts are empty and the call ends in not_built. Both are
  // views into key.
  std::string_view service = std::string_view(key).substr(7, bar == std::string::npos ? 0 : bar - 7);
  std::string_view command = bar == std::string::npos ? std::string_view() : std::string_view(key).substr(bar + 1);

  if (service == "app") {
    if (command == "version" || command == "shell_version") return context.version;
    if (command == "name") return context.product_name;
    if (command == "identifier") return context.identifier;
    if (command == "bundle_type") return nullptr;  // the executable does not come from a bundle
    if (command == "supports_multiple_windows") return true;
  }
  if (service == "path") {
    if (command == "basename")
      return basename(args::text_arg(key, args, "path"), args::optional_text_arg(key, args, "ext"));
    if (command == "dirname") return dirname(args::text_arg(key, args, "path"));
    if (command == "extname") return extname(args::text_arg(key, args, "path"));
    if (command == "is_absolute") return fs::path(args::text_arg(key, args, "path")).is_absolute();
    if (command == "join") return join(text_list(key, args, "paths"));
    if (command == "normalize") return normalize(args::text_arg(key, args, "path"));
  }
  if (service == "app" && command == "register_listener") {
    std::string event = args::text_arg(key, args, "event");
    std::uint32_t handler = u32_arg(key, args, "handler");
    // The listener is aimed at the calling window's own label; the page does not choose a target
    // as it does with "listen".
    return listeners(hooks, key, caller.label).listen(event, page_events::Target{caller.label}, handler);
  }
  if (service == "app" && command == "remove_listener") {
    std::string event = args::text_arg(key, args, "event");
    std::uint32_t id = u32_arg(key, args, "id");
    listeners(hooks, key, caller.label).unlisten(event, id);
    return nullptr;
  }
  if (service == "event") return event_command(hooks, key, command, args, caller.label);
  if (service == "path" && command == "resolve") {
    // Starts from the process's current folder, so relative parts build on it: in /work, "a" and
    // "../b" give "/work/b". An absolute part discards what came before.
    fs::path out = fs::current_path();
    for (const auto& part : text_list(key, args, "paths")) out /= part;
    return normalize(out.string());
  }
  if (service == "path" && command == "resolve_directory") {
    std::uint32_t directory = u32_arg(key, args, "directory");
    std::optional<std::string> path = args::optional_text_arg(key, args, "path");
    // The hooks are constant, so the places are copied before the identifier is filled in from the
    // context.
    Places places = hooks.places;
    if (places.identifier.empty()) places.identifier = context.identifier;
    // A number too large for int turns negative in the cast and meets the default case of
    // base_dir, which throws.
    std::string base = base_dir(static_cast<int>(directory), places);
    return path && !path->empty() ? join({base, *path}) : base;
  }
  if (service == "webview") return webview_command(hooks, key, command, args, caller);
  if (service == "image" || service == "resources") return image_command(hooks, key, command, args);
  if (service == "opener" && command == "reveal_item_in_dir") {
    reveal(hooks, key, args);
    return nullptr;
  }
  if (service == "opener" && command == "open_url") {
    std::string url = args::text_arg(key, args, "url");
    // The scope is checked before the hook, so a refused URL is not passed to the opener.
    if (!permissions::url_allowed(url)) throw Error(fmt::format("not allowed to open the url {}", url));
    if (!hooks.open_url) throw not_built(key);
    hooks.open_url(url);
    return nullptr;
  }
  if (service == "process" && command == "restart" && hooks.restart) {
    hooks.restart();
    return nullptr;
  }
  if (service == "updater") return updater::run(context, hooks.emit, key, command, args);
  if (service == "menu" || service == "tray") {
    if (!hooks.menus) throw not_built(key);
    // The image reader captures hooks and key by reference, so it is good only while this call
    // runs.
    return hooks.menus->run(key, service, command, args,
                            [&](std::string_view name, const Value& v) { return image_arg(hooks, key, name, v); });
  }
  if (service == "window") return window_command(context, hooks, key, command, args, caller);
  throw not_built(key);
}

}  // namespace tr_desktop_lib::shell_commands
