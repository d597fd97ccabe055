/*
 * Builds the JSON summary of a ledger: totals, trust, grades, reuse, weekly growth, a graph of
 * projects, topics and learnings, and the most used texts. The readers load episodes, marks, use
 * counts and the folded log; summary drops the duplicates first and derives the figures on
 * learnings from what remains. It hands the same states and learnings to quality_sections, which
 * counts grades and guidance and lists corrections and procedures. Duplicate, stale and topic
 * marks come from the episode_meta table, which the upkeep rebuilds, so summary_after_upkeep runs
 * that upkeep before it reads. Parallel lists joined by position and pointers into the folded
 * states tie the steps together, so neither may be reordered or changed midway.
 */
#include "tr_memory/knowledge.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "feedback/guidance.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/knowledge/maintain.hpp"
#include "tr_memory/ledger.hpp"

namespace tr_memory::knowledge {

// Borrows the states and copies none of them: each pointer is good only as long as the map passed
// in stays alive and unchanged.
std::unordered_map<std::string, const learnlog::State*> states_by_uuid(const learnlog::States& states) {
  std::unordered_map<std::string, const learnlog::State*> out;
  for (const auto& [id, state] : states)
    if (const auto* e = state.learning().episode()) out[e->uuid] = &state;
  return out;
}

// Counts how many of the wanted uuids have an entry in the counts. With entries a: 5 and b: 2 and
// the set {a, c}, the result is 1.
std::size_t used_count(const UseCounts& counts, const std::unordered_set<std::string>& uuids) {
  std::size_t n = 0;
  for (const auto& [uuid, count] : counts) n += uuids.count(uuid);
  return n;
}

// Adds up the uses of the wanted uuids only. With entries a: 5 and b: 2 and the set {a, c}, the
// result is 5.
std::uint64_t use_total(const UseCounts& counts, const std::unordered_set<std::string>& uuids) {
  std::uint64_t total = 0;
  for (const auto& [uuid, count] : counts)
    if (uuids.contains(uuid)) total += count;
  return total;
}

void sort_by_uses(std::vector<std::pair<Episode, std::string>>& items, const UseCounts& counts) {
  auto uses = [&](const Episode& e) -> std::optional<std::uint64_t> {
    auto it = counts.find(e.uuid);
    if (it == counts.end()) return std::nullopt;
    return it->second;
  };
  // More uses come first, then the later creation value. Having no entry differs from zero uses,
  // because an empty optional compares below every value, 0 included.
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    auto ua = uses(a.first), ub = uses(b.first);
    if (ua != ub) return ua > ub;  // none compares below every count
    return a.first.created_at > b.first.created_at;
  });
}

void sort_research(std::vector<std::pair<research::Research, std::vector<float>>>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first.created_at > b.first.created_at; });
}

void sort_log_entries(std::vector<std::pair<std::string, nlohmann::json>>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

// Every uuid in the list gets its own row, and a repeated uuid gets several; read_uses counts
// these rows, so each one is a use. All rows of one call share the same time.
void record_uses(ledger::Ledger& ledger, std::span<const std::string> uuids, std::string_view via) {
  if (uuids.empty()) return;
  const std::string at = tr_core::time::format_whole_seconds(tr_core::time::now());
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "INSERT INTO episode_uses (uuid, via, at) VALUES (?1, ?2, ?3)");
    for (const std::string& uuid : uuids) {
      // The one prepared statement serves every row, and SQLite accepts new bindings only after a
      // reset.
      st.reset();
      tr_core::db::bind_all(st, uuid, via, at);
      st.exec();
    }
  });
}

// ---- the overview ----

