#pragma once
// The value lists of the command line: each value, the word typed for it and
// its help text, in the order help and errors list them.
#include <span>
#include <string_view>

#include "tr_cli/cli.hpp"

namespace tr_cli::lists {

template <typename E>
struct ListValue {
  E value;
  std::string_view name;
  std::string_view help;
};

inline constexpr ListValue<Rating> kRating[] = {
    {Rating::up, "up", ""},
    {Rating::down, "down", ""},
};

inline constexpr ListValue<ResultArg> kResult[] = {
    {ResultArg::pass, "pass", ""},
    {ResultArg::fail, "fail", ""},
};

inline constexpr ListValue<memory::PhaseArg> kPhase[] = {
    {memory::PhaseArg::start, "start", ""},
    {memory::PhaseArg::end, "end", ""},
};

inline constexpr ListValue<memory::SpaceArg> kSpace[] = {
    {memory::SpaceArg::private_, "private", ""},
    {memory::SpaceArg::team, "team", ""},
};

inline constexpr ListValue<memory::HookEvent> kHookEvent[] = {
    {memory::HookEvent::session_start, "session-start", ""},
    {memory::HookEvent::prompt, "prompt", ""},
    {memory::HookEvent::session_end, "session-end", ""},
    {memory::HookEvent::permission, "permission", "`PermissionRequest`: Tallowreach's grading for terminal tabs"},
    {memory::HookEvent::research, "research",
     "`PreToolUse` on web lookups: earlier research instead of the same lookup again"},
    {memory::HookEvent::stop, "stop", "`Stop`: keep the research the turn did"},
    {memory::HookEvent::tool_failure, "tool-failure",
     "`PostToolUseFailure`: the stored lessons about the error, right away"},
    {memory::HookEvent::subagent_start, "subagent-start",
     "`SubagentStart`: the session's learnings for the subagent's task"},
};

inline std::span<const ListValue<Rating>> values_of(Rating) { return kRating; }
inline std::span<const ListValue<ResultArg>> values_of(ResultArg) { return kResult; }
inline std::span<const ListValue<memory::PhaseArg>> values_of(memory::PhaseArg) { return kPhase; }
inline std::span<const ListValue<memory::SpaceArg>> values_of(memory::SpaceArg) { return kSpace; }
inline std::span<const ListValue<memory::HookEvent>> values_of(memory::HookEvent) { return kHookEvent; }

template <typename E>
std::string_view name_of(E v) {
  for (const auto& x : values_of(v)) {
    if (x.value == v) return x.name;
  }
  return {};
}

}  // namespace tr_cli::lists
