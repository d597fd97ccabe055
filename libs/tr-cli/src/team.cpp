#include "tr_cli/team.hpp"

#include "builder.hpp"

namespace tr_cli {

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
  set.add(Cmd<T::AddMember>("add-member",
                            "Add a member (or issue a new token for one); admins only. Prints the token once")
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

build::ActionSet<team::LibraryAction> library_actions() {
  using L = team::LibraryAction;
  using build::Cmd;
  build::ActionSet<L> set;
  set.add(Cmd<L::Add>("add", "Add a file, folder or codebase (honours .gitignore) and upload it")
              .pos("path", &L::Add::path)
              .opt("id", &L::Add::id, {.help = "Collection id (default: the folder name)"})
              .opt("title", &L::Add::title)
              .opt("team", &L::Add::team, {.help = "The team to share it with, when you're in several"}));
  set.add(Cmd<L::List>("list", "Collections known here"));
  set.add(Cmd<L::Sync>("sync", "Upload local changes, then download new manifests and indexes (not file contents)"));
  set.add(Cmd<L::Search>("search", "Search every synced collection without downloading files")
              .pos("query", &L::Search::query)
              .opt("count", &L::Search::count, {.short_name = 'n', .def = "8"})
              .opt("collection", &L::Search::collection));
  set.add(Cmd<L::Read>("read", "Print a file (downloaded on first read, then cached)")
              .pos("collection", &L::Read::collection)
              .pos("path", &L::Read::path)
              .opt("lines", &L::Read::lines, {.help = "Line range, e.g. 40:80"}));
  set.add(Cmd<L::Pull>("pull", "Write a collection (or a folder of it) to disk")
              .pos("collection", &L::Pull::collection)
              .pos("dest", &L::Pull::dest)
              .opt("subdir", &L::Pull::subdir));
  set.add(Cmd<L::Remove>("remove", "Remove a collection from the team library").pos("id", &L::Remove::id));
  return set;
}

}  // namespace tr_cli
