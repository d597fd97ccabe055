#pragma once
// The action API as every front door serves it (the page, `tr serve`, paired
// phones, the microbrowser service): the web tests' actions, here "test_runs",
// and every other name through tr_core::api::dispatch.
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_core/fwd.hpp"

namespace tr_webtest::actions {

// Runs the named action, as tr_core::api::dispatch does.
tr_core::json::Value dispatch(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                              const tr_core::Home& home, std::string_view name, const tr_core::json::Value& args);

}  // namespace tr_webtest::actions
