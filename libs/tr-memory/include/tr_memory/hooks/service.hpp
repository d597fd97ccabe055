#pragma once
// The memory service: one long-lived process per memory home that keeps the models
// and the stored vectors loaded and answers the session-start and prompt hooks for
// them. Hooks reach it over "service/memory.sock" in the memory home (the folder
// owner-only, the socket 0600, the peer's uid checked against the owner's). A hook
// hands over a claim word with its request: the service takes the request by
// setting it, or the hook takes it back when the service has not within its
// budget, so a request is answered by exactly one of them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tr_memory::service {

namespace fs = std::filesystem;

// One hook as the service runs it: the event's word, the --plain switch, the
// hook's standard input, its folder, its environment ("NAME=value") and what the
// hook's program and models are (`fingerprint`).
struct Request {
  std::string event;
  bool plain = false;
  std::string input;
  std::string cwd;
  std::vector<std::string> env;
  std::string fingerprint;
};

// "service" in the memory home.
fs::path folder(const fs::path& home);

// How long a hook waits for the service to take its request, from the connection on.
inline constexpr std::chrono::milliseconds kTakeBudget{25};
// How long a hook waits for the answer of a request the service took.
inline constexpr std::chrono::milliseconds kAnswerLimit{10'000};

enum class Outcome {
  answered,  // `answer` holds what the hook prints
  absent,    // no service folder, or nothing listens: start one
  declined,  // nothing was done: answer here (the service stops when it is out of date)
  failed,    // no answer in time, the request taken back, or a refused peer: answer here
  lost,      // the service took the request and gave no answer: it may have done part of it
};

struct Reply {
  Outcome outcome = Outcome::absent;
  std::string answer;
};

// Sends the request to the home's service and waits for its answer: at most `take`
// for it to be taken, then at most `limit` for the answer. Never throws.
Reply ask(const fs::path& home, const Request& request, std::chrono::milliseconds take = kTakeBudget,
          std::chrono::milliseconds limit = kAnswerLimit);

// What runs a taken request: the bytes to send back, or none to decline it (nothing
// done). Called on one thread, one request at a time.
using Handler = std::function<std::optional<std::string>(const Request&)>;

struct Options {
  fs::path home;
  // The service ends after this long without a request.
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  // The fingerprint requests must carry; another one is declined and ends the service.
  std::string fingerprint;
  // Runs once the service holds the home's lock, before it listens (hooks answer
  // themselves meanwhile).
  std::function<void()> warm;
};

// Runs the service until it has been idle for `idle`, or a request of another
// fingerprint came. Returns false at once when another service of the home runs.
// Throws tr_core::Error when the folder or the socket cannot be set up.
bool serve(const Options& options, const Handler& handler);

}  // namespace tr_memory::service
