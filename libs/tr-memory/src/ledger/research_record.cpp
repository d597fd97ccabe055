/*
 * Judges how far stored research can be reused, orders and words it, and moves it between its
 * struct, JSON and table forms. Every question of age goes through Research::fetched, which
 * settles on one date or none; is_fresh builds on it, and Hit::trusted and the sorts build on
 * is_fresh. The current time is passed in by the caller, so one value can serve a whole run of
 * judgements. Separate checks pick out a conclusion that says something definite.
 */
#include "tr_memory/ledger/research_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/order.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_memory/ledger.hpp"

namespace tr_memory::research {

namespace {

constexpr std::int64_t kFreshSecs = 2592000;  // 30 days

// A date more than ten minutes ahead of now is refused like one that does not parse. Its negative
// age would otherwise count as fresh until long after the real 30 days.
std::optional<Time> usable(const std::string& text, Time now) {
  auto t = tr_core::time::parse_memory(text);
  if (!t || *t > now + std::chrono::seconds(600)) return std::nullopt;
  return t;
}

// Hits whose flag is set first, then score descending; stable. Every flag is
// judged once, before sorting, so one current time holds for the whole sort.
void sort_flag_first(std::vector<Hit>& hits, const std::vector<bool>& flag) {
  // Indexes are sorted instead of the hits, because flag is matched to the hits by their original
  // position. Flags 0, 1, 1 with scores 0.9, 0.4, 0.7 give the order 2, 1, 0.
  std::vector<std::size_t> idx(hits.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (flag[a] != flag[b]) return static_cast<bool>(flag[a]);
    return order::total_cmp(hits[a].score, hits[b].score) > 0;
  });
  std::vector<Hit> out;
  out.reserve(hits.size());
  // Each index occurs once, so no hit is moved from twice.
  for (auto i : idx) out.push_back(std::move(hits[i]));
  hits = std::move(out);
}

}  // namespace

std::string_view ReuseMode::name() const {
  switch (v_) {
    case off:
      return "off";
    case offer:
      return "offer";
    case skip:
      return "skip";
    case automatic:
      break;
  }
  return "auto";
}

// Case and outer spaces are ignored. A missing or unknown text gives automatic, so a misspelt
// setting never raises an error.
ReuseMode ReuseMode::parse(std::optional<std::string_view> text) {
  if (!text) return automatic;
  std::string v = tr_core::unicode::ascii_lower(tr_core::text::trim_unicode(*text));
  if (v == "off") return off;
  if (v == "offer") return offer;
  if (v == "skip") return skip;
  return automatic;
}

// An unusable fetched_at falls back to created_at just as a missing one does; the result is none
// only when both fail.
std::optional<Time> Research::fetched(Time now) const {
  if (fetched_at)
    if (auto t = usable(*fetched_at, now)) return t;
  return usable(created_at, now);
}

// Research without a usable date is never fresh. The bound is strict, so at exactly 2592000
// seconds it is already old.
bool Research::is_fresh(Time now) const {
  auto t = fetched(now);
  if (!t) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *t).count() < kFreshSecs;
}

// A high level alone is not enough: there must also be a proof on this machine, and the research
// must be the user's own and still fresh.
bool Hit::trusted(Time now) const { return level >= 2 && local_proofs != 0 && !teammate && research.is_fresh(now); }

// Only the first 300 characters are searched, so a doubt voiced further down does not make the
// conclusion inconclusive.
bool is_conclusive(std::string_view conclusion) {
  std::string head;
  std::size_t n = 0;
  // n counts characters while i moves by bytes; stepping by the decoded length never splits a
  // multi-byte character.
  for (std::size_t i = 0; i < conclusion.size() && n < 300; ++n) {
    auto d = tr_core::unicode::decode(conclusion, i);
    head.append(conclusion.substr(i, d.len));
    i += d.len;
  }
  // The phrases are in lower case, so the text is folded before the search.
  const std::string text = tr_core::unicode::folded(head);
  static constexpr std::string_view phrases[] = {
      "couldn't confirm", "could not confirm",  "couldn't verify",       "could not verify", "couldn't find",
      "could not find",   "couldn't determine", "could not determine",   "unable to",        "wasn't able",
      "was not able",     "no reliable",        "don't have a reliable",
  };
  for (auto p : phrases)
    if (text.find(p) != std::string::npos) return false;
  return true;
}

