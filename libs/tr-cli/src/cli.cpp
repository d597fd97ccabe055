#include "tr_cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "tr_core/error.hpp"

namespace tr_cli {

std::unique_ptr<CLI::App> Cli::command_tree(Cli& target) {
  (void)target;
  auto app = std::make_unique<CLI::App>(kAbout, "tr");
  app->set_version_flag("-V,--version", std::string("tr ") + kVersion, "Print version");
  app->set_help_flag("-h,--help", "Print help");
  return app;
}

Cli Cli::parse(const std::vector<std::string>& args) {
  Cli cli;
  auto app = command_tree(cli);
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments in reverse order
  try {
    app->parse(rest);
  } catch (const CLI::CallForHelp&) {
    std::cout << app->help();
    std::exit(0);
  } catch (const CLI::CallForVersion&) {
    std::cout << app->version() << "\n";
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    std::exit(2);
  }
  if (cli.command.empty()) {
    std::cerr << app->help();
    std::exit(2);
  }
  return cli;
}

void run(const Cli& cli) { throw tr_core::Error("unknown command " + cli.command); }

}  // namespace tr_cli