namespace {

using Json = nlohmann::json;

// The graph limits bound only the nodes drawn. The learning, project and kind totals still cover
// every learning that is not a duplicate.
constexpr std::size_t kGraphLearnings = 300;
constexpr std::size_t kGraphResearch = 100;
constexpr std::size_t kTop = 5;
constexpr std::size_t kListed = 12;
constexpr int kWeeks = 12;
constexpr std::size_t kLabelChars = 80;
constexpr std::size_t kCorrectionChars = 160;

// Keeps a missing text apart from an empty one: the first becomes null, the second an empty
// string.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The learning log folded without writing anything: this machine's grades are
// told by the stored device id (none on a ledger that never wrote an event).
struct Log {
  std::vector<learnlog::Event> events;
  learnlog::States states;
};

// The condition "1" holds for every event. The events are kept beside the folded states because
// the research figures in summary need both.
Log read_log(const ledger::Ledger& ledger) {
  Log log;
  log.events = learnlog::events_where(ledger, "1");
  log.states = learnlog::fold(log.events, ledger.get_meta("device").value_or(""));
  return log;
}

// What the upkeep noted about one learning. Each part may be absent; a present dup_of holds the
// uuid of the learning that stands for this one.
struct Mark {
  std::optional<std::string> dup_of, stale, topic;
};

// Two lists matched by position: origins[i] belongs to episodes[i], so both must grow and shrink
// together.
struct Learnings {
  std::vector<Episode> episodes;
  std::vector<std::string> origins;
};

Learnings read_learnings(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    Learnings out;
    auto st = tr_core::db::prepare(ledger.db(), "SELECT json, origin FROM episodes");
    while (st.executeStep()) {
      const std::string json = st.getColumn(0).getString();
      std::string origin = st.getColumn(1).getString();
      // The episode is parsed before its origin is stored, so a row that fails to parse adds to
      // neither list and the positions still match. Only the core error type is skipped; other
      // exceptions end the read.
      try {
        out.episodes.push_back(Episode::from_json(json));
      } catch (const tr_core::Error&) {
        continue;  // an unreadable row counts nowhere
      }
      out.origins.push_back(std::move(origin));
    }
    return out;
  });
}

std::unordered_map<std::string, Mark> read_marks(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    std::unordered_map<std::string, Mark> out;
    auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid, dup_of, stale, topic FROM episode_meta");
    while (st.executeStep())
      out[st.getColumn(0).getString()] = {tr_core::db::text_or_none(st.getColumn(1)),
                                          tr_core::db::text_or_none(st.getColumn(2)),
                                          tr_core::db::text_or_none(st.getColumn(3))};
    return out;
  });
}

// Learnings that were never used have no row in the table and so no entry here; uses_of reads that
// absence as 0.
UseCounts read_uses(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    UseCounts out;
    auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid, COUNT(*) FROM episode_uses GROUP BY uuid");
    while (st.executeStep()) out[st.getColumn(0).getString()] = static_cast<std::uint64_t>(st.getColumn(1).getInt64());
    return out;
  });
}

std::uint64_t uses_of(const UseCounts& uses, const std::string& uuid) {
  auto it = uses.find(uuid);
  return it == uses.end() ? 0 : it->second;
}

// RFC 3339 in UTC with the offset "+00:00" and the fraction only when not zero.
std::string with_zero_offset(Time t) {
  std::string text = tr_core::time::format_record(t);
  // Only a final Z is replaced, so a time ending in 12:00:00Z ends in 12:00:00+00:00. Text without
  // it stays as it is.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string date_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

Json edge(std::string source, std::string target) {
  return Json{{"source", std::move(source)}, {"target", std::move(target)}};
}

Json counts_json(const std::array<std::uint64_t, 4>& counts) { return Json(counts); }

}  // namespace

std::string label(std::string_view text) {
  std::string squashed = maintain::squash_spaces(text);
  // The limit counts characters, not bytes, so a multi-byte character is never cut in half. A text
  // of exactly 80 characters stays whole; one of 81 becomes its first 80 and an ellipsis.
  if (tr_core::unicode::char_count(squashed) <= kLabelChars) return squashed;
  std::string out(tr_core::unicode::first_chars(squashed, kLabelChars));
  out += "\u2026";
  return out;
}

// The difference of two weekdays lies between 0 and 6 days, so the result is never after the given
// day: a Monday stays, a Wednesday goes back 2 days and a Sunday 6. Days are counted in UTC.
std::chrono::sys_days monday_of(Time t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return day - (std::chrono::weekday{day} - std::chrono::Monday);
}

