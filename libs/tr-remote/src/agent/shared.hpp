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
  // The times of the failed "pair" answers within the window, by peer, by address and of everyone.
  std::mutex pairs_lock;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failed_pairs;
  // The connections of unpaired peers being served, in all and by address.
  std::mutex places_lock;
  int unpaired = 0;
  std::map<std::string, int> unpaired_at;
};

}  // namespace tr_remote::agent
