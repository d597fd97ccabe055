// The feature switches written into the settings file, through the one writer of settings files.
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "config/envfile.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"

namespace tr_memory::features {

void save(const std::filesystem::path& env_file, const std::vector<std::pair<Feature, bool>>& pairs) {
  config::Updates updates;
  for (auto [f, on] : pairs) updates.emplace_back(f.key(), on ? "on" : "off");
  config::EnvLock lock(env_file);
  std::error_code ec;
  auto st = std::filesystem::status(env_file, ec);
  if (ec || !std::filesystem::exists(st)) {
    config::write_env_locked(env_file, {});
    config::replace_file_locked(env_file, config::ENV_TEMPLATE);
  }
  config::write_env_locked(env_file, updates);
}

}  // namespace tr_memory::features
