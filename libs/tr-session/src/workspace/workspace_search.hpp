#pragma once
// The workspace search with its clock and its way of running made explicit.
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "tr_session/workspace/workspace.hpp"

namespace tr_session::workspace::detail {

struct SearchOptions {
  using Clock = std::chrono::steady_clock;
  // The clock the time budget is measured on; steady_clock when empty. Called from
  // several threads at once, so it must be safe to share.
  std::function<Clock::time_point()> now;
  // One file after another on the calling thread, without the worker pool.
  bool sequential = false;
};

SearchResults search_in(const std::vector<SearchFile>& files, std::string_view query, bool contents, bool match_case,
                        bool regex, const SearchOptions& options);

}  // namespace tr_session::workspace::detail
