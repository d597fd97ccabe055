#pragma once
// A record's members in JSON, each under its own name:
//
//   json::Ordered o = TR_JSON_MEMBERS(json::Ordered, report, files, bytes, note);
//
// gives {"files": report.files, "bytes": report.bytes, "note": report.note}, in the order named
// when the tree is Ordered; a std::optional without a value is null. A member with a form of
// its own is set on the result.
//
//   TR_JSON_FIELDS(w.begin_object(), report, files, bytes).end_object();
//
// writes them as fields with a json::Writer, in the order named, and gives the writer.
#include <optional>

#include <nlohmann/json.hpp>

namespace tr_core::json {

template <class Tree, class T>
Tree member_value(const T& v) {
  return Tree(v);
}
template <class Tree, class T>
Tree member_value(const std::optional<T>& v) {
  return v ? Tree(*v) : Tree(nullptr);
}

}  // namespace tr_core::json

#define TR_JSON_MEMBER(m) tr_json_object[#m] = ::tr_core::json::member_value<Tree>(tr_json_record.m);
#define TR_JSON_MEMBERS(TreeType, record, ...)                             \
  [](const auto& tr_json_record) {                                         \
    using Tree = TreeType;                                                 \
    Tree tr_json_object = Tree::object();                                  \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(TR_JSON_MEMBER, __VA_ARGS__)) \
    return tr_json_object;                                                 \
  }(record)

#define TR_JSON_FIELD(m) tr_json_writer.field(#m, tr_json_record.m);
#define TR_JSON_FIELDS(writer, record, ...)                               \
  [](auto& tr_json_writer, const auto& tr_json_record) -> auto& {         \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(TR_JSON_FIELD, __VA_ARGS__)) \
    return tr_json_writer;                                                \
  }                                                                       \
  (writer, record)
