// `tr skills`: the agent skills that ship with the program, listed with their
// state in each skills folder, or installed there.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "tr_cli/skills.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/bundled_skills.hpp"
#include "tr_core/home.hpp"

namespace tr_cli::skills {

namespace {

namespace bundled = tr_core::bundled_skills;
namespace fs = std::filesystem;

// The one folder given, or the agents' folders under the home folder.
std::vector<fs::path> folders(const std::optional<fs::path>& dir) {
  if (dir) return {*dir};
  return bundled::agent_dirs(bundled::home(user_folders()));
}

void list(const std::optional<fs::path>& dir) {
  const auto dirs = folders(dir);
  for (const auto& skill : bundled::skills()) {
    std::string text = fmt::format("{} (version {})\n  {}\n", skill.name, skill.version, skill.description);
    for (const auto& d : dirs) {
      std::string state;
      try {
        state = std::string(bundled::to_string(bundled::state(d, skill)));
      } catch (const std::exception& e) {
        state = "can't read it: " + tr_core::Error::from(e).chain();
      }
      text += fmt::format("  {}: {}\n", (d / skill.name).string(), state);
    }
    out(text);
  }
}

void install(const std::optional<fs::path>& dir, bool force) {
  bool failed = false;
  for (const auto& d : folders(dir)) {
    try {
      std::string text;
      for (const auto& outcome : bundled::install_in(d, force)) text += outcome.describe() + "\n";
      out(text);
    } catch (const std::exception& e) {
      failed = true;
      err(fmt::format("{}: {}\n", d.string(), tr_core::Error::from(e).chain()));
    }
  }
  if (failed) throw tr_core::Error("some skills folders couldn't be written");
}

}  // namespace

void run(const SkillsAction& action) {
  std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, SkillsAction::Install>) {
          install(a.dir, a.force);
        } else {
          list(a.dir);
        }
      },
      action.value);
}

}  // namespace tr_cli::skills
