/*
 * Checks a task list as a two-level outline with dependencies, and puts such a list in outline
 * order. validate goes through keys, parents, dependencies and cycles in turn, and later stages
 * lean on earlier ones: the cycle search looks up parents without testing that they exist.
 * ordered_indices does no checks itself, and a node with an unknown parent, or one nested a level
 * too deep, is left out of its result.
 */
#include "tr_core/graph.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tr_core/base/error.hpp"

namespace tr_core::graph {

void validate(const std::vector<Node>& nodes) {
  std::unordered_map<std::string_view, const Node*> by_key;
  for (const auto& n : nodes) by_key[n.key] = &n;
  // A repeated key overwrites its earlier entry, so keys a, b, a leave two entries for three
  // nodes.
  if (by_key.size() < nodes.size()) fail("duplicate task keys");

  // Outline.
  std::unordered_map<std::string_view, std::vector<std::string_view>> subtasks;
  for (const auto& n : nodes) {
    if (!n.parent) continue;
    auto it = by_key.find(*n.parent);
    if (it == by_key.end()) fail("task {} has unknown parent {}", n.key, *n.parent);
    // Tested before the nesting rule, which a task that is its own parent would also break, so
    // that the message names the real cause.
    if (*n.parent == n.key) fail("task {} is its own parent", n.key);
    if (it->second->parent) fail("task {} is nested more than two levels deep", n.key);
    subtasks[*n.parent].push_back(n.key);
  }

  // Dependencies.
  for (const auto& n : nodes) {
    for (auto dep : n.depends_on) {
      auto it = by_key.find(dep);
      if (it == by_key.end()) fail("task {} depends on unknown task {}", n.key, dep);
      if (dep == n.key) fail("task {} depends on itself", n.key);
      // After the expansion below, either direction would make a subtask wait for itself.
      if ((n.parent && *n.parent == dep) || (it->second->parent && *it->second->parent == n.key))
        fail("task {} depends on its own parent or subtask {}", n.key, dep);
    }
  }

  // Cycles, on the leaves: a dependency on a parent is one on each of its subtasks,
  // and a subtask also waits for what its parent waits for.
  std::vector<const Node*> leaves;
  for (const auto& n : nodes)
    if (!subtasks.count(n.key)) leaves.push_back(&n);

  std::unordered_map<std::string_view, std::size_t> pending;
  std::unordered_map<std::string_view, std::vector<std::string_view>> waiting;
  for (const auto* leaf : leaves) {
    auto& count = pending[leaf->key];
    std::unordered_set<std::string_view> seen;
    auto wait_for = [&](std::string_view target) {
      // A target reached twice, say through a parent and directly, is counted once; waiting and
      // count grow together, so each entry in waiting stands for one unit of pending.
      if (seen.insert(target).second) {
        waiting[target].push_back(leaf->key);
        ++count;
      }
    };
    auto add = [&](const std::vector<std::string_view>& deps) {
      for (auto d : deps) {
        auto sub = subtasks.find(d);
        if (sub == subtasks.end()) {
          wait_for(d);
        } else {
          for (auto s : sub->second) wait_for(s);
        }
      }
    };
    add(leaf->depends_on);
    if (leaf->parent) add(by_key[*leaf->parent]->depends_on);
  }

  std::deque<std::string_view> queue;
  for (const auto* leaf : leaves)
    if (pending[leaf->key] == 0) queue.push_back(leaf->key);
  std::size_t placed = 0;
  // Takes leaves that wait for nothing and releases those waiting on them; a leaf on a cycle never
  // reaches zero and so is never placed.
  while (!queue.empty()) {
    auto key = queue.front();
    queue.pop_front();
    ++placed;
    auto it = waiting.find(key);
    if (it == waiting.end()) continue;
    for (auto w : it->second)
      if (--pending[w] == 0) queue.push_back(w);
  }
  if (placed < leaves.size()) {
    std::vector<std::string> stuck;
    // Leaves held up behind a cycle are listed too: if a and b wait for each other and c waits for
    // a, the message names a, b and c.
    for (const auto* leaf : leaves)
      if (pending[leaf->key] > 0) stuck.emplace_back(leaf->key);
    std::sort(stuck.begin(), stuck.end());
    std::string joined;
    for (const auto& k : stuck) {
      if (!joined.empty()) joined += ", ";
      joined += k;
    }
    fail("dependency cycle involving {}", joined);
  }
}

std::vector<std::size_t> ordered_indices(const std::vector<Node>& nodes) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> children;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].parent) children[*nodes[i].parent].push_back(i);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].parent) continue;
    out.push_back(i);
    // Subtasks follow their parent in input order: for A, B and A's subtask A1 the result is 0, 2,
    // 1.
    if (auto it = children.find(nodes[i].key); it != children.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace tr_core::graph
