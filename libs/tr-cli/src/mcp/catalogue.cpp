// The tool catalogue: names, descriptions and input schemas, and the lookup of
// a tool's body by its name.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "mcp/tools.hpp"

namespace tr_cli::mcp {

namespace {

// The target kinds of a web test, in their listing order.
constexpr std::array<std::string_view, 5> kTargets = {"microbrowser", "headless", "remote", "android", "ios"};

// The double braces matter in this helper and the ones below: nlohmann::json turns a braced list
// into an object when each element is a two-element list that starts with a string. With a single
// pair of braces the result would be the array ["type", "string"], which is no schema.
Json str() { return {{"type", "string"}}; }
// The description is advice to the model that calls the tool. Conditions a schema built here
// doesn't express, such as a field needed only for one kind, are put into this text.
Json str(std::string_view description) { return {{"type", "string"}, {"description", description}}; }
// The default only tells the client what leaving the argument out means; nothing here writes it
// into the arguments. The tool body has to supply the same value itself, as create_goal does with
// value_or(false) for plan, so change both together.
Json boolean(bool fallback) { return {{"type", "boolean"}, {"default", fallback}}; }
Json boolean(bool fallback, std::string_view description) {
  return {{"type", "boolean"}, {"default", fallback}, {"description", description}};
}
// Both bounds are inclusive. They are announced to the client, and the body enforces its own:
// get_next_task announces integer(1, 20, 1) and reads the count with fallback 1 and cap 20, so a
// count of 50 is lowered to 20 there instead of being refused.
Json integer(std::int64_t min, std::int64_t max, std::int64_t fallback) {
  return {{"type", "integer"}, {"minimum", min}, {"maximum", max}, {"default", fallback}};
}
// Builds the value of an "enum". Starting from Json::array() keeps the result an array whatever
// the list holds; a default-made Json would be null for an empty list.
Json words(std::initializer_list<std::string_view> list) {
  Json out = Json::array();
  for (auto w : list) out.push_back(w);
  return out;
}

// Each tool's properties, in declaration order (the written form sorts them).
using Props = std::vector<std::pair<std::string_view, Json>>;

// Takes the list by value so that nested schemas can be moved out of it. An empty list gives {}
// and not null, and if a key is listed twice the later entry replaces the earlier one.
Json object_of(Props props) {
  Json out = Json::object();
  for (auto& [k, v] : props) out[std::string(k)] = std::move(v);
  return out;
}

}  // namespace

// Goal and task ids share this wording, so the caller sees the same form in each tool: "Goal"
// gives "Goal id, e.g. k3x9qa".
Json id_prop(std::string_view kind) {
  return {{"type", "string"}, {"description", fmt::format("{} id, e.g. k3x9qa", kind)}};
}

// The common shape of the catalogue entries. The names in required should also be keys of
// properties; nothing here compares the two lists.
Json tool(std::string_view name, std::string_view description, Json properties,
          const std::vector<std::string>& required) {
  // Null properties become an empty object and an empty required list is written as [], so both
  // keys are present with the right type even for a tool without arguments. additionalProperties
  // is false, which tells clients that an argument outside the listed ones is not part of the
  // tool.
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  schema["required"] = required;
  schema["additionalProperties"] = false;
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Works on its own copy of the tool and returns it, so the caller's value stays unchanged. tools()
// returns its entries without this mark; whoever sends the list has to pass each entry through
// here.
Json defer_unless_memory(Json tool) {
  // The pointer refers into the local copy and is used only before that copy is changed or
  // returned. The contains check comes first because operator[] on a missing key would insert a
  // null "name" into the tool.
  const Json* name = tool.is_object() && tool.contains("name") ? &tool["name"] : nullptr;
  if (name && name->is_string() && (*name == "memory_record" || *name == "memory_search")) return tool;
  // Replaces a "_meta" the tool may already have. A null tool would become an object holding just
  // this key, while an array or a string makes nlohmann::json throw.
  tool["_meta"] = {{"anthropic/alwaysLoad", false}};
  return tool;
}

// The order of the push_back calls is the order of the list. A tool needs an entry here and one
// under the same name in find_body: an entry only here would be offered but have no body, and one
// only there could be run but would not be offered.
std::vector<Json> tools() {
  std::vector<Json> out;
  out.reserve(18);

  // Only the title is required. The body turns a missing description into an empty string and a
  // missing plan into false, which agrees with the default given here.
  out.push_back(tool("create_goal", "Create a goal. With plan=true, also break it into tasks with the planner.",
                     object_of({{"title", str()}, {"description", str()}, {"plan", boolean(false)}}), {"title"}));

  // The body reads reason only when replace is true, so a reason sent without it has no effect and
  // isn't even checked for its type.
  out.push_back(tool("plan_goal",
                     "Break a goal into tasks and subtasks with dependencies and acceptance criteria. replace=true "
                     "replans the unfinished tasks of an already planned goal.",
                     object_of({{"goal_id", id_prop("Goal")},
                                {"replace", boolean(false)},
                                {"reason", str("With replace: why the old plan was wrong (used for learning)")}}),
                     {"goal_id"}));

  out.push_back(tool("list_goals", "List goals with their tasks.", object_of({{"include_done", boolean(false)}}), {}));

  // Nothing is required: without goal_id the body hands the store an empty optional, and without
  // count it asks for one task.
  out.push_back(tool("get_next_task",
                     "Get the next actionable tasks: open, unblocked, dependencies finished. In-progress tasks come "
                     "first.",
                     object_of({{"goal_id", id_prop("Goal")}, {"count", integer(1, 20, 1)}}), {}));

  out.push_back(tool("get_task", "Get one task with its acceptance criteria and dependencies.",
                     object_of({{"task_id", id_prop("Task")}}), {"task_id"}));

  {
    // "done" is left out on purpose of the schema, because the body refuses it and points to
    // complete_task, which also records the attempt and the learning. A new status has to be known
    // to parse_task_status as well as listed here.
    Json status = {{"type", "string"}, {"enum", words({"todo", "in_progress", "blocked", "cancelled"})}};
    out.push_back(tool("set_task_status",
                       "Change a task's status. Use complete_task to finish it. Pass context whenever you start, "
                       "pause or block a task, so it can be resumed later by you or anyone else.",
                       object_of({{"task_id", id_prop("Task")},
                                  {"status", std::move(status)},
                                  {"context", str("Replaces the task's context: where it stands, the files "
                                                  "involved, how to check it, what's left and what it's waiting "
                                                  "on")}}),
                       {"task_id", "status"}));
  }

  {
    // The body hands this word to parse_outcome, so the two words must stay ones that function
    // accepts.
    Json result = {{"type", "string"}, {"enum", words({"pass", "fail"})}};
    out.push_back(tool("complete_task",
                       "Record the result of working on a task. pass closes it (and its parent/goal when nothing is "
                       "left); fail records the attempt and keeps it in the queue. Returns the next task.",
                       object_of({{"task_id", id_prop("Task")},
                                  {"result", std::move(result)},
                                  {"notes", str("What was done, or why it failed")}}),
                       {"task_id", "result"}));
  }

  {
    // scope_value matters only for the scopes other than global. The required list can't state
    // such a condition, so scope_value stays out of it and its description carries the rule.
    Json scope = {{"type", "string"}, {"enum", words({"global", "repo", "language", "site"})}, {"default", "global"}};
    out.push_back(tool("add_pattern",
                       "Teach a reusable rule. The planner sees relevant patterns when planning future goals.",
                       object_of({{"trigger", str("When it applies, e.g. 'testing pages on shop.example.com'")},
                                  {"guidance", str("What to do, e.g. 'wait for #app[data-ready] before asserting'")},
                                  {"scope", std::move(scope)},
                                  {"scope_value", str("Repo name, language or domain for non-global scopes")}}),
                       {"trigger", "guidance"}));
  }

  {
    // The enum is filled from kTargets by a loop, since words() takes an initializer list and not
    // an array. The default "headless" is written separately, so it must remain one of the entries
    // of kTargets.
    Json targets = Json::array();
    for (auto t : kTargets) targets.push_back(t);
    Json target = {{"type", "string"},
                   {"enum", std::move(targets)},
                   {"default", "headless"},
                   {"description",
                    "Where to run: microbrowser (the browser the user has open in Tallowreach, so they watch and can "
                    "take over), headless, remote (a tab of Chrome on any computer, the user's own or an end user's, "
                    "paired with Tallowreach through the extension over the end-to-end encrypted link, after the "
                    "person there clicks Allow), android or ios (Appium)"}};
    // No argument is required because there are two ways to call the tool: url with verify, or
    // side_path. The description explains the choice, as a plain required list would force one of
    // them on each call.
    out.push_back(tool(
        "run_web_test",
        "Test a web page (headless Chrome by default) or a phone app. Give url + verify to have a Selenium IDE test "
        "written and run (saved to tests/tallowreach/ when it passes), or side_path to run an existing .side file. "
        "target picks where it runs: microbrowser (the browser in Tallowreach, the user watches), headless, external "
        "(a tab of the user's own Chrome through the Tallowreach extension; the user must click Allow in Chrome, so "
        "tell them first) or android/ios (through Appium; native apps need side_path). Captures screenshots, "
        "console errors and failed requests; with a Claude key, also checks the screenshots. Results feed the "
        "learning loop; with task_id the task is completed as pass/fail.",
        object_of({{"url", str()},
                   {"verify", str("What must be true on the page")},
                   {"side_path", str("Path to a .side file to run instead")},
                   {"test_name", str("With side_path: run only this test")},
                   {"task_id", id_prop("Task")},
                   {"visual", boolean(true)},
                   {"mobile", boolean(false, "Test the mobile web: phone-sized screen, touch, mobile user agent")},
                   {"target", std::move(target)},
                   {"appium_url", str("target android/ios: the Appium server (default http://127.0.0.1:4723)")},
                   {"device", str("target android/ios: device or simulator name (iOS simulators need one)")},
                   {"app", str("target android/ios: native app (.apk/.app/.ipa path or URL, or an installed app's "
                               "id); without it, the phone's browser")},
                   {"remote_browser", str("target remote: the browser's connection code (trb1.…) from the "
                                          "Tallowreach Browser Link popup; else TALLOWREACH_BROWSER_CODE")},
                   {"shared_browser", boolean(false, "Same as target microbrowser")}}),
        {}));
  }

  out.push_back(tool("search_patterns",
                     "Find learned patterns relevant to a situation (uses the current repo and languages for scoped "
                     "patterns).",
                     object_of({{"query", str()}, {"limit", integer(1, 20, 5)}}), {"query"}));

  {
    // kind is required, and its value "failed" makes why necessary too. That second rule stands in
    // the texts of why and of the tool, not in the required list.
    Json kind = {{"type", "string"}, {"enum", words({"worked", "failed", "decision", "environment", "note"})}};
    // Has no default on purpose: leaving space out is a choice of its own, described in the tool's
    // text, and naming "private" or "team" as default would tell the client something else.
    Json space = {{"type", "string"}, {"enum", words({"private", "team"})}};
    // "items" takes a nested object, hence its own double braces: a list whose elements are
    // strings.
    Json supersedes = {{"type", "array"},
                       {"items", {{"type", "string"}}},
                       {"description",
                        "IDs of learnings this one replaces (from memory_search or a memory_record reply's similar "
                        "list): they rank as older and stop being recalled"}};
    out.push_back(tool(
        "memory_record",
        "Record a learning in Tallowreach's learning memory: an approach that worked, one that failed and why, a "
        "decision, or an environment fact. A failed learning must give `why` (what made it fail) and should give "
        "`instead` when known; it is kept even after a later fix. Leave out space by default: what is learned on a "
        "project then syncs with the team, if there is one, and personal tasks stay private. Use team for learnings "
        "the whole team should reuse (shared with your teammates peer to peer), private for what must stay on this "
        "machine.",
        object_of({{"text", str("Self-contained: approach taken, outcome, and why")},
                   {"why", str("kind=failed (required): what made the approach fail")},
                   {"instead", str("kind=failed: what worked or should be done instead")},
                   {"team", str("space=team: which team (name), when you're in several")},
                   {"kind", std::move(kind)},
                   {"space", std::move(space)},
                   {"project", str("Defaults to the current repository")},
                   {"supersedes", std::move(supersedes)}}),
        {"text", "kind"}));
  }

  {
    // Also without a default, because an absent space means that both are searched and the enum
    // has no word for that.
    Json space = {
        {"type", "string"}, {"enum", words({"private", "team"})}, {"description", "Only this space (default: both)"}};
    out.push_back(tool(
        "memory_search",
        "Search Tallowreach's learning memory (what worked and what didn't, and why, in this and other projects, "
        "yours and your team's) for learnings relevant to a question. Results marked older have a newer learning on "
        "the same topic. entities=true also returns entity summaries when the optional memory graph is on.",
        object_of({{"query", str("What you want to know, e.g. 'how to run the tests in demo-app'")},
                   {"space", std::move(space)},
                   {"limit", integer(1, 30, 10)},
                   {"entities", boolean(false)}}),
        {"query"}));
  }

  // The limit is lower than in the other searches, at most 5 with 3 as default.
  out.push_back(tool("prior_work",
                     "Before researching something on the web, check whether it was researched before: earlier "
                     "research (the question, sources and conclusion, dated) from this and other sessions. Use it if "
                     "it answers the question and is recent enough; search again if it may be out of date.",
                     object_of({{"query", str("What you are about to research")}, {"limit", integer(1, 5, 3)}}),
                     {"query"}));

  // The collection filter is optional; the query alone is enough for a search.
  out.push_back(tool("library_search",
                     "Search the team library: files and codebases your team shared, indexed by meaning and by text. "
                     "Returns collection, path, line range and a snippet. Nothing is downloaded; use library_read for "
                     "the file.",
                     object_of({{"query", str("What you are looking for, in words or identifiers")},
                                {"limit", integer(1, 50, 10)},
                                {"collection", str("Only this collection")}}),
                     {"query"}));

  {
    // Written out instead of using integer(), which would demand a maximum and a default: a line
    // number has a lower bound of 1 and no upper bound known here. The copy for end is made before
    // start is moved into the property list below, since a moved-from Json would be null.
    Json start = {{"type", "integer"}, {"minimum", 1}};
    Json end = start;
    out.push_back(tool(
        "library_read",
        "Read a file from the team library (downloaded on first read, verified, then cached). At most "
        "2000 lines per call; use start_line/end_line for long files.",
        object_of(
            {{"collection", str()}, {"path", str()}, {"start_line", std::move(start)}, {"end_line", std::move(end)}}),
        {"collection", "path"}));
  }

  // The empty object says that the tool takes no arguments; together with additionalProperties
  // false, the schema admits just {}.
  out.push_back(tool("library_list", "List the collections in the team library (id, title, author, file count).",
                     Json::object(), {}));

  {
    // One tool covers the whole life of a run, chosen by this word, so the seven actions share a
    // single schema.
    Json action = {{"type", "string"},
                   {"enum", words({"start", "screenshot", "record_start", "record_stop", "navigate", "info", "stop"})}};
    // Left open on purpose, with no properties listed, because the arguments differ with the
    // action: start takes a code, record_start an fps, navigate a url. The additionalProperties
    // rule set by tool() covers the outer object only and doesn't reach into this one.
    Json args = {{"type", "object"},
                 {"description",
                  "The action's arguments, e.g. {\"code\": \"trb1.…\", \"name\": \"Checkout bug\"}, {\"fps\": 5} or "
                  "{\"url\": \"https://example.com\"}"}};
    out.push_back(tool(
        "remote_browser",
        "Use a Chrome on any computer that runs the Tallowreach Browser Link extension (end-to-end encrypted, peer "
        "to peer), with the connection code from its popup. Actions: start {code?, name?, timeout_secs?}: ask that "
        "browser for a run (code, else `browser`, else TALLOWREACH_BROWSER_CODE), and the person there picks a tab "
        "and clicks Allow; then, in that tab: screenshot (returns the picture and saves a PNG), record_start {fps?, "
        "1-10, default 5}, record_stop (saves the video as a QuickTime movie and returns its path), navigate {url}, "
        "info "
        "(url and title); stop ends the run (finishing a recording). One run at a time; the person can end it from "
        "the extension at any time.",
        object_of({{"action", std::move(action)},
                   {"browser", str("The browser's connection code (trb1.…), for start")},
                   {"args", std::move(args)}}),
        {"action"}));
  }

  // The description carries the rules on when to notify, since a schema can only check the shape
  // of message and title.
  out.push_back(
      tool("notify_user",
           "Send the user a notification on their computer and paired phone. Use it ONLY when the user asked to "
           "be notified (e.g. \"tell me when it's done\", \"ping me if the tests fail\"), when that moment "
           "comes. Don't use it to ask a question: questions and permission prompts notify the user by "
           "themselves.",
           object_of({{"message", str("What happened, in one or two short sentences")},
                      {"title", str("Optional; defaults to the session's name")}}),
           {"message"}));

  return out;
}

// Returns a pointer into the static table, valid for as long as the process runs and not to be
// freed. Names are compared exactly, including case, so "Create_Goal" finds nothing.
const ToolBody* find_body(std::string_view name) {
  // The size has to follow the number of entries. One entry too many doesn't compile, but one too
  // few leaves a last pair with an empty name and a null body, which a lookup of "" would then
  // find. notify_user also names the function in mcp.hpp with another signature; the ToolBody type
  // picks the right overload.
  static const std::array<std::pair<std::string_view, ToolBody>, 18> kBodies = {{
      {"create_goal", &create_goal},
      {"plan_goal", &plan_goal},
      {"list_goals", &list_goals},
      {"get_next_task", &get_next_task},
      {"get_task", &get_task},
      {"set_task_status", &set_task_status},
      {"complete_task", &complete_task},
      {"add_pattern", &add_pattern},
      {"run_web_test", &run_web_test},
      {"search_patterns", &search_patterns},
      {"memory_record", &memory_record},
      {"memory_search", &memory_search},
      {"prior_work", &prior_work},
      {"library_search", &library_search},
      {"library_read", &library_read},
      {"library_list", &library_list},
      {"remote_browser", &remote_browser},
      {"notify_user", &notify_user},
  }};
  // A linear scan is enough for a table this small, and it lets the entries keep the order of
  // tools() for easy comparison.
  for (const auto& [n, body] : kBodies)
    if (n == name) return &body;
  // Null means that no tool has this name; a caller must test for it before using the body.
  return nullptr;
}

}  // namespace tr_cli::mcp
