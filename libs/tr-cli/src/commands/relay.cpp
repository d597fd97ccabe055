// `tr relay`: without an action the local relay for Browser Link, until Ctrl-C; with one, the own relay of
// device sync, team sync and the remote services in config.toml. `tr browser-link install`: Browser Link's
// native-messaging host registered with Chrome.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <variant>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "tr_browser/local_relay.hpp"
#include "tr_browser/tunnel_host.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/runtime.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_sync/relays.hpp"

namespace tr_cli {

namespace {

namespace fs = std::filesystem;
namespace local_relay = tr_browser::local_relay;
namespace config = tr_core::config;

// Ends the messages of set() and reset(), as both change the saved setting and do not touch a
// running app.
constexpr const char* kRestartHint =
    "Quit and reopen Tallowreach to use it. Pair phones and browsers again, or set the same relay in the extension "
    "(Relay \u2192 Host your own).";

// Reads the saved settings and connects to nothing. The relay switch is tested before the list, so
// saved URLs are not shown while relays are off. Of the token only its presence is told.
void show() {
  const auto sync = config::Config::load(home()).sync;
  if (!sync.relay) {
    out("Relays are off: devices only connect over direct addresses.\n");
    return;
  }
  if (sync.relay_urls.empty()) {
    out("No own relay: devices are reached at their direct addresses (the default).\n");
    return;
  }
  out(fmt::format("Your own relay: {}\n", fmt::join(sync.relay_urls, ", ")));
  out(fmt::format("Token: {}\n", sync.relay_token() ? "set" : "none"));
  if (sync.relay_ca_file) out(fmt::format("Extra CA: {}\n", sync.relay_ca_file->string()));
}

// Saving is the last step: an error in the path, the settings or the connection leaves the config
// as it was.
void set(const RelayAction::Set& s) {
  std::optional<fs::path> ca_file;
  if (s.ca_file) {
    if (s.ca_file->empty()) tr_core::fail("--ca-file: the path is empty");
    // The saved path has to mean the same file from any folder: `ca.pem` given in /home/ana is
    // kept as /home/ana/ca.pem.
    ca_file = fs::absolute(*s.ca_file);
  }
  // A fresh config with just the new values, so that the check tests what is about to be saved and
  // not the relay in use so far.
  config::SyncConfig candidate;
  candidate.relay = true;
  candidate.relay_urls = {s.url};
  candidate.relay_token_setting = s.token;
  candidate.relay_ca_file = ca_file;
  // Called for the errors it may raise. It runs with --no-check too, which skips only the
  // connection.
  tr_sync::own_relays(candidate);
  if (!s.no_check) {
    std::cerr << fmt::format("Connecting to {}\u2026\n", s.url) << std::flush;
    try {
      tr_sync::check_relays(candidate);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap("not saved (add --no-check to save it anyway)", e);
    }
  }
  const fs::path saved = config::set_relay(home(), {s.url}, s.token, ca_file);
  out(fmt::format("This computer now uses your relay {} (saved in {}). {}\n", s.url, saved.string(), kRestartHint));
}

// The empty list and the two nullopts give up the URL, the token and the CA file that set()
// stores, in one call.
void reset() {
  const fs::path saved = config::set_relay(home(), {}, std::nullopt, std::nullopt);
  out(fmt::format("This computer no longer uses an own relay: devices are reached directly (saved in {}). {}\n",
                  saved.string(), kRestartHint));
}

// Tests the saved relay, where set() tests a candidate. A failure arrives as an exception, so `ok`
// is printed only after check_relays has returned.
void check() {
  const auto sync = config::Config::load(home()).sync;
  out(fmt::format("ok: connected to {}\n", tr_sync::check_relays(sync)));
}

void run_local_relay() {
  // The fixed URL always reads as a local address.
  const auto address = local_relay::addr(local_relay::kUrl).value();
  // A runtime that is already there is used; otherwise one is made in `own`. It is declared before
  // the signal set and the relay and so destroyed after them, since both use its io_context.
  std::optional<tr_core::runtime::Runtime> own;
  auto* runtime = tr_core::runtime::Runtime::current();
  if (runtime == nullptr) runtime = &own.emplace();
  asio::io_context& io = runtime->io();
  // Registered before the relay starts: a Ctrl-C during the start is then held for the async_wait
  // below instead of killing the process.
  asio::signal_set interrupt(io, SIGINT);
  auto relay = local_relay::start(io, address);
  if (!relay) {
    out(fmt::format("A relay already runs on {}.\n", address.text()));
    return;
  }
  std::promise<void> stopped;
  // The handler runs on the io_context while this thread blocks on the future, so the runtime has
  // to drive its io on another thread. An ended wait counts as a stop even when it carries an
  // error.
  interrupt.async_wait([&](const asio::error_code&, int) { stopped.set_value(); });
  out(fmt::format("Relay for Browser Link (\"This computer\") on {}, this computer only. Ctrl-C stops it.\n",
                  local_relay::kUrl));
  stopped.get_future().wait();
  relay.reset();
}

// The file Chrome is to start: its folder made canonical and its own name kept, since a link named "tr" is what
// makes the executable the command-line tool.
fs::path registered_program(const fs::path& program) {
  std::error_code ec;
  fs::path exe = program;
  // A bare `tr`, as started through PATH, has no folder to resolve. Linux gives the running file
  // through /proc/self/exe, and the result then has that file's name.
  if (!exe.has_parent_path()) {
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw tr_core::Error("finding the running executable", {ec.message()});
  }
  // With /opt/bin a link to /usr/lib/x, /opt/bin/tr becomes /usr/lib/x/tr. If the folder cannot be
  // resolved, the path is used as it stands.
  const fs::path folder = fs::canonical(exe.parent_path(), ec);
  return ec ? exe : folder / exe.filename();
}

}  // namespace

void cmd_browser_link(const Command::BrowserLink& /*install, the only action*/, const fs::path& program) {
  namespace tunnel_host = tr_browser::tunnel_host;
  std::optional<fs::path> override_dir;
  // An override that is set but empty counts as not set.
  if (auto dir = tr_core::Environment::nonempty(environment().chrome_nmh_dir)) override_dir = *dir;
  const fs::path user_home = user_folders().home;
  const auto dirs = tunnel_host::manifest_dirs(override_dir, user_home);
  // Nothing has been written at this point. The error lists the folders that were tried, or says
  // that there was no home folder to look in.
  if (dirs.empty()) {
    std::vector<std::string> looked;
    for (const auto& folder : tunnel_host::profile_folders(user_home)) looked.push_back(folder.string());
    throw tr_core::Error(
        "no Chrome profile folder found for this user",
        {fmt::format("{}; set TALLOWREACH_CHROME_NMH_DIR to the folder Chrome reads native-messaging hosts from",
                     looked.empty() ? std::string("there is no home folder to look in")
                                    : fmt::format("looked for {}", fmt::join(looked, ", ")))});
  }
  const fs::path registered = registered_program(program);
  const auto files = tunnel_host::install(registered, dirs);
  for (const auto& file : files) out(fmt::format("Registered with Chrome: {}\n", file.string()));
  out(fmt::format(
      "Chrome may now start {} for the Browser Link extension, to open the SSH tunnel of \"Over SSH\". The extension "
      "is not part of this build: once you have it, reload it in chrome://extensions, then use Over SSH \u2192 "
      "Connect.\n",
      registered.string()));
}

void cmd_relay(const Command::Relay& r) {
  if (!r.action) {
    run_local_relay();
    return;
  }
  // The last branch takes each action that is not Show, Set or Default, so a new kind of action
  // would run check() until it gets a branch of its own.
  std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RelayAction::Show>) {
          show();
        } else if constexpr (std::is_same_v<A, RelayAction::Set>) {
          set(a);
        } else if constexpr (std::is_same_v<A, RelayAction::Default>) {
          reset();
        } else {
          check();
        }
      },
      r.action->value);
}

}  // namespace tr_cli
