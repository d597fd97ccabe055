// Plan graph validation and outline order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_core/graph.hpp"

using tr_core::graph::Node;

namespace {

// Checks the rules a plan must meet before it is accepted, and the order in which its tasks are
// outlined. Node keys, parents and dependencies are passed as string views, which the tests fill
// from literals that outlive every use. check() turns the outcome of validate into text, so
// refusals and passes are compared in the same way.
Node node(std::string_view key, std::optional<std::string_view> parent = std::nullopt,
          std::vector<std::string_view> deps = {}) {
  return Node{key, parent, std::move(deps)};
}

// Gives "ok" when validate returns. Exceptions of other types are not caught and fail the test.
std::string check(const std::vector<Node>& nodes) {
  try {
    tr_core::graph::validate(nodes);
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "ok";
}

}  // namespace

TEST(PlanGraph, Refusals) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::string message;
  };
  // The rows also fix the order of the checks: duplicate keys, then parents, then dependencies,
  // then cycles. A cycle message names tasks that merely wait for the loop, like C. Parents are
  // replaced by their subtasks: X needs P, hence S1 and S2, and S1 needs X, so S1 and X are named
  // while S2 is free. Likewise P1 inherits Q from P, which means Q1, and Q1 needs P1.
  std::vector<Case> cases = {
      {"duplicate keys win over other faults",
       {node("a", "nowhere"), node("a"), node("b", std::nullopt, {"b"})},
       "duplicate task keys"},
      {"unknown parent", {node("a"), node("b", "x")}, "task b has unknown parent x"},
      {"own parent", {node("a", "a")}, "task a is its own parent"},
      {"grandchild", {node("p"), node("c", "p"), node("g", "c")}, "task g is nested more than two levels deep"},
      {"outline before dependencies",
       {node("a", std::nullopt, {"zz"}), node("b", "zz")},
       "task b has unknown parent zz"},
      {"unknown dependency", {node("a", std::nullopt, {"b", "q"}), node("b")}, "task a depends on unknown task q"},
      {"self dependency", {node("a", std::nullopt, {"a"})}, "task a depends on itself"},
      {"subtask on its parent", {node("p"), node("s", "p", {"p"})}, "task s depends on its own parent or subtask p"},
      {"parent on its subtask",
       {node("p", std::nullopt, {"s"}), node("s", "p")},
       "task p depends on its own parent or subtask s"},
      {"two-task cycle and a waiter",
       {node("A", std::nullopt, {"B"}), node("B", std::nullopt, {"A"}), node("C", std::nullopt, {"A"})},
       "dependency cycle involving A, B, C"},
      {"dependency on a parent means its subtasks",
       {node("X", std::nullopt, {"P"}), node("P"), node("S1", "P", {"X"}), node("S2", "P")},
       "dependency cycle involving S1, X"},
      {"subtasks inherit their parent's dependencies",
       {node("P", std::nullopt, {"Q"}), node("P1", "P"), node("Q"), node("Q1", "Q", {"P1"})},
       "dependency cycle involving P1, Q1"},
      {"keys sorted by bytes",
       {node("b", std::nullopt, {"B"}), node("B", std::nullopt, {"b"})},
       "dependency cycle involving B, b"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.nodes), c.message) << c.name;
}

TEST(PlanGraph, Passes) {
  // An empty plan is valid.
  EXPECT_EQ(check({}), "ok");
  // A diamond, forward references, and a dependency counted once though reached twice.
  EXPECT_EQ(check({node("d", std::nullopt, {"b", "c"}), node("b", std::nullopt, {"a"}), node("c", std::nullopt, {"a"}),
                   node("a"), node("P", std::nullopt, {"a"}), node("P1", "P", {"a"})}),
            "ok");
}

TEST(PlanGraph, OutlineOrder) {
  std::vector<Node> nodes = {node("S1", "P"), node("P"), node("T"), node("S2", "P")};
  // Top-level tasks keep their given order, each followed at once by its subtasks in theirs: P
  // (1), S1 (0), S2 (3), then T (2). S1 comes after P although it was listed before it.
  EXPECT_EQ(tr_core::graph::ordered_indices(nodes), (std::vector<std::size_t>{1, 0, 3, 2}));
  EXPECT_TRUE(tr_core::graph::ordered_indices({}).empty());
}
