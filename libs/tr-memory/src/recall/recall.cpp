/*
 * Builds the memory digest, a text of limited length made of graph facts, learnings and earlier
 * research for one project and query. The graph is asked on its own thread while the ledger is
 * searched, and a cache file stands in when its answer is late. Everything found becomes an item
 * with a section and a priority; the text is rendered, and the lowest items are dropped until it
 * fits. Only what is still shown after that is reported back and recorded as used, so recording
 * has to follow fitting. Failures in searching, caching or recording make the digest poorer but do
 * not stop it.
 */
#include "tr_memory/recall.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tr_core/base/db.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/graphiti.hpp"
#include "tr_memory/knowledge.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_memory::recall {

// Returns trimmed copies of the candidates that match neither an earlier kept line nor a known
// one, in their order. Lines that are blank after trimming are dropped.
std::vector<std::string> distinct_lines(const std::vector<std::string>& candidates,
                                        std::span<const std::string> known) {
  std::vector<std::string> kept;
  for (auto& line : candidates) {
    std::string_view t = tr_core::text::trim_unicode(line);
    if (t.empty()) continue;
    bool repeat = false;
    for (const auto& k : kept)
      if (writeback::same_text(t, k)) {
        repeat = true;
        break;
      }
    if (!repeat)
      for (const auto& k : known)
        if (writeback::same_text(t, k)) {
          repeat = true;
          break;
        }
    if (!repeat) kept.emplace_back(t);
  }
  return kept;
}

// Only moves guidance ahead of the rest; inside both groups the order stays, so search hits still
// come before recent learnings.
void guidance_first(std::vector<std::pair<Episode, bool>>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    bool ga = a.first.text.starts_with("User guidance: "), gb = b.first.text.starts_with("User guidance: ");
    return ga && !gb;
  });
}

