#pragma once
// The stores the sync, replica and team benchmarks start from: goals of 100 tasks each, the same
// rows every time, checkpointed so that the database file holds them all.
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "tr_core/store.hpp"

namespace bench {

inline void fill_tasks(tr_core::store::Store& store, int goals) {
  for (int g = 0; g < goals; ++g) {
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

inline void fill_ten_thousand_tasks(tr_core::store::Store& store) { fill_tasks(store, 100); }

}  // namespace bench
