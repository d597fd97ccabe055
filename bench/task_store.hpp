#pragma once
// The store the sync and replica benchmarks start from: 100 goals of 100 tasks each, the same
// rows in both, checkpointed so that the database file holds them all.
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "tr_core/store.hpp"

namespace bench {

inline void fill_ten_thousand_tasks(tr_core::store::Store& store) {
  for (int g = 0; g < 100; ++g) {
    auto goal = store.create_goal("Goal " + std::to_string(g), "What goal " + std::to_string(g) + " is for", {});
    std::vector<tr_core::store::NewTask> batch;
    for (int t = 0; t < 100; ++t) {
      tr_core::store::NewTask task;
      task.key = std::to_string(t);
      task.title = "Task " + std::to_string(t) + " of goal " + std::to_string(g);
      task.description = "Do the work of step " + std::to_string(t);
      task.estimate_minutes = 30;
      batch.push_back(task);
    }
    store.insert_tasks(goal.id, batch);
  }
  store.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace bench