// Makes one row per week from `from` up to but not including `to`, with weeks without learnings as
// rows of 0. The caller's total is the starting value and is carried on: starting at 5, weeks that
// add 2, 0 and 1 give totals 7, 7 and 8, and total ends at 8.
std::vector<Json> weekly_growth(std::chrono::sys_days first_monday, int from, int to, std::span<const Time> created,
                                std::uint64_t& total) {
  std::vector<Json> rows;
  if (from >= to) return rows;
  std::unordered_map<std::int64_t, std::uint64_t> per_monday;
  // Each time is counted under the day number of its Monday, so every later week needs one lookup.
  // Times in weeks outside the range are counted here but never looked up.
  for (const Time t : created) ++per_monday[monday_of(t).time_since_epoch().count()];
  for (int w = from; w < to; ++w) {
    const std::chrono::sys_days monday = first_monday + std::chrono::days{7 * static_cast<std::int64_t>(w)};
    auto it = per_monday.find(monday.time_since_epoch().count());
    const std::uint64_t added = it == per_monday.end() ? 0 : it->second;
    total += added;
    rows.push_back(Json{{"added", added}, {"total", total}, {"week", date_text(monday)}});
  }
  return rows;
}

// Reads a stored counter strictly and answers 0 for whatever is not a plain number: "12" and "+12"
// give 12, while "-3", "+-3", "12x", an empty text and a number too large for 64 bits give 0.
std::uint64_t refused_count(std::optional<std::string_view> stored) {
  if (!stored) return 0;
  std::string_view digits = *stored;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, n);  // NOLINT(bugprone-suspicious-stringview-data-usage)
  // from_chars stops quietly at the first character that is not a digit, so the end position has
  // to be compared as well.
  if (ec != std::errc{} || ptr != end) return 0;
  return n;
}

// For callers without a folded log. summary uses the other overload, so that the log is read and
// folded only once.
Quality quality_sections(const ledger::Ledger& ledger, std::span<const Episode> learnings, const UseCounts& uses,
                         Time now) {
  const Log log = read_log(ledger);
  return quality_sections(ledger, log.states, learnings, uses, now);
}

