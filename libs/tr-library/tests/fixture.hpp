#pragma once
// A library in a temporary folder, with settings of its own and the lexical embedder; devices with a team
// store and their library, and the generated sentence model whose chunks teammates share.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "build.hpp"
#include "library.hpp"
#include "test_model.hpp"
#include "tr_core/embed.hpp"
#include "tr_library/team_library.hpp"
#include "tr_memory/config.hpp"
#include "tr_team/lib/teams.hpp"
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

// The generated sentence model, whose vectors teammates share (the lexical embedder's go as words alone).
inline const tr_core::embed::Embedder& sentence_model() {
  static const tr_core::embed::Embedder e = [] {
    tr_test::use_test_model();
    return tr_core::embed::Embedder::load();
  }();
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

// A device with a team store and its library, its memory settings made of `vars`.
struct TeamHome {
  tr_test::TempDir dir;
  tr_memory::config::Vars vars;
  tr_team::Teams teams = tr_team::Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db");
  explicit TeamHome(tr_memory::config::Vars vars = {}) : vars(std::move(vars)) {
    teams.set_library(tr_library::team_library());
  }
  const std::string& id() const { return teams.id(); }
  tr_library::Library library() const {
    const auto& at = teams.library_home();
    return tr_library::Library::open_at(at, tr_memory::config::Config::from_vars(at, at / ".env", vars));
  }
  // A collection of the files, indexed with the sentence model (or the embedder given), their
  // blobs cached.
  void add(const std::string& id, const std::map<std::string, std::string>& files,
           const tr_core::embed::Embedder& embedder = tr_library_test::sentence_model()) const {
    const fs::path src = dir / ("src-" + id);
    fs::remove_all(src);
    for (const auto& [p, text] : files) put(src / p, text);
    auto lib = library();
    tr_library::build::add(lib, src.string(), {.id = id, .embedder = &embedder});
  }
};

// One connection between two stores in this process.
struct Wire : tr_team::Channel {
  const TeamHome& from;
  const TeamHome& to;
  std::string last;
  Wire(const TeamHome& f, const TeamHome& t) : from(f), to(t) {}
  std::string request(const std::string& text) override {
    last = text;
    return to.teams.answer_json(from.id(), text);
  }
  void finish(const std::string& text) override { to.teams.take_final(from.id(), last, text); }
  // Answers at once: nothing is left waiting.
  void abandon() override {}
};

inline tr_team::SyncReport sync(const TeamHome& from, const TeamHome& to, const std::string& team) {
  Wire w(from, to);
  return from.teams.sync_through(team, to.id(), w);
}

inline void join(const TeamHome& joiner, const TeamHome& admin, const std::string& team, const std::string& name) {
  const auto link =
      admin.teams.invite(team, tr_team::log::Role::member,
                         tr_net::EndpointAddr::parse_json(fmt::format(R"({{"id":"{}","addrs":[]}})", admin.id())));
  Wire w(joiner, admin);
  joiner.teams.join(tr_team::Link::decode(link.encode()), name, admin.id(), w);
}

}  // namespace tr_library_test
