#pragma once
// The team library as a team store exchanges it with teammates: collections claimed for and
// signed into a team, what this device holds and offers, and what it takes in.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tr_team {
class TeamLibrary;
}

namespace tr_library {

// The implementation the entry sets into each team store it opens.
std::shared_ptr<const tr_team::TeamLibrary> team_library();

// Asks online teammates for a blob by its hash.
using Fetcher = std::function<std::string(std::string_view sha256)>;
// Fills the process-wide slot once; later offers are dropped.
void set_fetcher(Fetcher fetcher);

}  // namespace tr_library
