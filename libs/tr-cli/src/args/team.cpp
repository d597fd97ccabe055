#include "tr_cli/team.hpp"

#include "args/builder.hpp"

namespace tr_cli {

namespace {
constexpr const char* kAsHelp = "Your name in the team (default: your git user.name)";
constexpr const char* kMemberHelp = "Their name or id";
constexpr const char* kRoleHelp = "admin or member";
}  // namespace

build::ActionSet<teams::BackupAction> backup_actions() {
  using B = teams::BackupAction;
  using build::Cmd;
  build::ActionSet<B> set;
  set.add(Cmd<B::On>("on", "Back up to this folder from now on (written after each change)").pos("dir", &B::On::dir));
  set.add(Cmd<B::Off>("off", "Stop backing up from this device"));
  set.add(Cmd<B::Now>("now", "Write a snapshot now"));
  set.add(Cmd<B::Key>("key", "Show the recovery key (keep it somewhere safe, apart from the backup)"));
  return set;
}

build::ActionSet<teams::TeamAction> team_actions() {
  using T = teams::TeamAction;
  using build::Cmd;
  build::ActionSet<T> set;
  set.add(Cmd<T::Create>("create", "Create a team; you are its first admin")
              .pos("name", &T::Create::name, {.help = "The team's name"})
              .opt("member_name", &T::Create::member_name, {.long_name = "as", .help = kAsHelp}));
  set.add(Cmd<T::List>("list", "Your teams and their members"));
  set.add(Cmd<T::Invite>("invite", "Make an invite link (admins only). Stays online until someone joins")
              .opt("team", &T::Invite::team)
              .opt("role", &T::Invite::role, {.help = kRoleHelp, .def = "member"})
              .opt("no_wait", &T::Invite::no_wait,
                   {.help = "Print the link and exit (someone in the team must be online for it to work)"}));
  set.add(Cmd<T::Join>("join", "Join a team with an invite link")
              .pos("link", &T::Join::link)
              .opt("member_name", &T::Join::member_name, {.long_name = "as", .help = kAsHelp}));
  set.add(Cmd<T::Remove>("remove", "Remove a member (admins only)")
              .pos("member", &T::Remove::member, {.help = kMemberHelp})
              .opt("team", &T::Remove::team));
  set.add(Cmd<T::Role>("role", "Make a member an admin, or an admin a member (admins only)")
              .pos("member", &T::Role::member, {.help = kMemberHelp})
              .pos("role", &T::Role::role, {.help = kRoleHelp})
              .opt("team", &T::Role::team));
  set.add(Cmd<T::Rename>("rename", "Rename the team (admins only)")
              .pos("name", &T::Rename::name)
              .opt("team", &T::Rename::team));
  set.add(Cmd<T::Leave>("leave", "Leave a team (you keep what you have)").opt("team", &T::Leave::team));
  set.add(Cmd<T::Share>("share",
                        "What team sync shares by itself: everything learned on a project, but not in personal "
                        "tasks. Lists what is not shared yet")
              .opt("team", &T::Share::team)
              .opt("yes", &T::Share::yes,
                   {.help = "Share them now, also with `auto_share` off (they can't be taken back)"}));
  set.add(Cmd<T::Sync>("sync", "Sync your teams with every member now").opt("team", &T::Sync::team));
  set.add(Cmd<T::Backup>("backup",
                         "Encrypted backup of a team's learnings to a folder (say, one Nextcloud or Dropbox syncs)")
              .actions(&T::Backup::action, backup_actions())
              .opt("team", &T::Backup::team, {.global = true}));
  set.add(Cmd<T::Restore>("restore", "Bring a team's learnings back from a backup folder with its recovery key")
              .pos("path", &T::Restore::path, {.help = "The backup folder (or one .trbackup file)"})
              .opt("key", &T::Restore::key, {.help = "The recovery key (trkey1.…)"})
              .opt("member_name", &T::Restore::member_name,
                   {.long_name = "as",
                    .help = "Your name, if the team is started again here (default: your git user.name)"}));
  set.add(
      Cmd<T::Listen>("listen", "Stay online so teammates can sync with this device")
          .opt("every", &T::Listen::every, {.help = "Also sync with every member this often (seconds)", .def = "300"}));
  set.add(Cmd<T::Api>("api", "Run one Team-screen command and print its JSON result (for scripts and tests)")
              .hidden()
              .pos("name", &T::Api::name)
              .pos("args", &T::Api::args, {.def = "{}"}));
  set.add(Cmd<T::Cloud>("cloud", "The Worker-based team settings the team library uses")
              .hidden()
              .actions(&T::Cloud::action, cloud_actions()));
  return set;
}

build::ActionSet<team::CloudAction> cloud_actions() {
  using T = team::CloudAction;
  using build::Cmd;
  build::ActionSet<T> set;
  set.add(Cmd<T::Show>("show", "Show team settings (secrets show only whether they are set)"));
  set.add(Cmd<T::Set>("set", "Change team settings (written to ~/.tallowreach/memory/.env)")
              .opt("team", &T::Set::team)
              .opt("user", &T::Set::user)
              .opt("worker", &T::Set::worker, {.help = "The team's Worker URL"})
              .opt("token_stdin", &T::Set::token_stdin,
                   {.help = "Read your member token from stdin (never pass it as an argument)"})
              .opt("llm_provider", &T::Set::llm_provider, {.help = "anthropic, openai, groq, gemini or azure_openai"})
              .opt("llm_model", &T::Set::llm_model)
              .opt("llm_key_stdin", &T::Set::llm_key_stdin, {.help = "Read the LLM API key from stdin"}));
  set.add(Cmd<T::Whoami>("whoami", "Who your token belongs to"));
  set.add(Cmd<T::Members>("members", "List the team's members"));
  set.add(
      Cmd<T::AddMember>("add-member", "Add a member (or issue a new token for one); admins only. Prints the token once")
          .pos("user", &T::AddMember::user)
          .opt("admin", &T::AddMember::admin));
  set.add(Cmd<T::RemoveMember>("remove-member", "Revoke a member's token; admins only")
              .pos("user", &T::RemoveMember::user));
  set.add(Cmd<T::Api>("api", "Run one Team-screen command and print its JSON result (for scripts and tests)")
              .hidden()
              .pos("name", &T::Api::name)
              .pos("args", &T::Api::args, {.def = "{}"}));
  return set;
}

}  // namespace tr_cli
