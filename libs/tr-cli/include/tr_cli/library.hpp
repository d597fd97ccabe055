#pragma once
// The actions of `tr library`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tr_cli::team {

// The alternatives of LibraryAction.
namespace library_action {
struct Add {
  std::filesystem::path path{};
  std::optional<std::string> id{};
  std::optional<std::string> title{};
  std::optional<std::string> team{};
  bool operator==(const Add&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Sync {
  bool operator==(const Sync&) const = default;
};
struct Search {
  std::string query{};
  std::uint64_t count = 0;
  std::optional<std::string> collection{};
  bool operator==(const Search&) const = default;
};
struct Read {
  std::string collection{};
  std::string path{};  // inside the collection
  std::optional<std::string> lines{};
  bool operator==(const Read&) const = default;
};
struct Pull {
  std::string collection{};
  std::filesystem::path dest{};
  std::optional<std::string> subdir{};
  bool operator==(const Pull&) const = default;
};
struct Remove {
  std::string id{};
  bool operator==(const Remove&) const = default;
};
}  // namespace library_action

// The team library: collections of files shared with a team.
struct LibraryAction {
  using Add = library_action::Add;
  using List = library_action::List;
  using Sync = library_action::Sync;
  using Search = library_action::Search;
  using Read = library_action::Read;
  using Pull = library_action::Pull;
  using Remove = library_action::Remove;

  std::variant<Add, List, Sync, Search, Read, Pull, Remove> value{};
  bool operator==(const LibraryAction&) const = default;
};

}  // namespace tr_cli::team

namespace tr_cli::team {

// Runs one action through the library command interface and prints its answer.
void library_blocking(const LibraryAction& action);

}  // namespace tr_cli::team