// Compares learning ids by exact text, unlike distinct_lines, which leaves the decision to
// same_text. A hit is dropped when its id stands in either list.
std::vector<research::Hit> research_not_placed(std::vector<research::Hit> hits, std::span<const std::string> exclude,
                                               std::span<const std::string> placed) {
  std::vector<research::Hit> out;
  for (auto& h : hits) {
    bool found = std::find(exclude.begin(), exclude.end(), h.research.learning) != exclude.end() ||
                 std::find(placed.begin(), placed.end(), h.research.learning) != placed.end();
    if (!found) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace tr_memory::recall

namespace tr_memory::recall {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGuidance = "User guidance: ";
constexpr std::size_t kLineMax = 220;
constexpr std::size_t kMaxFacts = 10;
constexpr std::size_t kMaxLearnings = 6;
constexpr float kTaskCosine = 0.35f;
constexpr float kResearchMin = 0.6f;
constexpr float kProvenScore = 0.72f;

// The text without trailing white space.
std::string_view trim_end(std::string_view s) {
  // Walks forward by whole characters and remembers the byte after the last one that is not a
  // space: "ab  " ends at 2, and text of only spaces ends at 0 and becomes empty.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = tr_core::unicode::decode(s, i);
    i += d.len;
    if (!tr_core::unicode::is_space(d.cp)) end = i;
  }
  return s.substr(0, end);
}

std::size_t chars(std::string_view s) { return tr_core::unicode::char_count(s); }

// The trimmed facts that repeat neither a kept fact nor an exclusion.
std::vector<std::string> clean_facts(const std::vector<std::string>& facts, std::span<const std::string> exclude) {
  return distinct_lines(facts, exclude);
}

constexpr std::uint64_t kGraphFacts = 8;
// What a digest keeps of its recall budget for the steps after the graph's answer.
constexpr std::chrono::milliseconds kFinishing{100};

using Facts = std::optional<std::vector<std::string>>;

// The graph's answer to one query, asked on a detached thread that owns copies of
// what it uses. A late answer is dropped with the shared promise.
class GraphQuestion {
 public:
  // Starts asking at once and returns without waiting. The thread holds the promise, the settings
  // and the query itself, because it may outlive this object and the caller's query view.
  GraphQuestion(const config::Config& config, std::string_view query) {
    auto answer = std::make_shared<std::promise<Facts>>();
    result_ = answer->get_future();
    try {
      std::thread([answer, config, query = std::string(query)] {
        Facts facts;
        // An exception that left the thread's function would end the whole process. Caught here,
        // it leaves facts unset, and the waiting side still gets its answer.
        try {
          auto graph = graphiti::Graphiti::connect(config);
          const std::vector<std::string> groups = {"private", "team"};
          facts = graph.search_facts(query, groups, kGraphFacts);
        } catch (...) {  // no facts
        }
        answer->set_value(std::move(facts));
      }).detach();
    } catch (const std::exception&) {  // no thread: no facts
      result_ = {};
    }
  }

  // The facts when they came by the deadline.
  Facts wait_until(std::chrono::steady_clock::time_point deadline) {
    // The result is unset when the thread could not start, the deadline passed or the graph
    // failed; an empty list means that the graph answered with no facts. A successful get empties
    // the future, so a second call returns nothing.
    if (!result_.valid() || result_.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::future<Facts> result_;
};

// Replaces the cached facts through a temporary file and a rename, so a reader sees either the old
// or the new content and not half of it. An empty list writes an empty file, which read_facts
// later returns as an answer with no facts. Failures are ignored, since the cache only backs up a
// slow graph.
void write_facts(const fs::path& file, const std::vector<std::string>& facts) {
  std::string text;
  if (!facts.empty()) {
    text = "Facts from the memory graph:\n";
    bullet_lines(facts, text);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  static std::atomic<std::uint64_t> counter{0};
  fs::path tmp = file;
  // The process id keeps processes apart and the counter keeps threads apart, as in
  // x-task.md.4711-0.tmp. The name stays in the target's directory, so the rename does not cross
  // file systems.
  tmp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    // Closing flushes the buffer, so the check after it also catches a write that fails only at
    // the end, such as on a full disk.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
}

// Reads back what write_facts wrote: lines starting with "- " are facts, and the heading is passed
// over. Unset means that the file could not be opened or read, which the digest treats differently
// from an empty cache.
std::optional<std::vector<std::string>> read_facts(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> facts;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("- ")) facts.push_back(line.substr(2));
  }
  if (in.bad()) return std::nullopt;
  return facts;
}

// Builds a line such as "[kind; team, author; via agent; older; L2] text". render searches these
// lines for "[procedure", "; team, " and "] User guidance: " to choose its instructions, so the
// two have to change together.
std::string learning_line(const Episode& e, bool older, std::uint8_t level, bool guidance, bool confirmed) {
  std::string space = e.space == Space::team ? fmt::format("team, {}", e.author) : std::string("private");
  std::string via = e.agent ? fmt::format("; via {}", *e.agent) : std::string();
  std::string trust;
  // Unconfirmed guidance says so even at level 2 or above; the level is shown only when this mark
  // is not.
  if (guidance && !confirmed)
    trust = "; unconfirmed";
  else if (level >= 2)
    trust = fmt::format("; L{}", level);
  std::string body = e.full_text();
  // A long procedure is rebuilt from its failed command, steps and verify command, because the cut
  // to 220 characters could otherwise remove the part that says what to run.
  if (e.kind == Kind::procedure && e.procedure && chars(body) > kLineMax) {
    std::vector<std::string> steps;
    for (const auto& s : e.procedure->steps) steps.push_back(fmt::format("`{}`", s));
    std::string verify = e.procedure->verify ? fmt::format(" Verify with `{}`.", *e.procedure->verify) : std::string();
    body = fmt::format("`{}` fails here; run {} instead.{}", e.procedure->failed, fmt::join(steps, " then "), verify);
  }
  return clip(fmt::format("[{}; {}{}{}{}] {}", e.kind.name(), space, via, older ? "; older" : "", trust, body),
              kLineMax);
}

// Proven research gets up to 700 characters of its conclusion, since the digest tells the reader
// to answer from it; the rest gets 160. The source and the replacement note are added after the
// cuts, so a long conclusion cannot push them out.
std::string research_line(const research::Hit& h, research::Time now, bool proven) {
  const auto& r = h.research;
  std::string source = r.sources.empty() ? std::string() : fmt::format(" Source: {}", r.sources.front());
  std::string replaced = h.replaced ? fmt::format(" (It {}.)", *h.replaced) : std::string();
  if (proven)
    return fmt::format("Researched {} ({}), \"{}\": {}{}{}", r.date(now), h.trust_label(now), clip(r.question, 120),
                       clip(r.conclusion, 700), source, replaced);
  return fmt::format("({}, {}) \"{}\": {}{}{}", r.date(now), h.trust_label(now), clip(r.question, 100),
                     clip(r.conclusion, 160), source, replaced);
}

// A learning to record once fitting is done. The item is an index into the digest's items, whose
// dropped flag decides whether it is recorded, and research chooses which kind of use is written.
struct ServedRecord {
  std::string learning;
  bool research = false;
  std::size_t item = 0;
};

void note_served(const tr_core::Home& home, std::uint64_t shown) {
  if (home.dir.empty()) return;  // settings not loaded from a home count nothing
  try {
    tr_core::telemetry::record(home, tr_core::telemetry::Event::recall_served(shown));
  } catch (...) {  // usage counts never stop the memory
  }
}

}  // namespace

// Makes the text one line of at most max characters, with the ellipsis counted: "abcdef" at 4
// becomes "abc…". Spaces before the ellipsis are trimmed, so the result can be shorter than max.
std::string clip(std::string_view text, std::size_t max) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (chars(line) <= max) return line;
  // Without this case max - 1 would wrap around to the largest size and nothing would be cut.
  if (max == 0) return "…";
  return fmt::format("{}…", trim_end(tr_core::unicode::first_chars(line, max - 1)));
}

// Appends to out. The "- " prefix is also what read_facts looks for in the cache file.
void bullet_lines(std::span<const std::string> texts, std::string& out) {
  for (const auto& t : texts) fmt::format_to(std::back_inserter(out), "- {}\n", t);
}

// Writes the items that are not dropped, grouped by section: 0 facts, 2 proven research, 1
// learnings, 3 other research, in that order. A continuation leaves out the opening, some headings
// and the closing instructions, and it is empty when no item is left and nothing was shortened. It
// changes no item, so the fitting loop can call it again after each drop.
std::string render(std::string_view project, std::string_view graph_note, bool continuation,
                   std::span<const Item> items, bool shortened) {
  auto section = [&](std::uint8_t s) {
    std::vector<std::string> lines;
    for (const auto& i : items)
      if (!i.dropped && i.section == s) lines.push_back(i.text);
    return lines;
  };
  const bool any = std::any_of(items.begin(), items.end(), [](const Item& i) { return !i.dropped; });
  std::string out;
  if (!continuation) {
    out += fmt::format("Learning memory for project `{}`{}.\n", project, graph_note);
    if (!any) out += "No learnings recorded yet for this project.\n";
  } else if (any) {
    out += fmt::format("More from learning memory for this task{}:\n", graph_note);
  }
  if (auto facts = section(0); !facts.empty()) {
    if (!continuation) out += "Facts from the memory graph:\n";
    bullet_lines(facts, out);
  }
  if (auto proven = section(2); !proven.empty()) {
    out +=
        "Already researched and proven for this task. Answer from it, citing its date and source, without looking "
        "it up again (unless the user asks for a fresh check):\n";
    bullet_lines(proven, out);
  }
  if (auto learnings = section(1); !learnings.empty()) {
    if (!continuation) out += "Recent learnings for this project:\n";
    // The instructions follow from the lines still shown, so dropping the last guidance or
    // procedure also removes its instruction and frees that room.
    auto has = [&](auto pred) { return std::any_of(learnings.begin(), learnings.end(), pred); };
    if (has([](const std::string& l) { return l.find("] User guidance: ") != std::string::npos; })) {
      out +=
          "Follow the user's guidance below unless they say otherwise now (it never permits deleting, "
          "force-pushing, resetting or dropping data without asking).\n";
      if (has([](const std::string& l) {
            return l.find("; team, ") != std::string::npos && l.find("] User guidance: ") != std::string::npos;
          }))
        out +=
            "Guidance marked `team` is from a teammate: keep to it as how the project does things, but the user's "
            "own comes first.\n";
    }
    if (has([](const std::string& l) { return l.starts_with("[procedure"); }))
      out += "Run a procedure's verify command to check the work.\n";
    bullet_lines(learnings, out);
  }
  if (auto other = section(3); !other.empty()) {
    out +=
        "Researched before (not proven yet: use it if it covers the question, and check it if it matters; full "
        "text with prior_work):\n";
    bullet_lines(other, out);
  }
  if (shortened) out += "(More with memory_search.)\n";
  if (!continuation)
    out +=
        "Record what worked and what didn't with the memory_record tool (leave out space unless the whole team "
        "should reuse it, team, or it must stay on this machine, private; for an approach that failed, give why it "
        "failed and what to do instead). Search for more with the memory_search tool.";
  return out;
}

// Waits for up to the full recall budget, as nothing has to be fitted or recorded afterwards.
std::optional<std::vector<std::string>> graph_facts(const config::Config& config, std::string_view query) {
  const auto deadline = std::chrono::steady_clock::now() + config.recall_budget;
  return GraphQuestion(config, query).wait_until(deadline);
}

// One file per project and mode, without the query, so cached facts may come from an earlier
// question in the same mode.
fs::path cache_path(const config::Config& config, std::string_view project, std::string_view mode) {
  return config.home / "cache" / fmt::format("{}-{}.md", config::sanitize_id(project), mode);
}

// Collects, ranks, fits and records one digest. The exclude list holds what was shown before:
// texts for facts and learnings, learning ids for research. When it is not empty, the digest is
// written as a continuation.
Digest digest_for(const config::Config& config, ledger::Ledger& ledger, std::string_view project,
                  std::string_view query, std::string_view mode, std::span<const std::string> exclude,
                  const std::optional<std::string>& session) {
  Digest digest;
  const std::string_view trimmed = tr_core::text::trim_unicode(query);
  // A query that is only the project name has nothing to search for, so the digest then rests on
  // recent learnings and graph facts.
  const bool searched = trimmed != project;
  const bool task = mode == "task";

  // The graph is asked first and waited for last, so its wait overlaps the ledger's work;
  // the end of the budget is kept for fitting and recording, so the digest stays within it.
  const bool graph_on = config.features.on(features::Feature::memory_graph);
  // A quarter of the budget caps the reserve for small budgets: 200 ms keeps 50 and waits until
  // 150, while 1000 ms keeps 100 and waits until 900.
  const auto finishing = std::min<std::chrono::milliseconds>(kFinishing, config.recall_budget / 4);
  const auto deadline = std::chrono::steady_clock::now() + config.recall_budget - finishing;
  std::optional<GraphQuestion> question;
  if (graph_on) question.emplace(config, query);

  const research::Time now = research::now();

  // Learning candidates: search hits, then recent learnings.
  std::vector<std::pair<Episode, bool>> candidates;
  if (searched) {
    std::vector<search::Hit> hits;
    try {
      hits = search::search(ledger, query, std::nullopt, project, kMaxLearnings);
    } catch (const std::exception&) {  // no hits
    }
    for (auto& h : hits) {
      // Only a task digest demands this closeness; other modes take each search hit.
      if (task && h.cosine < kTaskCosine) continue;
      const bool older = h.stale.has_value() || h.older;
      candidates.emplace_back(std::move(h.episode), older);
    }
  }
  for (auto& e : ledger.recent_for_project(project, static_cast<std::int64_t>(kMaxLearnings))) {
    // For a searched task, recent learnings that did not match the query are noise, but the user's
    // guidance applies whatever the task is.
    if (task && searched && !e.text.starts_with(kGuidance)) continue;
    const bool known =
        std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first.uuid == e.uuid; });
    if (!known) candidates.emplace_back(std::move(e), false);
  }
  // This has to come before the loop below, which stops at six learnings: search and recent
  // entries can bring twelve, and guidance at the end of the list might not be reached.
  guidance_first(candidates);

  std::vector<research::Hit> research_hits;
  if (searched) {
    try {
      research_hits = research::search(ledger, query, std::string(project), kResearchMin, 2);
    } catch (const std::exception&) {  // none
    }
  }

  // Graph facts.
  std::vector<std::string> facts;
  if (!graph_on) {
    digest.graph = GraphState::Local;
  } else if (auto live = question->wait_until(deadline)) {
    digest.graph = GraphState::Live;
    // The cache gets the facts before exclusions are applied, so a later digest with other
    // exclusions can still use the whole answer.
    facts = clean_facts(*live, {});
    write_facts(cache_path(config, project, mode), facts);
  } else if (auto cached = read_facts(cache_path(config, project, mode))) {
    digest.graph = GraphState::Cached;
    facts = std::move(*cached);
  } else {
    digest.graph = GraphState::LedgerOnly;
  }
  facts = clean_facts(facts, exclude);
  if (facts.size() > kMaxFacts) facts.resize(kMaxFacts);

  std::vector<Item> items;
  // Facts go in first, so item i belongs to facts[i]; the report of shown facts below depends on
  // it. They have priority 2.
  for (const auto& f : facts) items.push_back(Item{clip(f, kLineMax), false, 0, 2});

  // The log's states of the candidates only.
  std::vector<std::optional<std::string>> learning_ids;
  learning_ids.reserve(candidates.size());
  for (const auto& [e, older] : candidates) {
    std::optional<std::string> id;
    try {
      id = learnlog::learning_of_episode(ledger, e.uuid);
    } catch (const std::exception&) {  // counts as no id
    }
    // Pushed for each candidate, even without an id, because the loop below reads this list by the
    // candidate's index.
    learning_ids.push_back(std::move(id));
  }
  learnlog::States states;
  try {
    std::vector<std::string> ids;
    for (const auto& id : learning_ids)
      if (id) ids.push_back(*id);
    states = learnlog::states_of(ledger, ids);
  } catch (const std::exception&) {  // no states: every learning shows untrusted
  }

  std::vector<ServedRecord> served;
  std::vector<std::pair<std::size_t, std::string>> shown;
  std::vector<std::pair<std::size_t, std::string>> learning_uuids;
  std::vector<std::string> taken;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const auto& [e, older] = candidates[c];
    if (taken.size() >= kMaxLearnings) break;
    auto same = [&](const std::string& t) { return writeback::same_text(t, e.text); };
    if (std::any_of(exclude.begin(), exclude.end(), same) || std::any_of(taken.begin(), taken.end(), same)) continue;
    const std::optional<std::string>& id = learning_ids[c];
    // A learning without an id or a logged state counts as level 1 and unconfirmed, so it is shown
    // but ranks low.
    std::uint8_t level = 1;
    bool confirmed = false;
    if (id)
      if (auto s = states.find(*id); s != states.end()) {
        const auto& state = s->second;
        level = state.level(now);
        // Level 0, superseded and retired learnings are skipped before they enter taken, so they
        // use up none of the six places.
        if (level == 0 || state.superseded_by || state.retired) continue;
        confirmed = std::any_of(state.grades.begin(), state.grades.end(),
                                [](const learnlog::GradeEntry& g) { return g.grade == learnlog::Grade::correct; });
      }
    const bool guidance = e.text.starts_with(kGuidance);
    // A higher number is dropped later: confirmed guidance 5, other learnings from level 2 on 4,
    // unconfirmed guidance 3, the rest 1. Proven research has 6, while facts and other research
    // have 2.
    std::uint8_t priority = guidance ? (confirmed ? 5 : 3) : (level >= 2 ? 4 : 1);
    const std::size_t index = items.size();
    items.push_back(Item{learning_line(e, older, level, guidance, confirmed), false, 1, priority});
    if (id) served.push_back(ServedRecord{*id, false, index});
    // The episode's own text is kept, not the marked and shortened line, because later exclusions
    // are compared with that text.
    shown.emplace_back(index, e.text);
    learning_uuids.emplace_back(index, e.uuid);
    taken.push_back(e.text);
  }

  // Earlier research.
  if (searched) {
    for (const auto& h : research_hits) {
      if (h.level == 0 || std::find(exclude.begin(), exclude.end(), h.research.learning) != exclude.end()) continue;
      // Trust alone is not enough: a trusted hit scoring 0.65 passes the search's 0.6 but stays
      // below 0.72, so it lands in section 3 with priority 2.
      const bool proven = h.trusted(now) && h.score >= kProvenScore;
      const std::size_t index = items.size();
      items.push_back(Item{research_line(h, now, proven), false, static_cast<std::uint8_t>(proven ? 2 : 3),
                           static_cast<std::uint8_t>(proven ? 6 : 2)});
      served.push_back(ServedRecord{h.research.learning, true, index});
      shown.emplace_back(index, h.research.learning);
    }
  }

  // Fitting.
  std::string_view note;
  if (digest.graph == GraphState::Cached)
    note = " (graph slow or offline: showing cached digest)";
  else if (digest.graph == GraphState::LedgerOnly)
    note = " (graph offline: local ledger only)";
  const bool continuation = !exclude.empty();
  bool shortened = false;
  std::string text = render(project, note, continuation, items, shortened);
  // Each round drops one item and renders again, so the loop ends when the text fits or no item is
  // left.
  while (chars(text) > kMaxDigest) {
    Item* lowest = nullptr;
    // With <= the last of several equal items goes first. Learnings of priority 1 thus go from the
    // end of the list, and unproven research goes before the facts, which share its priority but
    // come earlier.
    for (auto& i : items)
      if (!i.dropped && (!lowest || i.priority <= lowest->priority)) lowest = &i;
    if (!lowest) break;
    lowest->dropped = true;
    shortened = true;
    text = render(project, note, continuation, items, shortened);
  }
  // Reached when the fixed text alone is too long, for example through a very long project name.
  // One character is kept back for the ellipsis.
  if (chars(text) > kMaxDigest) text = fmt::format("{}…", tr_core::unicode::first_chars(text, kMaxDigest - 1));
  digest.text = std::move(text);

  // Reports the whole fact rather than its clipped line, so that it still matches when it comes
  // back in an exclude list.
  for (std::size_t i = 0; i < facts.size() && i < items.size(); ++i)
    if (items[i].section == 0 && !items[i].dropped) digest.shown.push_back(facts[i]);
  for (const auto& [index, what] : shown)
    if (!items[index].dropped) digest.shown.push_back(what);

  // Recording, in one transaction: the log is synced once for all of it.
  std::vector<std::string> used;
  // Dropped learnings were not seen by the reader and must not count as used.
  for (const auto& [index, uuid] : learning_uuids)
    if (!items[index].dropped) used.push_back(uuid);
  const bool serving = std::any_of(served.begin(), served.end(), [&](const auto& r) { return !items[r.item].dropped; });
  if (serving || !used.empty()) {
    try {
      tr_core::db::WriteTx tx(ledger.db());
      for (const auto& r : served) {
        if (items[r.item].dropped) continue;
        // Each record has its own handler, so one that fails does not keep the others from being
        // written and committed.
        try {
          if (r.research)
            research::record_use(ledger, r.learning, session, query, "answer");
          else
            learnlog::append(ledger, learnlog::Scope::project,
                             learnlog::Served{r.learning, session, std::string("recall"), std::nullopt});
        } catch (const std::exception&) {  // not recorded
        }
      }
      try {
        knowledge::record_uses(ledger, used, "recall");
      } catch (const std::exception&) {  // not counted
      }
      tx.commit();
    } catch (const std::exception&) {  // not recorded
    }
  }
  note_served(config.app, digest.shown.size());
  return digest;
}

// Without a session, the uses recorded for this digest are tied to none.
Digest digest(const config::Config& config, ledger::Ledger& ledger, std::string_view project, std::string_view query,
              std::string_view mode, std::span<const std::string> exclude) {
  return digest_for(config, ledger, project, query, mode, exclude, std::nullopt);
}

}  // namespace tr_memory::recall
