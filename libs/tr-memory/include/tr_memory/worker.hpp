#pragma once
// The slow memory work that hooks hand off: the background worker, the summary of
// one turn, the queue of sessions awaiting write-back, and how the hooks start
// these as detached children of the same executable.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_memory/config.hpp"
#include "tr_memory/stack.hpp"

namespace tr_memory::hooks {

namespace fs = std::filesystem;

enum class Phase { Start, End };

// "Start" or "End", as the worker's log line writes it.
std::string_view phase_name(Phase phase);

// Starts the program (argv[0], a path) detached: standard input and output on the
// null device, standard error on `err_fd` (the null device when negative), a session
// of its own and no other descriptor. The child is never waited for, and no zombie
// stays behind. Throws tr_core::Error "cannot start {}" when it cannot be started.
void start_detached(const std::vector<std::string>& argv, int err_fd);

// `<exe> [tr] memory worker --phase start|end`, detached, its errors appended to
// "memory.log" (the memory home is created first). A failure is logged, never thrown.
void spawn_worker(const config::Config& settings, const stack::TrCommand& exe, Phase phase);
// `<exe> [tr] memory service`, likewise.
void spawn_service(const config::Config& settings, const stack::TrCommand& exe);
// `<exe> [tr] memory summarise-turn --session S --transcript T --cwd C`, likewise.
void spawn_summary(const config::Config& settings, const stack::TrCommand& exe, std::string_view session_id,
                   const fs::path& transcript, const fs::path& folder);

// Team sync, write-back of the queued sessions, upkeep and graph ingestion, one worker at a
// time per memory home ("worker.lock").
// A run asked for while another works joins it: the request waits in "worker.requests" and
// the worker that holds the lock runs once more for all the requests that came meanwhile
// (the end of a session when any of them asks for it), so workers never queue up. Logs and
// returns the line "worker <phase>: <parts joined by ' | '>", or for a joined run
// "worker <phase>: joined the running worker". Throws tr_core::Error when the memory home,
// the lock or the ledger cannot be set up, or the queue cannot be read or updated.
std::string run_worker(const config::Config& settings, Phase phase);
// The same run now, in the foreground: waits while another worker holds the lock, and then
// also runs for the requests that joined it.
std::string run_worker_now(const config::Config& settings, Phase phase);

// Learnings from the session's work since its last summary; returns
// "summary <id>: <n> learning(s)", logged when n is not zero. Throws tr_core::Error.
std::string summarise_turn(const config::Config& settings, std::string_view session_id, const fs::path& transcript,
                           const fs::path& folder);

// Queues the session for write-back with its transcript (found when not given, else
// empty) and folder. Does nothing for an empty id or with write-back switched off.
// Throws tr_core::Error on a ledger failure.
void queue_end(const config::Config& settings, std::string_view session_id, const std::optional<fs::path>& transcript,
               const fs::path& folder);

}  // namespace tr_memory::hooks
