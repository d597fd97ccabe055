#pragma once
// Checks of a proposed plan's outline and dependency graph, and its outline order.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tr_core::graph {

// One task of a plan as the graph sees it; refers to texts owned by the plan.
struct Node {
  std::string_view key;
  std::optional<std::string_view> parent;
  std::vector<std::string_view> depends_on;
};

// Throws tr_core::Error with the first fault: "duplicate task keys",
// "task {} has unknown parent {}", "task {} is its own parent",
// "task {} is nested more than two levels deep", "task {} depends on unknown task {}",
// "task {} depends on itself", "task {} depends on its own parent or subtask {}",
// "dependency cycle involving {}".
void validate(const std::vector<Node>& nodes);

// Each top-level node's index followed by the indices of its subtasks, in input order.
std::vector<std::size_t> ordered_indices(const std::vector<Node>& nodes);

}  // namespace tr_core::graph
