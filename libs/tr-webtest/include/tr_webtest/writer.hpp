#pragma once
// Writing a test from the page: the outline of its interactive elements, the
// site's learned patterns and one model request whose checked answer becomes a
// one-test project.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_browser/side.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/llm/request.hpp"
#include "tr_core/pattern.hpp"
#include "tr_webtest/plan.hpp"

namespace tr_core::store {
class Store;
}
namespace tr_core::llm {
class Router;
}

namespace tr_webtest {

// How a written test came about.
struct PlanRecord {
  std::vector<std::pair<tr_core::llm::BackendKind, std::string>> escalations;
  tr_core::llm::BackendKind written_by = tr_core::llm::BackendKind::local;
  std::vector<std::string> patterns_used;
};

// The host part of a URL, lower-cased, with its port.
std::string host_of(std::string_view url);

// The system text of the test writer's request.
inline constexpr std::string_view TEST_WRITER_PROMPT =
    "You write Selenium IDE tests (the commands of a .side file) that check whether a web page does what the user "
    "asks.\n"
    "\n"
    "Rules:\n"
    "- Start with an `open` command for the page URL.\n"
    "- Locators: prefer `id=...`, or `css=...` using ids, names and data-testid values that appear in the page "
    "outline. Use `xpath=` or `linkText=` only when nothing better exists. Never invent elements that are not in the "
    "outline unless the page creates them after an interaction.\n"
    "- Pages often load data asynchronously: before asserting on dynamic content, wait for it "
    "(waitForElementVisible, waitForElementPresent, or waitForText).\n"
    "- Use assert* commands for the checks that decide pass or fail; verify* only for secondary checks.\n"
    "- Keep the test short and deterministic. `value` is an empty string when a command takes no value.\n"
    "- Learned patterns come from earlier runs on this site and from the user. Follow them.";

// The script that outlines the page, run as a function without arguments.
inline constexpr std::string_view OUTLINE_SCRIPT = R"JS(
const attr = (e, n) => e.getAttribute(n) || undefined;
const pick = e => ({
  tag: e.tagName.toLowerCase(), id: e.id || undefined, name: attr(e, 'name'), type: attr(e, 'type'),
  testid: attr(e, 'data-testid'), aria: attr(e, 'aria-label'), placeholder: attr(e, 'placeholder'), href: attr(e, 'href'),
  text: ((e.innerText || e.value || '').trim().replace(/\s+/g, ' ').slice(0, 60)) || undefined,
});
const els = [...document.querySelectorAll('a,button,input,select,textarea,label,h1,h2,h3,[id],[data-testid],[role=button]')]
  .slice(0, 150).map(pick);
return {title: document.title, url: location.href, elements: els};
)JS";

// The outline without null keys and without the values of password and hidden inputs.
tr_core::json::Value outline_without_secrets(tr_core::json::Value outline);

// Throws when an `open` of the plan leaves the origin of `url` or goes to an address that is not http or https.
void check_plan_origin(const TestPlanOutput& plan, std::string_view url);

// The user text of the request.
std::string writer_prompt(std::string_view url, std::string_view verify, const tr_core::json::Value& outline,
                          const std::vector<tr_core::learn::Pattern>& patterns);

// Opens the URL, outlines the page, asks the model and returns the test with how it was written.
std::pair<tr_browser::side::SideProject, PlanRecord> write_test(const tr_browser::webdriver::Session& session,
                                                                ::tr_core::store::Store& store,
                                                                const tr_core::llm::Router& router,
                                                                std::string_view url, std::string_view verify);

}  // namespace tr_webtest
