#pragma once
// The team library as a team store exchanges it with teammates: collections claimed for and
// signed into a team, what this device holds and offers, and what it takes in.
#include <memory>

namespace tr_team {
class TeamLibrary;
}

namespace tr_library {

// The implementation the entry sets into each team store it opens. It takes only manifests signed by members,
// no index file whose text is not in a file cached here, and never sends a file that may hold a secret.
std::shared_ptr<const tr_team::TeamLibrary> team_library();

}  // namespace tr_library
