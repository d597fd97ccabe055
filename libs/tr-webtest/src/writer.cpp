// Writing a test from the page.
#include "tr_webtest/writer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <iterator>
#include <thread>

#include "tr_browser/web_address.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_webtest/runner.hpp"

namespace tr_webtest {

namespace {

// "scheme://host[:port]" of an address, lower-cased; empty without a scheme.
std::string writer_origin_of(std::string_view address) {
  const std::size_t at = address.find("://");
  if (at == std::string_view::npos) return {};
  return tr_core::unicode::lower(address.substr(0, at)) + "://" + host_of(address);
}

}  // namespace

std::string host_of(std::string_view url) {
  std::string_view part = url;
  if (auto at = url.find("://"); at != std::string_view::npos) {
    part = url.substr(at + 3);
    if (auto next = part.find("://"); next != std::string_view::npos) part = part.substr(0, next);
  }
  if (auto cut = part.find_first_of("/?#"); cut != std::string_view::npos) part = part.substr(0, cut);
  return tr_core::unicode::lower(part);
}

// An outline that isn't an object with an "elements" array comes back as it was, which includes
// the null one.
tr_core::json::Value outline_without_secrets(tr_core::json::Value outline) {
  if (!outline.is_object() || !outline.contains("elements") || !outline["elements"].is_array()) return outline;
  for (auto& e : outline["elements"]) {
    if (!e.is_object()) continue;
    // The driver answers the script's undefined keys as null.
    for (auto it = e.begin(); it != e.end();) it = it->is_null() ? e.erase(it) : std::next(it);
    if (!e.contains("type") || !e["type"].is_string()) continue;
    // Trimming and lower-casing let " Password " match too. Only the "text" key goes; the element
    // itself stays, so the model still learns that the field exists.
    const std::string type = tr_core::unicode::lower(tr_core::text::trim_ascii(e["type"].get<std::string>()));
    if (type == "password" || type == "hidden") e.erase("text");
  }
  return outline;
}

void check_plan_origin(const TestPlanOutput& plan, std::string_view url) {
  // Every file: address shares one origin.
  const std::string origin = tr_browser::is_web_address(url) ? writer_origin_of(url) : std::string();
  for (const auto& c : plan.commands) {
    if (c.command != "open") continue;
    const std::string_view target = tr_core::text::trim_unicode(c.target);
    const std::string address = runner::resolve_url(url, target);
    // An empty origin means the tested address is no web address; then the first "open" fails,
    // whatever its target.
    if (origin.empty() || !tr_browser::is_web_address(address) || writer_origin_of(address) != origin) {
      tr_core::fail("a written test must stay on {}; it may not open {}", origin.empty() ? std::string(url) : origin,
                    target);
    }
  }
}

std::string writer_prompt(std::string_view url, std::string_view verify, const tr_core::json::Value& outline,
                          const std::vector<tr_core::learn::Pattern>& patterns) {
  std::string out =
      fmt::format("URL: {}\nWhat to verify: {}\n\nPage outline:\n{}\n", url, verify, tr_core::json::write(outline));
  if (!patterns.empty()) {
    out += "\nLearned patterns:\n";
    for (const auto& p : patterns) out += fmt::format("- When {}: {}\n", p.trigger, p.guidance);
  }
  return out;
}

std::pair<tr_browser::side::SideProject, PlanRecord> write_test(const tr_browser::webdriver::Session& session,
                                                                ::tr_core::store::Store& store,
                                                                const tr_core::llm::Router& router,
                                                                std::string_view url, std::string_view verify) {
  const std::string address(url);
  // This has to come before the session opens the address, so that a refused one never reaches the
  // browser.
  tr_browser::check_web_address(address);
  session.open(address);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tr_core::json::Value outline;
  try {
    outline = outline_without_secrets(session.execute(std::string(OUTLINE_SCRIPT), {}));
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a page that blocks scripts gives no outline
    // With a null outline the prompt is still written, and the model works from the address and
    // the text to verify.
    outline = tr_core::json::Value();
  }

  tr_core::learn::MatchContext context;
  context.text = fmt::format("{}\n{}", verify, url);
  const auto found = store.search_patterns(fmt::format("{} on {}", verify, host_of(url)), context, 5);
  std::vector<tr_core::learn::Pattern> patterns;
  PlanRecord record;
  for (const auto& [pattern, similarity] : found) {
    patterns.push_back(pattern);
    // The ids are kept in the order in which the patterns appear in the prompt, so the record
    // tells which guidance the model saw.
    record.patterns_used.push_back(pattern.id);
  }

  tr_core::llm::Request request;
  request.purpose = tr_core::llm::Purpose::test_plan;
  request.system = std::string(TEST_WRITER_PROMPT);
  request.prompt = writer_prompt(url, verify, outline, patterns);
  request.schema = plan_schema();
  request.max_tokens = 4000;
  // The checks run inside the call, so a plan that breaks a rule raises its error there and not
  // after an answer was accepted.
  auto answer = router.ask<TestPlanOutput>(store, request, [&](const TestPlanOutput& plan) {
    check_plan(plan);
    check_plan_origin(plan, url);
  });

  std::vector<tr_browser::side::SideCommand> commands;
  commands.reserve(answer.value.commands.size());
  for (const auto& c : answer.value.commands) {
    // The target is trimmed just as check_plan_origin trims it, so the saved command opens what
    // was checked. The value keeps its spaces, since they may be part of the text to type or
    // compare.
    commands.push_back(
        tr_browser::side::SideCommand::make(c.command, std::string(tr_core::text::trim_unicode(c.target)), c.value));
  }
  // Only the failures are moved out of the answer; its name is still read below.
  record.escalations = std::move(answer.failures);
  record.written_by = answer.backend;
  return {tr_browser::side::SideProject::single(std::string(tr_core::text::trim_unicode(answer.value.name)), address,
                                                std::move(commands)),
          std::move(record)};
}

}  // namespace tr_webtest
