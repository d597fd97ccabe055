#pragma once
// The kinds of agent programs found running in shell tabs.
#include <cstdint>
#include <string_view>

namespace tr_session::cli {

enum class Engine : std::uint8_t { claude, kiro, antigravity };

std::string_view name(Engine e);

}  // namespace tr_session::cli