// Looks up the state of a learning by its uuid and walks all states for grades and research trust.
// The learnings are taken in the order given, which decides which guidance items and procedures
// fit into the capped lists.
Quality quality_sections(const ledger::Ledger& ledger, const learnlog::States& states,
                         std::span<const Episode> learnings, const UseCounts& uses, Time now) {
  const auto index = states_by_uuid(states);
  auto state_of = [&](const std::string& uuid) -> const learnlog::State* {
    auto it = index.find(uuid);
    return it == index.end() ? nullptr : it->second;
  };
  // A learning without a state in the log is shown with level 1. It is left out of the trust
  // counts below, though, since those require a state.
  auto level_of = [&](const learnlog::State* state) -> std::uint64_t { return state ? state->level(now) : 1; };
  Quality out;

  // Trust levels of what still stands.
  std::array<std::uint64_t, 4> learning_trust{}, research_trust{};
  // The index is the trust level, 0 to 3; at() throws for a higher level where plain indexing
  // would write past the array. Superseded and retired learnings are not counted.
  for (const Episode& e : learnings)
    if (const auto* state = state_of(e.uuid); state && !state->superseded_by && !state->retired)
      ++learning_trust.at(state->level(now));
  for (const auto& [id, state] : states)
    if (state.learning().research() && !state.superseded_by && !state.retired) ++research_trust.at(state.level(now));
  out.trust = Json{{"learnings", counts_json(learning_trust)}, {"research", counts_json(research_trust)}};

  // Every grade of the log; the wrong ones are the corrections.
  std::uint64_t correct = 0, partial = 0, wrong = 0;
  // Points into states rather than copying it, so the collected entries depend on states staying
  // unchanged until the corrections are written.
  struct Wrong {
    const learnlog::State* state;
    const learnlog::GradeEntry* grade;
  };
  std::vector<Wrong> wrongs;
  for (const auto& [id, state] : states)
    for (const auto& g : state.grades) {
      if (g.grade == learnlog::Grade::correct) {
        ++correct;
      } else if (g.grade == learnlog::Grade::partial) {
        ++partial;
      } else {
        // Every grade that is neither correct nor partial lands here, so a new grade value would
        // be counted as wrong.
        ++wrong;
        wrongs.push_back({&state, &g});
      }
    }
  out.grades = Json{{"correct", correct}, {"partial", partial}, {"wrong", wrong}};
  std::stable_sort(wrongs.begin(), wrongs.end(),
                   [](const Wrong& a, const Wrong& b) { return a.grade->at > b.grade->at; });
  // Cut only after the sort, so the 12 latest corrections remain. The count in wrong was taken
  // before and still covers all of them.
  if (wrongs.size() > kListed) wrongs.resize(kListed);
  for (const auto& [state, grade] : wrongs) {
    const learnlog::Learning& learned = state->learning();
    const Episode* e = learned.episode();
    // A learning that is not an episode is treated as research, whose question serves as the text.
    const std::string text = e ? e->full_text() : learned.research()->question;
    out.corrections.push_back(Json{{"at", grade->at},
                                   {"kind", e ? e->kind.name() : std::string_view("research")},
                                   {"level", std::uint64_t{state->level(now)}},
                                   {"signal", grade->signal},
                                   {"text", tr_core::unicode::first_chars(text, kCorrectionChars)}});
  }

  // Guidance the user gave in their own words.
  std::uint64_t guidance_total = 0, guidance_confirmed = 0;
  Json items = Json::array();
  for (const Episode& e : learnings) {
    if (!e.text.starts_with(guidance::PREFIX)) continue;
    ++guidance_total;
    const auto* state = state_of(e.uuid);
    // One correct grade is enough to count as confirmed, whatever other grades there are.
    const bool confirmed = state && std::any_of(state->grades.begin(), state->grades.end(),
                                                [](const auto& g) { return g.grade == learnlog::Grade::correct; });
    if (confirmed) ++guidance_confirmed;
    // Only the list is capped. With 20 guidance texts, total says 20 and items holds the first 12.
    if (items.size() < kListed)
      items.push_back(Json{{"confirmed", confirmed},
                           {"created_at", e.created_at},
                           {"level", level_of(state)},
                           {"text", e.text.substr(guidance::PREFIX.size())},
                           {"uses", uses_of(uses, e.uuid)}});
  }
  out.guidance = Json{{"confirmed", guidance_confirmed}, {"items", std::move(items)}, {"total", guidance_total}};

  // The first procedures, in full.
  for (const Episode& e : learnings) {
    if (out.procedures.size() == kListed) break;
    // The kind alone is not enough: the procedure's details are read below, so a learning without
    // them is skipped.
    if (e.kind != Kind::procedure || !e.procedure) continue;
    const procedure::Procedure& p = *e.procedure;
    out.procedures.push_back(Json{{"created_at", e.created_at},
                                  {"error", p.error},
                                  {"failed", p.failed},
                                  {"level", level_of(state_of(e.uuid))},
                                  {"project", text_or_null(e.project)},
                                  {"request", p.request},
                                  {"steps", p.steps},
                                  {"text", e.text},
                                  {"uses", uses_of(uses, e.uuid)},
                                  {"verify", text_or_null(p.verify)}});
  }

  out.shares_refused = refused_count(ledger.get_meta("shares_refused"));
  return out;
}