void sort_fresh_first(std::vector<Hit>& hits, Time now) {
  std::vector<bool> fresh;
  fresh.reserve(hits.size());
  for (const auto& h : hits) fresh.push_back(h.research.is_fresh(now));
  sort_flag_first(hits, fresh);
}

// Stricter than sort_fresh_first: a fresh but untrusted hit ranks below every trusted one,
// whatever its score.
void sort_trusted_first(std::vector<Hit>& hits, Time now) {
  std::vector<bool> trusted;
  trusted.reserve(hits.size());
  for (const auto& h : hits) trusted.push_back(h.trusted(now));
  sort_flag_first(hits, trusted);
}

// Keeps the incoming order, so callers that want a ranking sort first. The list is taken by value
// because its research is moved out.
std::vector<std::pair<Research, float>> fresh_hits(std::vector<Hit> hits, Time now) {
  std::vector<std::pair<Research, float>> out;
  for (auto& h : hits)
    if (h.research.is_fresh(now)) out.emplace_back(std::move(h.research), h.score);
  return out;
}

// The order of the candidates decides, not their quality: the first to pass every test wins. It
// needs at least one query or source, 80 characters and a definite conclusion.
std::optional<Candidate> first_conclusive(std::vector<Candidate> candidates) {
  for (auto& c : candidates) {
    if (c.queries.empty() && c.sources.empty()) continue;
    if (tr_core::unicode::char_count(c.conclusion) < 80) continue;
    if (!is_conclusive(c.conclusion)) continue;
    // c is a reference, so without the move the candidate would be copied.
    return std::move(c);
  }
  return std::nullopt;
}

}  // namespace tr_memory::research

// ---- JSON form ----

namespace tr_memory::research {

namespace json = tr_core::json;

namespace {

// decode checks against this list, so a new field belongs here as well as in decode and both
// writers.
constexpr std::string_view kResearchFields[] = {"id",      "session",    "project",    "question",  "queries",
                                                "sources", "conclusion", "created_at", "fetched_at"};

}  // namespace

void write_research(json::Writer& w, const Research& r) {
  w.begin_object();
  w.field("id", r.id).field("session", r.session).field("project", r.project).field("question", r.question);
  w.field("queries", r.queries).field("sources", r.sources).field("conclusion", r.conclusion);
  w.field("created_at", r.created_at);
  // The key is left out when unset, and decode reads a missing one back as none.
  if (r.fetched_at) w.field("fetched_at", *r.fetched_at);
  w.end_object();
}

json::Value research_value(const Research& r) {
  json::Value v =
      TR_JSON_MEMBERS(json::Value, r, id, session, project, question, queries, sources, conclusion, created_at);
  if (r.fetched_at) v["fetched_at"] = *r.fetched_at;
  return v;
}

void decode(const json::Node& n, Research& r) {
  using Text = std::optional<std::string>;
  json::Fields f(n, "Research", kResearchFields);
  r.id = f.required<std::string>("id");
  r.session = f.required<std::string>("session");
  r.project = f.with_default<Text>("project", std::nullopt);
  r.question = f.required<std::string>("question");
  r.queries = f.required<std::vector<std::string>>("queries");
  r.sources = f.required<std::vector<std::string>>("sources");
  r.conclusion = f.required<std::string>("conclusion");
  r.created_at = f.required<std::string>("created_at");
  r.fetched_at = f.with_default<Text>("fetched_at", std::nullopt);
  // The JSON form has no learning, so a value left in a reused r must not survive.
  r.learning.clear();
}

}  // namespace tr_memory::research

