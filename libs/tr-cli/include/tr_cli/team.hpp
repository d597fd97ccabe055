#pragma once
// The actions of `tr team`, of `tr team backup` and of `tr team cloud`.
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

// Runs one action of `tr team cloud` through the library's dispatcher and prints its answer.
void cloud_blocking(const CloudAction& action);

}  // namespace tr_cli::team

namespace tr_cli::teams {

// The alternatives of BackupAction.
namespace backup_action {
struct On {
  std::filesystem::path dir{};
  bool operator==(const On&) const = default;
};
struct Off {
  bool operator==(const Off&) const = default;
};
struct Now {
  bool operator==(const Now&) const = default;
};
struct Key {
  bool operator==(const Key&) const = default;
};
}  // namespace backup_action

// Encrypted backups of a team's learnings to a folder.
struct BackupAction {
  using On = backup_action::On;
  using Off = backup_action::Off;
  using Now = backup_action::Now;
  using Key = backup_action::Key;

  std::variant<On, Off, Now, Key> value{};
  bool operator==(const BackupAction&) const = default;
};

// The alternatives of TeamAction.
namespace team_action {
struct Create {
  std::string name{};
  std::optional<std::string> member_name{};  // none: the git user.name
  bool operator==(const Create&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Invite {
  std::optional<std::string> team{};
  std::string role{};  // free text: admin or member
  bool no_wait = false;
  bool operator==(const Invite&) const = default;
};
struct Join {
  std::string link{};
  std::optional<std::string> member_name{};
  bool operator==(const Join&) const = default;
};
struct Remove {
  std::string member{};
  std::optional<std::string> team{};
  bool operator==(const Remove&) const = default;
};
struct Role {
  std::string member{};
  std::string role{};
  std::optional<std::string> team{};
  bool operator==(const Role&) const = default;
};
struct Rename {
  std::string name{};
  std::optional<std::string> team{};
  bool operator==(const Rename&) const = default;
};
struct Leave {
  std::optional<std::string> team{};
  bool operator==(const Leave&) const = default;
};
struct Share {
  std::optional<std::string> team{};
  bool yes = false;
  bool operator==(const Share&) const = default;
};
struct Sync {
  std::optional<std::string> team{};
  bool operator==(const Sync&) const = default;
};
struct Backup {
  BackupAction action{};
  std::optional<std::string> team{};
  bool operator==(const Backup&) const = default;
};
struct Restore {
  std::filesystem::path path{};  // a backup folder or one .trbackup file
  std::string key{};             // the recovery key
  std::optional<std::string> member_name{};
  bool operator==(const Restore&) const = default;
};
struct Listen {
  std::int64_t every = 0;
  bool operator==(const Listen&) const = default;
};
struct Api {
  std::string name{};
  std::string args{};
  bool operator==(const Api&) const = default;
};
struct Cloud {
  team::CloudAction action{};
  bool operator==(const Cloud&) const = default;
};
}  // namespace team_action

struct TeamAction {
  using Create = team_action::Create;
  using List = team_action::List;
  using Invite = team_action::Invite;
  using Join = team_action::Join;
  using Remove = team_action::Remove;
  using Role = team_action::Role;
  using Rename = team_action::Rename;
  using Leave = team_action::Leave;
  using Share = team_action::Share;
  using Sync = team_action::Sync;
  using Backup = team_action::Backup;
  using Restore = team_action::Restore;
  using Listen = team_action::Listen;
  using Api = team_action::Api;
  using Cloud = team_action::Cloud;

  std::variant<Create, List, Invite, Join, Remove, Role, Rename, Leave, Share, Sync, Backup, Restore, Listen, Api,
               Cloud>
      value{};
  bool operator==(const TeamAction&) const = default;
};

// Runs one action of `tr team` on this device's team store.
void run(const TeamAction& action);

}  // namespace tr_cli::teams
