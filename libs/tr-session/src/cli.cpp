/*
 * Gives each engine its fixed lowercase name; a value outside the enumerators gives "claude".
 */
#include "tr_session/cli.hpp"

namespace tr_session::cli {

std::string_view name(Engine e) {
  switch (e) {
    case Engine::claude:
      return "claude";
    case Engine::kiro:
      return "kiro";
    case Engine::antigravity:
      return "antigravity";
  }
  return "claude";
}

}  // namespace tr_session::cli
