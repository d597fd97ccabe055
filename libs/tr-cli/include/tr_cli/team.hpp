#pragma once
// The actions of `tr library` and of `tr team cloud`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tr_cli::team {

// The alternatives of CloudAction.
namespace cloud_action {
struct Show {
  bool operator==(const Show&) const = default;
};
struct Set {
  std::optional<std::string> team{};
  std::optional<std::string> user{};
  std::optional<std::string> worker{};
  bool token_stdin = false;  // the member token comes on standard input
  std::optional<std::string> llm_provider{};
  std::optional<std::string> llm_model{};
  bool llm_key_stdin = false;  // the LLM API key comes on standard input
  bool operator==(const Set&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Members {
  bool operator==(const Members&) const = default;
};
struct AddMember {
  std::string user{};
  bool admin = false;
  bool operator==(const AddMember&) const = default;
};
struct RemoveMember {
  std::string user{};
  bool operator==(const RemoveMember&) const = default;
};
// One command of the Team screen's interface; `args` is the text of a JSON object.
struct Api {
  std::string name{};
  std::string args{};
  bool operator==(const Api&) const = default;
};
}  // namespace cloud_action

// The team settings that reach the team memory service.
struct CloudAction {
  using Show = cloud_action::Show;
  using Set = cloud_action::Set;
  using Whoami = cloud_action::Whoami;
  using Members = cloud_action::Members;
  using AddMember = cloud_action::AddMember;
  using RemoveMember = cloud_action::RemoveMember;
  using Api = cloud_action::Api;

  std::variant<Show, Set, Whoami, Members, AddMember, RemoveMember, Api> value{};
  bool operator==(const CloudAction&) const = default;
};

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
