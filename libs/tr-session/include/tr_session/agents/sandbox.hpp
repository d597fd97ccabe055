#pragma once
// Confining an agent child: it may read everything, run programs and use the network, but
// write only in its working folder, the temporary folders and the tool caches; inside those
// the program's own folders, credentials, agent settings and git hooks stay read-only. The
// confinement is bubblewrap ("bwrap") with the root bound read-only.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tr_session::sandbox {

struct Rules {
  std::vector<std::filesystem::path> writable;    // in order
  std::vector<std::filesystem::path> protected_;  // read-only even inside a writable folder
};

// The rules for a working folder, the home folder (empty when unknown; home entries are
// then relative and left out of the wrap) and the program's data folder (empty: none
// besides ~/.tallowreach).
Rules rules(const std::filesystem::path& work, const std::filesystem::path& home,
            const std::filesystem::path& data_folder = {});
// Empty folders standing in, for one run, for the protected paths of the working folder that
// would be made directly in it (".git" or ".kiro" where the folder has none): made before the
// run, so that `wrap` seals them and the agent cannot make what they stand for, and removed
// when the last run holding them ends and they are still empty.
class StandIns {
 public:
  StandIns() = default;
  StandIns(const Rules& rules, const std::filesystem::path& work);
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const std::vector<std::filesystem::path>& paths() const { return held_; }

 private:
  std::vector<std::filesystem::path> held_;
};

// The command line that runs `command` under bwrap with the rules; `bwrap` is the program's
// path. Writable folders that do not exist are left out. A protected path that does not exist
// cannot be made: the writable folder it would be made in takes no new entries (its present
// entries stay writable), unless that folder is the working folder itself, where `StandIns`
// makes the folder to seal.
std::vector<std::string> wrap(const std::filesystem::path& bwrap, const std::vector<std::string>& command,
                              const Rules& rules, const std::filesystem::path& work);
// bwrap found through PATH and able to make its namespaces here; otherwise fails with
// "the sandbox cannot start: {reason}".
std::filesystem::path require(std::string_view path_list);
// The program starts itself under a sandbox of its own and must not be wrapped again.
bool sandboxes_itself(const std::filesystem::path& program);

}  // namespace tr_session::sandbox
