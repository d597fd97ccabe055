/*
 * Carries out the shell commands granted to the page, given as one key such as "plugin:path|join".
 * run cuts the key into a service and a command, then answers from the context, from the path
 * helpers, which work on text alone, or through a hook lent by the host. Updater commands are
 * handed on whole, and window commands first settle which window is meant. A result goes back as a
 * JSON value and a refusal is thrown as an Error. A key that matches no branch, or whose hook is
 * empty, ends in not_built.
 */
#include "shell_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "args.hpp"
#include "tr_core/base/error.hpp"
#include "updater.hpp"

extern char** environ;

namespace tr_desktop_lib::shell_commands {

namespace fs = std::filesystem;
using tr_core::Error;
using tr_core::json::Value;

void open_with_system(const std::string& url) {
  std::string program = "xdg-open";
  // argv needs writable characters, so the link is copied instead of casting away the const of
  // url.
  std::string link = url;
  char* argv[] = {program.data(), link.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself and need not set errno, so the message is made
  // from rc.
  if (rc != 0) throw Error(fmt::format("cannot open {}: xdg-open: {}", url, tr_core::os_error(rc)));
  // The child must be waited for or it stays a zombie, and waiting here would block the caller
  // until xdg-open ends. The thread holds its own copy of pid because this function returns first.
  // The exit status is dropped: only a failure to start reaches the caller.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Works on the text alone, so symbolic links are not followed: "a/link/../b" becomes "a/b"
// wherever the link leads. lexically_normal keeps a trailing slash, which is cut here, while the
// size test spares the root "/". Empty input gives ".".
std::string normalize(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string basename(const std::string& path, const std::optional<std::string>& ext) {
  fs::path p = fs::path(normalize(path));
  std::string name = p.filename().string();
  // Normalizing has already resolved inner dots, so "a/b/.." yields "a". What is refused here is a
  // path with no name left: the root, an empty path (now "."), or one that still ends in "..".
  if (name.empty() || name == "." || name == ".." || p == p.root_path())
    throw Error(fmt::format("`{}` has no file name", path));
  // The ending is compared as plain text, dot included: "a.txt" with ".txt" gives "a", with "txt"
  // it gives "a.". A name equal to the ending stays whole, so the result is never empty.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return name;
}

std::string dirname(const std::string& path) {
  fs::path p = fs::path(normalize(path));
  // The original text is tested for emptiness because normalize has turned it into "." by now. A
  // single relative name such as "notes.txt" passes and gives an empty parent.
  if (path.empty() || p == p.root_path()) throw Error(fmt::format("`{}` has no parent folder", path));
  return p.parent_path().string();
}

std::string extname(const std::string& path) {
  fs::path p = fs::path(path).filename();
  std::string ext = p.extension().string();
  // A leading dot alone does not start an extension, so ".bashrc" is refused, as is "dir/", whose
  // last part is empty. "a.tar.gz" gives "gz": only the last dot counts.
  if (ext.empty()) throw Error(fmt::format("`{}` has no extension", path));
  return ext.substr(1);
}

std::string join(const std::vector<std::string>& parts) {
  fs::path out;
  // An absolute part discards everything before it: "a", "/b", "c" gives "/b/c". An empty list
  // ends as ".".
  for (const auto& part : parts) out /= part;
  return normalize(out.string());
}

namespace {

Error not_built(const std::string& key) {
  return Error(fmt::format("the {} command is not part of this build yet", key));
}

std::vector<std::string> text_list(const std::string& key, const std::optional<Value>& args, std::string_view name) {
  const Value& v = args::arg(key, args, name);
  if (!v.is_array())
    throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected a sequence", args::kind_name(v)));
  std::vector<std::string> out;
  // One item that is not a string refuses the whole list, so no caller gets a partial one.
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
  std::string label = args::optional_text_arg(key, args, "label").value_or(caller.label);
  if (label != "main") throw Error(fmt::format("window \"{}\" not found", label));
}

Value window_command(const Context& context, const Hooks& hooks, const std::string& key, std::string_view command,
                     const std::optional<Value>& args, const permissions::Caller& caller) {
  // Each branch below checks the window before it reads a value or calls a hook, so a wrong label
  // changes nothing. A branch whose hook is empty is passed over and reaches not_built at the end.
  if (command == "title") {
    main_window_only(key, args, caller);
    return context.window.title;
  }
  if (command == "is_focused" && hooks.main_focused) {
    main_window_only(key, args, caller);
    return hooks.main_focused();
  }
  if (command == "set_theme" && hooks.apply_theme) {
    main_window_only(key, args, caller);
    const Value& v = args::arg(key, args, "value");
    // -1 means that nothing matched. Comparing a JSON value of another kind with a text is simply
    // false, so a number stays at -1 and is reported by its kind, while an unknown text is quoted
    // in the message.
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
    bool on = args::flag_arg(key, args, "value");
    hooks.set_main_fullscreen(on);
    return nullptr;
  }
  throw not_built(key);
}

}  // namespace

Value run(const Context& context, const Hooks& hooks, const std::string& key, const std::optional<Value>& args,
          const permissions::Caller& caller) {
  auto bar = key.find('|');
  // Skips the seven characters of "plugin:". In "plugin:path|join" the bar is at 11, so the
  // service is the 4 characters "path" and the command is "join". Without a bar both are empty and
  // the last line throws. The key must have at least seven characters, since substr throws
  // std::out_of_range past the end. Both views point into key.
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
  if (service == "opener" && command == "open_url") {
    std::string url = args::text_arg(key, args, "url");
    // The address is judged before the hook is looked at, so a forbidden link gets the same
    // refusal whether or not the host can open links.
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
  if (service == "window") return window_command(context, hooks, key, command, args, caller);
  // Unknown commands of the "app" and "path" services fall through to here too.
  throw not_built(key);
}

}  // namespace tr_desktop_lib::shell_commands
