#pragma once
// Declarations of tr-core's types that headers elsewhere name by reference only.
// An includer names some of them, and other libraries have types of the same names.
// NOLINTBEGIN(bugprone-forward-declaration-namespace)

namespace tr_core {
struct Home;
struct UserFolders;
}  // namespace tr_core
namespace tr_core::config {
struct Config;
}
namespace tr_core::store {
class Store;
}
namespace tr_core::llm {
class Router;
}
namespace tr_core::planner {
struct PlanResult;
}
namespace tr_core::learn {
struct Learned;
}
// NOLINTEND(bugprone-forward-declaration-namespace)