// ---- stored research ----

namespace tr_memory::research {

namespace json = tr_core::json;

namespace {

// A stored JSON list of texts; anything else gives an empty list.
std::vector<std::string> list_column(const std::string& text) {
  try {
    return json::read_value<std::vector<std::string>>(json::parse(text));
  } catch (const tr_core::Error&) {
    // One damaged list costs only its own column; the rest of the row is still returned.
    return {};
  }
}

}  // namespace

// fetched_at is not among the columns read, so the age of these entries rests on created_at. They
// come oldest first, with id settling equal times.
std::vector<Research> from_table(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    std::vector<Research> out;
    auto st =
        tr_core::db::prepare(ledger.db(),
                             "SELECT id, session, project, question, queries, sources, conclusion, created_at FROM "
                             "research ORDER BY created_at, id");
    while (st.executeStep()) {
      Research r;
      r.id = st.getColumn(0).getString();
      r.session = st.getColumn(1).getString();
      r.project = tr_core::db::text_or_none(st.getColumn(2));
      r.question = st.getColumn(3).getString();
      r.queries = list_column(st.getColumn(4).getString());
      r.sources = list_column(st.getColumn(5).getString());
      r.conclusion = st.getColumn(6).getString();
      r.created_at = st.getColumn(7).getString();
      out.push_back(std::move(r));
    }
    return out;
  });
}

}  // namespace tr_memory::research

// ---- derived texts ----

namespace tr_memory::research {

namespace {

constexpr std::int64_t kDaySecs = 86400;

std::int64_t seconds_since(Time then, Time now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// Rounding down to whole days gives the UTC calendar date, also for times before 1970.
std::string ymd(Time t) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string joined(const std::vector<std::string>& items, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string Research::date(Time now) const {
  auto t = fetched(now);
  return t ? ymd(*t) : std::string("unknown date");
}

// An unknown date gives the largest integer, so it compares as older than any real age. Part days
// are dropped: 90000 seconds is 1 day.
std::int64_t Research::age_days(Time now) const {
  auto t = fetched(now);
  if (!t) return std::numeric_limits<std::int64_t>::max();
  return seconds_since(*t, now) / kDaySecs;
}

std::string Research::offer_text_max(std::size_t max, Time now) const {
  std::string_view head = tr_core::unicode::first_chars(conclusion, max);
  // Both sizes are in bytes; as head is a prefix of the conclusion, a smaller size means that
  // something was cut off.
  std::string_view ellipsis = head.size() < conclusion.size() ? " \u2026" : "";
  std::string sources_part = sources.empty() ? "" : "\nSources: " + joined(sources, 6, ", ");
  return fmt::format("Earlier research ({}) on \"{}\":\n{}{}{}", date(now), question, head, ellipsis, sources_part);
}

std::string Research::embedding_text() const {
  return fmt::format("{}\n{}\n{}", question, joined(queries, queries.size(), "\n"),
                     tr_core::unicode::first_chars(conclusion, 600));
}

// A locally proven hit at level 2, fetched 45 days ago, reads "L2, proven but old, 45 days old,
// may be out of date". A missing local proof is named before age is considered.
std::string Hit::trust_label(Time now) const {
  const bool fresh = research.is_fresh(now);
  std::string_view label;
  if (level == 0)
    label = ", graded wrong before";
  else if (level == 1)
    label = teammate ? ", unproven, from a teammate" : ", unproven";
  else if (local_proofs == 0)
    label = teammate ? ", proven by a teammate, not on this machine" : ", proven elsewhere, not on this machine";
  else
    label = fresh ? ", proven" : ", proven but old";
  std::string age;
  if (!fresh)
    age = research.fetched(now) ? fmt::format(", {} days old, may be out of date", research.age_days(now))
                                : std::string(", fetch date unknown");
  return fmt::format("L{}{}{}", level, label, age);
}

}  // namespace tr_memory::research
