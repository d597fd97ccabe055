// The web tests' actions of the action API.
#include "tr_webtest/actions.hpp"

#include <cstdint>
#include <utility>

#include "tr_core/api.hpp"
#include "tr_webtest/test_run.hpp"

namespace tr_webtest::actions {

namespace {

// {"runs": the newest runs first, at most "count" of them}.
tr_core::json::Value test_runs(::tr_core::store::Store& store, const tr_core::json::Value& args) {
  const auto limit = ::tr_core::api::count_arg(args, "count");
  tr_core::json::Value runs = tr_core::json::Value::array();
  for (const auto& run : stored_runs(store, static_cast<std::int64_t>(limit))) runs.push_back(run_value(run));
  tr_core::json::Value out = tr_core::json::Value::object();
  out["runs"] = std::move(runs);
  return out;
}

}  // namespace

// Answers test_runs here and passes other names, with their arguments unchanged, to the core
// dispatcher, so an action added to this library needs its branch before that final call.
tr_core::json::Value dispatch(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                              const tr_core::Home& home, std::string_view name, const tr_core::json::Value& args) {
  if (name == "test_runs") {
    // Arguments that are not an object, such as null, are swapped for an empty object, so count
    // reads as absent. Both sides of the conditional are const lvalues, which passes args on by
    // reference without a copy.
    static const tr_core::json::Value empty = tr_core::json::Value::object();
    return test_runs(store, args.is_object() ? args : empty);
  }
  return ::tr_core::api::dispatch(store, router, home, name, args);
}

}  // namespace tr_webtest::actions
