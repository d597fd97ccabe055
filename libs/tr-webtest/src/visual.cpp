// The visual verdict: the run's last screenshots judged by Claude.

#include <fmt/format.h>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_webtest/mod.hpp"

namespace tr_webtest {

namespace {

// The wording and its length of 354 characters are repeated in EntryTest, so a change here has to
// be made there too.
constexpr std::string_view kVisualSystem =
    "You review screenshots from an automated web test. Judge whether the page visibly satisfies what the user "
    "asked to verify, and look for obvious layout problems: overlapping or cut-off content, unreadable text, "
    "missing images, error banners, blank areas where content should be. Answer \"unsure\" if the screenshots "
    "can't show it. List concrete issues only.";

std::string screenshot_base64(const std::filesystem::path& path) {
  const std::string bytes = tr_core::platform::read_whole(path, tr_core::platform::FinalLink::follow);
  return tr_core::base64::encode(bytes);
}

tr_core::json::Value verdict_schema() {
  return tr_core::json::Value{
      {"type", "object"},
      {"properties",
       {{"verdict", {{"type", "string"}, {"enum", {"pass", "fail", "unsure"}}}},
        {"issues", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
      {"required", {"verdict", "issues"}},
      {"additionalProperties", false},
  };
}

}  // namespace

// The order decides which reason is reported: a run with the check off, no key and no screenshots
// says "disabled". An empty result means visual_check can go ahead.
std::optional<std::string> visual_skip_reason(bool visual, const tr_core::llm::Router& router,
                                              const runner::RunOutcome& outcome) {
  if (!visual) return "disabled";
  // This asks only whether a Claude backend exists. A router in local mode passes here and is
  // refused later, when the question is asked.
  if (!router.claude()) return "no Claude API key";
  if (outcome.screenshots.empty()) return "no screenshots";
  return std::nullopt;
}

VisualVerdict visual_check(::tr_core::store::Store& store, const tr_core::llm::Router& router, std::string_view url,
                           std::string_view verify, const runner::RunOutcome& outcome) {
  const auto& shots = outcome.screenshots;
  // The code below takes the last element, which an empty list doesn't have.
  if (shots.empty()) tr_core::fail("no screenshots");
  tr_core::llm::Request request;
  request.purpose = tr_core::llm::Purpose::visual_check;
  // The final state goes first, then the shot before it. Of three screenshots, the third and the
  // second are sent in that order and the first is left out.
  request.images.push_back(screenshot_base64(shots.back()));
  if (shots.size() >= 2) request.images.push_back(screenshot_base64(shots[shots.size() - 2]));
  request.system = std::string(kVisualSystem);
  request.prompt =
      fmt::format("What should be true: {}\nURL: {}\nAutomated steps {}.\nThe screenshots are the final state{}.",
                  verify, url, outcome.passed ? "all passed" : "failed",
                  request.images.size() == 2 ? " and the state at the first failure" : "");
  request.schema = verdict_schema();
  request.max_tokens = 2000;
  // The empty callback adds no check of its own, so a verdict such as "Fail" comes back as
  // written.
  return router.ask<VisualVerdict>(store, request, [](const VisualVerdict&) {}).value;
}

}  // namespace tr_webtest
