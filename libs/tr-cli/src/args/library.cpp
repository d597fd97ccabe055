#include "tr_cli/library.hpp"

#include "args/builder.hpp"

namespace tr_cli {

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
