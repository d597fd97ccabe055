#include "tr_core/base/env.hpp"

#include <cstdlib>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tr_core {

std::optional<std::string> env_verbatim(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env(std::string_view name) {
  auto v = env_verbatim(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

char* const* env_block() { return environ; }

}  // namespace tr_core