// The order of steps matters: duplicates go first, then the totals, growth and use order are taken
// from the remaining learnings, and the graph is drawn from that order. Only the folded log and
// the learnings are shared with the quality sections.
Json summary(const ledger::Ledger& ledger, Time now) {
  Learnings all = read_learnings(ledger);
  const auto marks = read_marks(ledger);
  const UseCounts uses = read_uses(ledger);
  auto mark_of = [&](const std::string& uuid) -> const Mark* {
    auto it = marks.find(uuid);
    return it == marks.end() ? nullptr : &it->second;
  };

  // Duplicates count once and nowhere else.
  std::uint64_t duplicates = 0;
  std::vector<Episode> learnings;
  std::vector<std::string> origins;
  learnings.reserve(all.episodes.size());
  origins.reserve(all.episodes.size());
  for (std::size_t i = 0; i < all.episodes.size(); ++i) {
    // A duplicate adds 1 to duplicates and is left out of both lists, so it appears in no kind,
    // project, growth or graph figure. Moving the origin along with the episode keeps the two
    // lists matched.
    if (const Mark* m = mark_of(all.episodes[i].uuid); m && m->dup_of) {
      ++duplicates;
      continue;
    }
    learnings.push_back(std::move(all.episodes[i]));
    origins.push_back(std::move(all.origins[i]));
  }

  std::map<std::string, std::uint64_t> kinds, agents;
  std::unordered_set<std::string> projects, uuids;
  std::uint64_t team = 0, from_team = 0, stale = 0;
  for (std::size_t i = 0; i < learnings.size(); ++i) {
    const Episode& e = learnings[i];
    ++kinds[std::string(e.kind.name())];
    // Learnings without an agent or a project are counted under fixed names. The graph below uses
    // the same names, so totals and nodes agree.
    ++agents[e.agent.value_or("claude")];
    projects.insert(e.project.value_or("other"));
    if (e.space == Space::team) ++team;
    if (origins[i] != "local") ++from_team;
    if (const Mark* m = mark_of(e.uuid); m && m->stale) ++stale;
    // Gathered from the remaining learnings only, so uses recorded for a duplicate or for an
    // unreadable learning do not enter the reuse figures.
    uuids.insert(e.uuid);
  }

  const Log log = read_log(ledger);
  const research::ResearchStats rstats = research::stats_of(log.states, log.events);
  Json reuse = {{"learning_uses", use_total(uses, uuids)},
                {"learnings_used", used_count(uses, uuids)},
                {"research", rstats.records},
                {"research_offers", rstats.offers},
                {"searched_again", rstats.searched_again},
                {"searches_skipped", rstats.skips}};

  // Twelve weeks up to the current one; times that do not read take no part.
  const std::chrono::sys_days first_monday = monday_of(now) - std::chrono::days{7 * (kWeeks - 1)};
  std::vector<Time> created;
  created.reserve(learnings.size());
  for (const Episode& e : learnings)
    if (auto t = tr_core::time::parse_memory(e.created_at)) created.push_back(*t);
  // Learnings older than the first week shown are the starting total, so the curve does not begin
  // at zero. weekly_growth then raises this value week by week.
  std::uint64_t running = static_cast<std::uint64_t>(
      std::count_if(created.begin(), created.end(), [&](Time t) { return monday_of(t) < first_monday; }));
  Json growth = weekly_growth(first_monday, 0, kWeeks, created, running);
  // Stays null when no creation time could be read, as there is no earliest time to show.
  Json since = nullptr;
  if (!created.empty()) since = with_zero_offset(*std::min_element(created.begin(), created.end()));

  // Most used first, then newest.
  std::vector<std::uint64_t> use(learnings.size());
  for (std::size_t i = 0; i < learnings.size(); ++i) use[i] = uses_of(uses, learnings[i].uuid);
  // Positions are sorted instead of the learnings themselves, which keeps learnings, origins and
  // use matched. The graph and the top list both walk this order.
  std::vector<std::size_t> order(learnings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (use[a] != use[b]) return use[a] > use[b];
    return learnings[a].created_at > learnings[b].created_at;
  });

  Json nodes = Json::array(), edges = Json::array();
  std::unordered_set<std::string> place_ids, topic_edges;
  // Places are shared by many learnings, so a node is added only the first time its id is seen.
  // The id has to be unique across projects and topics, hence the type in front of it.
  auto add_place = [&](Json node) {
    if (place_ids.insert(node.at("id").get<std::string>()).second) nodes.push_back(std::move(node));
  };
  // The order is by use, so when there are more than 300 learnings the least used ones are left
  // out of the graph.
  const std::size_t graphed = std::min(order.size(), kGraphLearnings);
  for (std::size_t k = 0; k < graphed; ++k) {
    const std::size_t i = order[k];
    const Episode& e = learnings[i];
    const std::string p = e.project.value_or("other");
    const std::string pid = "project:" + p;
    add_place(Json{{"id", pid}, {"label", p}, {"type", "project"}});
    const Mark* m = mark_of(e.uuid);
    const std::optional<std::string> topic = m ? m->topic : std::nullopt;
    const std::string lid = "learning:" + e.uuid;
    nodes.push_back(Json{{"agent", e.agent.value_or("claude")},
                         {"author", e.author},
                         {"created_at", e.created_at},
                         {"from_team", origins[i] != "local"},
                         {"id", lid},
                         {"instead", text_or_null(e.instead)},
                         {"kind", e.kind.name()},
                         {"label", label(e.text)},
                         {"project", p},
                         {"stale", text_or_null(m ? m->stale : std::nullopt)},
                         {"team", e.space == Space::team},
                         {"text", e.text},
                         {"topic", text_or_null(topic)},
                         {"type", "learning"},
                         {"uses", use[i]},
                         {"why", text_or_null(e.why)}});
    if (topic) {
      // The project is part of the id, so the same topic label in two projects makes two nodes.
      const std::string tid = "topic:" + p + ":" + *topic;
      add_place(Json{{"id", tid}, {"label", *topic}, {"project", p}, {"type", "topic"}});
      edges.push_back(edge(lid, tid));
      // A learning with a topic links to the topic, and the topic links to the project. The second
      // link is the same for all its learnings, so it is added once: three learnings on one topic
      // give three edges to the topic and one onward.
      if (topic_edges.insert(std::string(tid).append(">").append(pid)).second) edges.push_back(edge(tid, pid));
    } else {
      // Without a topic the learning hangs directly on its project.
      edges.push_back(edge(lid, pid));
    }
  }

  // Research is ordered by when its record was created, although its node shows the fetch time
  // where one is known. Its projects go through add_place too, so a project already drawn for a
  // learning is reused.
  std::vector<research::Research> found = research::current_records(log.states);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  if (found.size() > kGraphResearch) found.resize(kGraphResearch);
  for (const research::Research& r : found) {
    auto it = log.states.find(r.learning);
    const learnlog::State* state = it == log.states.end() ? nullptr : &it->second;
    const std::string p = r.project.value_or("other");
    const std::string pid = "project:" + p;
    add_place(Json{{"id", pid}, {"label", p}, {"type", "project"}});
    const std::string rid = "research:" + r.learning;
    nodes.push_back(Json{{"created_at", r.fetched_at.value_or(r.created_at)},
                         {"id", rid},
                         {"label", label(r.question)},
                         {"level", state ? std::uint64_t{state->level(now)} : std::uint64_t{1}},
                         {"project", p},
                         {"sources", r.sources},
                         {"text", r.question},
                         {"type", "research"},
                         {"uses", state ? state->served : 0u}});
    edges.push_back(edge(rid, pid));
  }

  // Takes the learnings without duplicates, so guidance and procedures are not listed twice
  // either.
  Quality quality = quality_sections(ledger, log.states, learnings, uses, now);

  Json top = Json::array();
  for (const std::size_t i : order) {
    if (top.size() == kTop) break;
    // Unused learnings never fill up the list, so it may hold fewer than 5 entries or none.
    if (use[i] == 0) continue;
    top.push_back(Json{{"kind", learnings[i].kind.name()}, {"text", learnings[i].text}, {"uses", use[i]}});
  }

  // Counted from the nodes drawn: a label counts once per project, and only when one of the
  // graphed learnings carries it.
  const auto topics = static_cast<std::uint64_t>(
      std::count_if(nodes.begin(), nodes.end(), [](const Json& n) { return n.at("type") == "topic"; }));
  Json totals = {{"agents", agents.empty() ? Json::object() : Json(agents)},
                 {"duplicates", duplicates},
                 {"from_team", from_team},
                 {"kinds", kinds.empty() ? Json::object() : Json(kinds)},
                 {"learnings", static_cast<std::uint64_t>(learnings.size())},
                 {"projects", static_cast<std::uint64_t>(projects.size())},
                 {"stale", stale},
                 {"team", team},
                 {"topics", topics}};

  return Json{{"corrections", std::move(quality.corrections)},
              {"grades", std::move(quality.grades)},
              {"graph", {{"edges", std::move(edges)}, {"nodes", std::move(nodes)}}},
              {"growth", std::move(growth)},
              {"guidance", std::move(quality.guidance)},
              {"procedures", std::move(quality.procedures)},
              {"reuse", std::move(reuse)},
              {"shares_refused", quality.shares_refused},
              {"since", std::move(since)},
              {"top", std::move(top)},
              {"totals", std::move(totals)},
              {"trust", std::move(quality.trust)}};
}

// Opening the ledger lies outside the try, so a failure there reaches the caller. A failed upkeep
// is only logged, and the summary is then made from the marks as they stand.
Json summary_after_upkeep(const config::Config& settings) {
  ledger::Ledger ledger = ledger::Ledger::open(settings.ledger_path());
  try {
    maintain::run(ledger, settings.app.user);
  } catch (const std::exception& e) {
    hooks::log_error(settings, "knowledge: upkeep", tr_core::Error::from(e));
  }
  return summary(ledger);
}

}  // namespace tr_memory::knowledge
