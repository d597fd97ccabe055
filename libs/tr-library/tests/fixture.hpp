#pragma once
// A library in a temporary folder, with settings of its own and the lexical embedder.
#include <filesystem>
#include <string>
#include <string_view>

#include "library.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/config.hpp"
#include "tr_test.hpp"

namespace tr_library_test {

namespace fs = std::filesystem;

inline tr_memory::config::Config test_settings(const fs::path& dir, tr_memory::config::Vars vars = {}) {
  if (!vars.contains("TR_USER_ID")) vars["TR_USER_ID"] = "alice";
  return tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / ".env", vars);
}

inline const tr_core::embed::Embedder& lexical() {
  static const tr_core::embed::Embedder e = tr_core::embed::Embedder::lexical();
  return e;
}

struct LibraryDir {
  tr_test::TempDir dir;
  tr_library::Library lib;
  explicit LibraryDir(tr_memory::config::Vars vars = {})
      : lib(tr_library::Library::open_at(dir / "lib", test_settings(dir.path(), std::move(vars)))) {}
  fs::path operator/(const fs::path& p) const { return dir / p; }
};

inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  tr_test::write_file(p, text);
}

}  // namespace tr_library_test
