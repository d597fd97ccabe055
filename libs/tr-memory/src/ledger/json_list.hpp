#pragma once
// A list of texts bound into a statement as one JSON array, which the statement reads with json_each.
#include <string>

#include "tr_core/base/json.hpp"

namespace tr_memory::ledger {

template <class Texts>
std::string json_list(const Texts& texts) {
  tr_core::json::Value list = tr_core::json::Value::array();
  for (const auto& text : texts) list.push_back(text);
  return tr_core::json::write(list);
}

}  // namespace tr_memory::ledger
