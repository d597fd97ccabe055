#pragma once
// Which project names (folder names) belong to one git repository.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tr_core::db {
class Schema;
}

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::projects {

// The table of project names in "ledger.db".
void add_schema(tr_core::db::Schema& schema);

// Records the folder's project name with its repository when the folder lies
// in a git repository whose origin normalises; reads git's files only.
void saw(ledger::Ledger& ledger, const std::filesystem::path& folder);

// The name itself, every name of the same repository and the repository's short name.
std::set<std::string> same(const ledger::Ledger& ledger, std::string_view name);

// Repository -> its project names.
std::map<std::string, std::set<std::string>> repos(const ledger::Ledger& ledger);

// The text after the last "/".
std::string_view short_name(std::string_view repo);

// Runs saw over the folders of earlier sessions, once per ledger.
void backfill(ledger::Ledger& ledger);

// "host/owner/repo" in lower case, or none for local paths and unusable URLs.
std::optional<std::string> repo_from_url(std::string_view url);

// The origin URL of a git configuration text: the first "url" of [remote "origin"].
std::optional<std::string> origin_url(std::string_view config);

}  // namespace tr_memory::projects
