#pragma once
// Reading the replica's document.
#include <optional>
#include <string_view>

#include "tr_replica/crdt.hpp"

namespace tr_replica {

// The map at `key` of `obj`, when there is one.
inline std::optional<crdt::ObjId> map_under(const crdt::Document& doc, const crdt::ObjId& obj, std::string_view key) {
  auto v = doc.get(obj, key);
  if (!v || !v->is_map()) return std::nullopt;
  return *v->map();
}

}  // namespace tr_replica
