#include "app/entry.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string_view>

#include "app/desktop.hpp"
#include "page/page.hpp"
#include "tr_browser/tunnel_host.hpp"
#include "tr_cli/cli.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/runtime.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_core/legacy.hpp"
#include "tr_core/store.hpp"
#include "tr_webtest/test_run.hpp"

namespace tr_entry {

namespace {

// The path of the running executable as the kernel reports it, without
// resolving a link it was started through: /proc/self/exe is resolved, so the
// name comes from argv[0] when it names an existing path, otherwise from
// /proc/self/exe.
std::string executable_path(const char* argv0, const tr_core::Environment& env) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (argv0 && *argv0) {
    std::string a = argv0;
    if (a.find('/') != std::string::npos && fs::exists(fs::symlink_status(a, ec))) return a;
  }
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // A name given on PATH (no slash) is the name the link or file was found under: where the search finds it
  // when that is this executable (another program of the name may come first), else the name alone.
  if (argv0 && *argv0 && std::string(argv0).find('/') == std::string::npos) {
    if (auto found = tr_core::platform::find_program(argv0, tr_core::Environment::nonempty(env.path).value_or(""));
        found && found->has_parent_path() && fs::equivalent(*found, p, ec))
      return found->string();
    return std::string(argv0);
  }
  return p.string();
}

// The file stem: the name without its last extension; a name that begins with
// a dot and has no other dot counts whole.
std::string file_stem(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

bool stem_is_tr(const std::string& exe_path) {
  std::string stem = file_stem(exe_path);
  return stem.size() == 2 && (stem[0] == 't' || stem[0] == 'T') && (stem[1] == 'r' || stem[1] == 'R');
}

Choice choose(const std::vector<std::string>& args, const std::string& exe_path) {
  if (args.size() >= 2 && args[1] == "tr") return Choice::cli_switch;
  if (!exe_path.empty() && stem_is_tr(exe_path)) return Choice::cli_stem;
  return Choice::desktop;
}

int cli_main(const std::vector<std::string>& args, const std::string& program, const tr_core::Environment& env) {
  auto report = [](const tr_core::Error& e) {
    // Messages can carry stored text and services' replies.
    std::cerr << tr_core::text::printable(e.report()) << std::flush;
    return 1;
  };
  try {
    if (auto origin = tr_browser::tunnel_host::launched_by_chrome(args)) {
      tr_browser::tunnel_host::Options options;
      if (auto ssh = tr_core::Environment::nonempty(env.ssh)) options.ssh = *ssh;
      tr_core::runtime::Runtime rt;
      rt.block_on([&] { tr_browser::tunnel_host::serve(*origin, rt.io(), options); });
      return 0;
    }
    tr_cli::Cli cli = tr_cli::Cli::parse(args);
    {
      tr_core::runtime::Runtime rt;
      // `tr serve` serves the page this executable carries.
      rt.block_on([&] {
        tr_cli::run(
            cli, env, [](std::string_view key) { return tr_desktop_lib::page::get(key); }, program);
      });
    }
    return 0;
  } catch (const std::exception& e) {
    return report(tr_core::Error::from(e));
  }
}

int main_entry(int argc, char** argv) {
  tr_core::legacy::adopt_old_env();
  // The process's environment, read once here and passed in.
  const tr_core::Environment env = tr_core::Environment::from_process();
  tr_core::Bundle::use(tr_core::Bundle::from(env));
  // The tables the libraries above tr-core keep in the store's file.
  tr_core::store::add_schema_steps(tr_webtest::add_schema);
  std::vector<std::string> args(argv, argv + argc);
  const std::string program = executable_path(argc > 0 ? argv[0] : nullptr, env);
  // Chrome starts the host by whatever name the manifest gives.
  if (tr_browser::tunnel_host::launched_by_chrome(args)) return cli_main(args, program, env);
  switch (choose(args, program)) {
    case Choice::cli_switch: {
      std::vector<std::string> cli_args{"tr"};
      cli_args.insert(cli_args.end(), args.begin() + 2, args.end());
      return cli_main(cli_args, program, env);
    }
    case Choice::cli_stem:
      return cli_main(args, program, env);
    case Choice::desktop:
      return tr_desktop_lib::run(args, env);
  }
  return 0;
}

}  // namespace tr_entry
