#include "base/args.hpp"

#include <fmt/format.h>

namespace tr_desktop_lib::args {

using tr_core::Error;
using tr_core::json::Value;

Error bad_arg(std::string_view command, std::string_view key, const std::string& reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "a sequence";
    case Value::value_t::object:
      return "a map";
    default:
      return "a number";
  }
}

namespace {

Error bytes_payload(std::string_view command, std::string_view key) {
  return bad_arg(
      command, key,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
}

}  // namespace

const Value& arg(std::string_view command, const std::optional<Value>& args, std::string_view key) {
  if (!args) throw bytes_payload(command, key);
  if (args->is_object()) {
    if (auto it = args->find(key); it != args->end()) return *it;
  }
  throw bad_arg(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string text_arg(std::string_view command, const std::optional<Value>& args, std::string_view key) {
  const Value& v = arg(command, args, key);
  if (!v.is_string()) throw bad_arg(command, key, fmt::format("invalid type: {}, expected a string", kind_name(v)));
  return v.get<std::string>();
}

bool flag_arg(std::string_view command, const std::optional<Value>& args, std::string_view key) {
  const Value& v = arg(command, args, key);
  if (!v.is_boolean()) throw bad_arg(command, key, fmt::format("invalid type: {}, expected a boolean", kind_name(v)));
  return v.get<bool>();
}

std::optional<std::string> optional_text_arg(std::string_view command, const std::optional<Value>& args,
                                             std::string_view key) {
  if (!args) throw bytes_payload(command, key);
  if (!args->is_object()) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw bad_arg(command, key, fmt::format("invalid type: {}, expected a string", kind_name(*it)));
  return it->get<std::string>();
}

}  // namespace tr_desktop_lib::args
