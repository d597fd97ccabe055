#pragma once
// What the copies of one agent task server share.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "tr_remote/agent.hpp"

namespace tr_remote::agent {

struct AgentServer::Shared {
  // Held while "tasks.json" is read, changed and written back.
  std::mutex tasks_lock;
  // The times of each peer's failed "pair" answers within the window.
  std::mutex pairs_lock;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failed_pairs;
};

}  // namespace tr_remote::agent
