/*
 * Turns a goal into stored tasks, either by reusing the plan of a similar earlier goal or by
 * asking a model. plan_goal drives it: on a first plan it looks for a template and adapts it with
 * instantiate; otherwise it builds a prompt and schema, asks the router with check_plan as the
 * test of the answer, orders the tasks and stores them. Existing tasks are left alone until an
 * accepted plan is in hand. The schema, the decode functions and check_plan describe the same
 * answer, so a change to one usually needs the others.
 */
#include "tr_core/planner.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/llm/record.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/pattern.hpp"

namespace tr_core::planner {

// The prompt asks for more than the code tests. check_plan itself looks only at the number of
// tasks, blank keys and titles, and one criterion for each task that is no other task's parent;
// the links between tasks go to graph::validate. Ranges such as 15-240 minutes are requests to the
// model.
const std::string_view kSystemPrompt =
    "You are the planner inside a personal task agent. Break the user's goal into concrete tasks one person "
    "can work through.\n"
    "\n"
    "Rules:\n"
    "- Use 2-12 top-level tasks. Split a task into subtasks (at most 6, one level deep) only when it has clearly "
    "separate steps.\n"
    "- Each task without subtasks should take roughly 15-240 minutes. estimate_minutes is your best guess.\n"
    "- Every task needs 1-4 acceptance criteria that can be checked objectively (a command succeeds, a page "
    "shows X, a test passes). Avoid vague criteria like \"works well\".\n"
    "- depends_on lists keys of tasks that must be finished first. Include only real ordering constraints so "
    "independent work can proceed in parallel. Depending on a task that has subtasks waits for all of them. A "
    "task must never depend on its own parent or its own subtask.\n"
    "- parent is the key of the parent task, or an empty string for a top-level task.\n"
    "- keys are short, unique, snake_case.\n"
    "- List tasks in the order you would do them.\n"
    "- Do not repeat work listed as already completed.\n"
    "- Learned patterns come from the user's past work and corrections. Follow them where they apply.";

namespace {

std::string trimmed(std::string_view s) { return std::string(tr_core::text::trim_unicode(s)); }

// One code point of valid UTF-8 starting at `at`, or nothing (invalid bytes).
struct CodePoint {
  // The defaults stand for an undecodable byte: no code point, but a length of 1, so that a loop
  // adding len still moves forward.
  utf8proc_int32_t cp = -1;
  std::size_t len = 1;
};

CodePoint decode_at(std::string_view s, std::size_t at) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                            static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// The code point that ends right before `at`.
utf8proc_int32_t decode_before(std::string_view s, std::size_t at) {
  // Requires at > 0, as at - 1 would wrap around. Steps back over continuation bytes to at most 4
  // bytes before at, the longest UTF-8 sequence.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  CodePoint c = decode_at(s, start);
  // The decoded character must end exactly at the given place. For "é" with at = 2, start goes
  // from 1 to 0, the length is 2 and 0 + 2 matches; a stray continuation byte after "a" does not,
  // and gives -1.
  return start + c.len == at ? c.cp : -1;
}

bool is_space(utf8proc_int32_t c) {
  // The Unicode White_Space set, so no-break and ideographic spaces separate words as a plain
  // space does.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_separator(utf8proc_int32_t c) {
  // "-", "_" and "/" are left out, so "my-app" stays one word, while "v1.2" splits into "v1" and
  // "2".
  switch (c) {
    case ',':
    case '.':
    case ';':
    case ':':
    case '!':
    case '?':
    case '(':
    case ')':
    case '"':
    case '\'':
    case '`':
      return true;
    default:
      return is_space(c);
  }
}

// Letters and numbers of any script, "-" and "_".
bool is_word_char(utf8proc_int32_t c) {
  // Invalid bytes decode to -1 and so count as a word boundary in replace_word.
  if (c < 0) return false;
  return c == '-' || c == '_' || text::letter_or_number(static_cast<char32_t>(c));
}

// The words of `a` that are not among the words of `b`, in order, repeats kept.
std::vector<std::string> missing_from(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Holds views into b, which saves copying the words and is enough because b outlives this call.
  // The comparison is exact, with case.
  std::set<std::string_view> in_b(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& w : a)
    if (!in_b.count(w)) out.push_back(w);
  return out;
}

}  // namespace

// ---- Reading the model's answer --------------------------------------------------

void decode(const json::Node& n, PlannedTask& out) {
  static constexpr std::array<std::string_view, 7> names = {
      "key", "title", "description", "parent", "depends_on", "acceptance_criteria", "estimate_minutes"};
  json::Fields f(n, "PlannedTask", names);
  llm::detail::read_fields(f, names, [&](std::string_view k) {
    // The final branch takes estimate_minutes by elimination, so a new field needs a branch of its
    // own above it.
    if (k == "key")
      out.key = f.required<std::string>(k);
    else if (k == "title")
      out.title = f.required<std::string>(k);
    else if (k == "description")
      out.description = f.required<std::string>(k);
    else if (k == "parent")
      out.parent = f.required<std::string>(k);
    else if (k == "depends_on")
      out.depends_on = f.required<std::vector<std::string>>(k);
    else if (k == "acceptance_criteria")
      out.acceptance_criteria = f.required<std::vector<std::string>>(k);
    else
      out.estimate_minutes = f.required<std::int64_t>(k);
  });
}

void decode(const json::Node& n, PlanOutput& out) {
  json::Fields f(n, "PlanOutput", {"tasks"});
  out.tasks = f.required<std::vector<PlannedTask>>("tasks");
}

// ---- Schema and prompt ---------------------------------------------------------------

json::Value plan_schema() {
  auto typed = [](std::string_view type) {
    json::Value v = json::Value::object();
    v["type"] = type;
    return v;
  };
  auto described = [&](std::string_view type, std::string_view description) {
    json::Value v = typed(type);
    v["description"] = description;
    return v;
  };
  auto list_of_strings = [&] {
    json::Value v = typed("array");
    v["items"] = typed("string");
    return v;
  };

  json::Value props = json::Value::object();
  props["key"] = described("string", "Short unique snake_case id");
  props["title"] = described("string", "Imperative, under 80 characters");
  props["description"] = typed("string");
  // The key is required, so a top-level task cannot leave it out and sends an empty string; nodes
  // and plan_goal turn that back into no parent.
  props["parent"] = described("string", "Parent task key, or empty string for top-level");
  props["depends_on"] = list_of_strings();
  props["acceptance_criteria"] = list_of_strings();
  props["estimate_minutes"] = typed("integer");

  json::Value task = typed("object");
  task["additionalProperties"] = false;
  // Must list the same keys as the properties above and the names in decode. With
  // additionalProperties false, a key missing from the properties would be forbidden and required
  // at once.
  task["required"] = json::Value::array(
      {"key", "title", "description", "parent", "depends_on", "acceptance_criteria", "estimate_minutes"});
  task["properties"] = std::move(props);

  json::Value tasks = typed("array");
  tasks["items"] = std::move(task);

  json::Value schema = typed("object");
  schema["additionalProperties"] = false;
  schema["required"] = json::Value::array({"tasks"});
  schema["properties"] = json::Value::object();
  schema["properties"]["tasks"] = std::move(tasks);
  return schema;
}

std::string build_user_prompt(std::string_view title, std::string_view description,
                              const std::vector<model::Task>& done, const std::vector<learn::Pattern>& patterns) {
  // Headings for details, finished work and patterns appear only when there is something under
  // them, so the smallest prompt is the single "Goal:" line.
  std::string out = fmt::format("Goal: {}\n", title);
  if (!description.empty()) out += fmt::format("Details: {}\n", description);
  if (!done.empty()) {
    out += "\nAlready completed:\n";
    for (const auto& t : done) out += fmt::format("- {}\n", t.title);
  }
  if (!patterns.empty()) {
    out += "\nLearned patterns:\n";
    for (const auto& p : patterns) out += fmt::format("- When {}: {}\n", p.trigger, p.guidance);
  }
  return out;
}

// ---- Checking and ordering -----------------------------------------------------------

std::vector<graph::Node> nodes(const PlanOutput& plan) {
  // Keeps the order of plan.tasks, so node i is task i. plan_goal relies on this when it uses the
  // ordered indexes to pick tasks.
  std::vector<graph::Node> out;
  out.reserve(plan.tasks.size());
  for (const auto& t : plan.tasks) {
    graph::Node node;
    node.key = t.key;
    if (!t.parent.empty()) node.parent = std::string_view(t.parent);
    node.depends_on.assign(t.depends_on.begin(), t.depends_on.end());
    out.push_back(std::move(node));
  }
  return out;
}

void check_plan(const PlanOutput& plan) {
  // Reports a bad plan by throwing, and plan_goal hands this function to the router as its test of
  // the answer.
  if (plan.tasks.empty()) fail("plan has no tasks");
  if (plan.tasks.size() > kMaxPlanTasks) fail("plan has {} tasks (max {})", plan.tasks.size(), kMaxPlanTasks);
  std::set<std::string_view> parents;
  // Collected in a pass of its own, because a child may be listed before its parent and the next
  // loop must already know which tasks are parents.
  for (const auto& t : plan.tasks)
    if (!t.parent.empty()) parents.insert(t.parent);
  for (const auto& t : plan.tasks) {
    if (text::trim_unicode(t.key).empty() || text::trim_unicode(t.title).empty()) fail("task with empty key or title");
    // A task with subtasks may go without criteria, as its subtasks must have their own unless
    // they are parents too.
    if (parents.count(t.key)) continue;
    // Blank strings do not count, and plan_goal drops them later; a list such as ["  "] would
    // otherwise leave the stored task with no criteria.
    bool has_criterion = std::any_of(t.acceptance_criteria.begin(), t.acceptance_criteria.end(),
                                     [](const std::string& c) { return !text::trim_unicode(c).empty(); });
    if (!has_criterion) fail("task {} has no acceptance criteria", json::quote(t.key));
  }
  graph::validate(nodes(plan));
}

// ---- Templates -----------------------------------------------------------------------

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    CodePoint c = decode_at(text, i);
    // An invalid byte has cp -1 and is no separator, so it stays in the current word and the word
    // keeps its original bytes.
    if (c.cp >= 0 && is_separator(c.cp)) {
      // Runs of separators add no empty words. The clear below is needed because a moved-from
      // string has no specified content.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string replace_word(const std::vector<std::string>& removed, const std::vector<std::string>& added,
                         std::string_view text) {
  // Acts only when the two goal texts differ by exactly one word each way; with more, it is not
  // clear which word replaces which, so the text stays as it is. Repeats count: a word used twice
  // in the old goal gives two entries and no replacement.
  if (removed.size() != 1 || added.size() != 1) return std::string(text);
  const std::string_view old_word = removed.front();
  const std::string_view new_word = added.front();
  // Searching for an empty word would find it at the same place each time and the loop would never
  // end.
  if (old_word.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  while (true) {
    // Searches the original text, not the output, so a new word that contains the old one is not
    // replaced again.
    std::size_t at = text.find(old_word, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    const std::size_t end = at + old_word.size();
    // The test at == 0 must come first, as decode_before cannot look back from the start of the
    // text.
    const bool starts_word = at == 0 || !is_word_char(decode_before(text, at));
    const bool ends_word = end == text.size() || !is_word_char(decode_at(text, end).cp);
    // With "api" to "web", "Test api-docs and api" becomes "Test api-docs and web": the first hit
    // is followed by "-", a word character, and is copied unchanged.
    out.append(starts_word && ends_word ? new_word : old_word);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::vector<store::NewTask> instantiate(const store::PlanTemplate& plan_template, std::string_view goal_text) {
  // "deploy api to staging" against "deploy web to staging" leaves removed = {api} and added =
  // {web}, which is the case replace_word acts on.
  const auto old_words = words(plan_template.goal_text);
  const auto new_words = words(goal_text);
  const auto removed = missing_from(old_words, new_words);
  const auto added = missing_from(new_words, old_words);
  std::vector<store::NewTask> out;
  out.reserve(plan_template.tasks.size());
  for (const auto& t : plan_template.tasks) {
    // A full copy, so fields other than title, description and criteria, among them the links
    // between tasks, carry over as the template has them.
    store::NewTask n = t;
    n.title = replace_word(removed, added, t.title);
    n.description = replace_word(removed, added, t.description);
    for (auto& c : n.criteria) c = replace_word(removed, added, c);
    out.push_back(std::move(n));
  }
  return out;
}

// ---- Planning ------------------------------------------------------------------------

PlanResult plan_goal(store::Store& store, const llm::Router& router, std::string_view goal_id, bool replace) {
  const model::Goal goal = store.goal(goal_id);
  // The unfinished tasks stay until a valid plan is in hand.
  std::vector<model::Task> existing = store.tasks_for_goal(goal_id);
  if (!existing.empty() && !replace)
    fail("goal {} already has tasks; use --replace to replan the unfinished ones", goal_id);
  std::vector<model::Task> done;
  // Finished tasks are moved out for the prompt, which lists them as work not to repeat; existing
  // is not read after this loop.
  for (auto& t : existing)
    if (t.status == model::TaskStatus::done) done.push_back(std::move(t));

  // The same text serves for the lookup and for instantiate, so the words are compared on the text
  // that was matched.
  const std::string text = store::goal_text(goal.title, goal.description);

  // With replace set, the stored templates are passed over and the model is asked for a new plan.
  if (!replace && done.empty()) {
    std::optional<std::pair<store::PlanTemplate, float>> match;
    try {
      match = store.match_template(text, goal.repo, kTemplateSimilarity);
    } catch (const std::exception&) {
      // A failed lookup only means the model is asked.
      match.reset();
    }
    if (match) {
      const auto& [plan_template, similarity] = *match;
      // Outside the try above: once a match is found, a failure to store it reaches the caller and
      // does not fall through to the model.
      auto stored = store.insert_tasks(goal_id, instantiate(plan_template, text));
      store.use_template(goal_id, plan_template.id);
      store.set_goal_planned_by(goal_id, llm::to_string(llm::BackendKind::cache));
      std::string source_title;
      // The tasks are already stored and the title only tells where they came from, so a failed
      // lookup falls back to the template's goal text.
      try {
        source_title = store.goal(plan_template.source_goal).title;
      } catch (const std::exception&) {
        source_title = plan_template.goal_text;
      }
      PlanResult result;
      result.tasks = std::move(stored);
      result.reused_from = std::move(source_title);
      result.similarity = similarity;
      result.backend = llm::BackendKind::cache;
      // Returns with model, failures and pattern_ids as PlanResult sets them by default, since no
      // model was asked and no patterns were looked up.
      return result;
    }
  }

  const learn::MatchContext context = learn::for_goal(goal);
  std::vector<learn::Pattern> patterns;
  for (auto& [pattern, score] : store.search_patterns(context.text, context, kPlanPatterns))
    patterns.push_back(std::move(pattern));

  llm::Request request;
  request.purpose = llm::Purpose::plan;
  request.system = std::string(kSystemPrompt);
  request.prompt = build_user_prompt(goal.title, goal.description, done, patterns);
  request.schema = plan_schema();
  request.max_tokens = kPlanMaxTokens;

  // Throws when no backend gives an accepted plan. No task has been changed by then, so a failed
  // replan leaves the old tasks as they were.
  llm::Answer<PlanOutput> answer = router.ask<PlanOutput>(store, request, check_plan);
  const PlanOutput& plan = answer.value;

  std::vector<store::NewTask> batch;
  batch.reserve(plan.tasks.size());
  for (std::size_t i : graph::ordered_indices(nodes(plan))) {
    const PlannedTask& t = plan.tasks[i];
    store::NewTask n;
    // Kept exactly as written, unlike title and description: parent and depends_on refer to keys
    // by their exact text, and trimming one side would break the link.
    n.key = t.key;
    if (!t.parent.empty()) n.parent_key = t.parent;
    n.title = trimmed(t.title);
    n.description = trimmed(t.description);
    n.depends_on = t.depends_on;
    // Drops blank criteria. check_plan has made sure that a task without subtasks keeps at least
    // one; a parent may end up with none.
    for (const auto& c : t.acceptance_criteria) {
      std::string criterion = trimmed(c);
      if (!criterion.empty()) n.criteria.push_back(std::move(criterion));
    }
    // Zero or a negative number is taken as no estimate and the field stays unset, while 30 is
    // stored as 30.
    if (t.estimate_minutes > 0) n.estimate_minutes = t.estimate_minutes;
    batch.push_back(std::move(n));
  }

  PlanResult result;
  // The point where stored tasks first change on this path. The calls after it come last so that a
  // failure to store the batch leaves the goal's patterns and planner mark untouched.
  result.tasks = replace ? store.replace_open_tasks(goal_id, batch) : store.insert_tasks(goal_id, batch);
  if (replace) store.template_failed(goal_id);
  // Records the patterns put into the prompt, whether or not the model followed them; with none
  // found, an empty list is stored.
  for (const auto& p : patterns) result.pattern_ids.push_back(p.id);
  store.set_goal_patterns(goal_id, result.pattern_ids);
  // Stores the word for the backend that gave the accepted plan, which may be the second one
  // asked; the failures of the first are passed on in the result.
  store.set_goal_planned_by(goal_id, llm::to_string(answer.backend));
  result.model = std::move(answer.model);
  result.failures = std::move(answer.failures);
  result.backend = answer.backend;
  return result;
}

}  // namespace tr_core::planner
