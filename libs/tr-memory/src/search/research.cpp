/*
 * Turns the web lookups found in agent transcripts into research records in the learning log, and
 * offers those records again before a similar lookup runs. On the way in, capture reads a
 * transcript, extract splits it into turns and keeps those that reached a conclusion, and store
 * appends them and supersedes older answers. On the way out, the hook searches the current records
 * for a pending tool call and either denies the call with the stored answer or adds the answer as
 * context. Both ways share the ledger's events: the served event that one hook call writes is how
 * a later call recognises a repeat.
 */
#include "tr_memory/search/research.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/order.hpp"
#include "ledger/forms.hpp"
#include "search/query_vector.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/home.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/hooks/antigravity.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"

// ---- selections over the learning log ----

namespace tr_memory::research {

// Superseded and retired research is included, unlike in current_records, so stats_of still counts
// the uses of an answer that has since been replaced.
std::unordered_set<std::string> research_learnings(const std::map<std::string, learnlog::State>& states) {
  std::unordered_set<std::string> out;
  for (const auto& [id, state] : states)
    if (state.learning().research()) out.insert(id);
  return out;
}

// Only the mode "answer" counts. An offer or a skip in the same session does not, so the hook may
// record its own skip first and still get the right result here.
bool answered_in_session(std::span<const learnlog::Event> events, std::string_view session) {
  for (const auto& e : events) {
    const auto* s = std::get_if<learnlog::Served>(&e.body);
    if (s && s->session && *s->session == session && s->mode == "answer") return true;
  }
  return false;
}

// The events are taken by value so that the match can be moved out; the first learned event in the
// given order wins.
std::optional<learnlog::Event> learned_event(std::vector<learnlog::Event> events) {
  for (auto& e : events)
    if (std::holds_alternative<learnlog::Learned>(e.body)) return std::move(e);
  return std::nullopt;
}

}  // namespace tr_memory::research

// ---- the store over the learning log ----

namespace tr_memory::research {

namespace {

using learnlog::Event;
using learnlog::Scope;

// mark_searched_again writes this text as a grade's signal and stats_of compares it exactly, so
// rewording it would stop the grades already in a ledger from being counted.
constexpr std::string_view kSearchedAgain = "looked up again after it was stopped";

// Usage counts never stop the memory: recording reports no failure.
void note(const tr_core::telemetry::Event& event) { tr_core::telemetry::record(event); }

struct Current {
  Research record;
  std::vector<float> vec;
  // Points into the states map given to read_current, so that map must outlive this object.
  const learnlog::State* state;
};

// Reading can also write: a record with no vector from the present embedder is embedded here and
// its vector saved, so the next call finds it.
std::vector<Current> read_current(ledger::Ledger& ledger, const learnlog::States& states) {
  const auto& embedder = tr_core::embed::embedder();
  std::vector<Current> out;
  for (auto& r : current_records(states)) {
    // Looked up before the record is moved into c, because r.learning is the key; the lines after
    // the move read the id from c.record instead.
    const learnlog::State* state = &states.at(r.learning);
    Current c{std::move(r), {}, state};
    const std::string& id = c.record.learning;
    if (auto v = learnlog::vec_of(ledger, id, embedder.id())) {
      c.vec = std::move(*v);
    } else {
      // at(0) throws when the embedder returns nothing, so no empty vector is ever saved.
      c.vec = embedder.embed({c.record.embedding_text()}).at(0);
      learnlog::set_vec(ledger, id, c.vec, embedder.id());
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::uint64_t local_proofs(const learnlog::State& state) {
  return static_cast<std::uint64_t>(
      std::count_if(state.grades.begin(), state.grades.end(), [](const auto& g) { return g.mine; }));
}

// The signal of the latest wrong grade among the learning's events.
std::optional<std::string> wrong_signal(const ledger::Ledger& ledger, std::string_view learning) {
  // Each wrong grade overwrites the one before, so this is the latest only as long as for_learning
  // gives the events oldest first.
  std::optional<std::string> out;
  for (const auto& e : learnlog::for_learning(ledger, learning))
    if (const auto* g = std::get_if<learnlog::Graded>(&e.body); g && g->grade == learnlog::Grade::wrong)
      out = g->signal;
  return out;
}

}  // namespace

std::vector<Research> current_records(const std::map<std::string, learnlog::State>& states) {
  std::vector<Research> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [id, state] : states) {
    const Research* r = state.learning().research();
    if (!r || state.superseded_by || state.retired) continue;
    // Two learnings with the same question and conclusion count as one record. The map is walked
    // in id order, so the one with the smallest id stays.
    if (!seen.emplace(r->question, r->conclusion).second) continue;
    out.push_back(*r);
    // The stored copy carries no learning id, since store clears it before appending; the map key
    // supplies it.
    out.back().learning = id;
  }
  return out;
}

std::vector<std::pair<Research, std::vector<float>>> current(ledger::Ledger& ledger) {
  learnlog::migrate(ledger);
  auto states = learnlog::research_states(ledger);
  std::vector<std::pair<Research, std::vector<float>>> out;
  // Only the record and the vector leave this function. The state pointers are dropped here, which
  // matters because states ends with the function.
  for (auto& c : read_current(ledger, states)) out.emplace_back(std::move(c.record), std::move(c.vec));
  return out;
}

std::vector<Hit> search(ledger::Ledger& ledger, std::string_view text, const std::optional<std::string>& project,
                        float min_score, std::size_t limit) {
  std::string_view q = tr_core::text::trim_unicode(text);
  if (q.empty()) return {};
  auto qvec = query_vector(q);
  std::string device = learnlog::device(ledger);
  const Time now = research::now();
  learnlog::migrate(ledger);
  const learnlog::States states = learnlog::research_states(ledger);
  std::vector<Hit> hits;
  for (auto& c : read_current(ledger, states)) {
    // The test asks whether a stored query occurs inside the searched text, not the other way
    // round, and compares bytes exactly. An empty stored query would occur in everything, so it is
    // passed over.
    bool occurs = std::any_of(c.record.queries.begin(), c.record.queries.end(),
                              [&](const std::string& s) { return !s.empty() && q.find(s) != std::string_view::npos; });
    float score = occurs ? 1.0f : tr_core::embed::cosine(qvec, c.vec);
    // The bonus is added before the floor is applied, so it can bring a record in: a cosine of
    // 0.71 in the same project becomes 0.73 and passes a floor of 0.72. A record whose query
    // occurs in the text can reach 1.02.
    if (project && c.record.project == project) score += 0.02f;
    if (score < min_score) continue;
    Hit h;
    h.research = std::move(c.record);
    h.score = score;
    h.level = c.state->level(now);
    h.local_proofs = local_proofs(*c.state);
    // A teammate's hit was learned on another device and has no grade of this device's own; one
    // such grade is enough to clear the flag.
    h.teammate = c.state->learned.by != device && h.local_proofs == 0;
    hits.push_back(std::move(h));
  }
  // Sorting comes before the cut to limit, so the cut drops the last hits of that order and not
  // those with the largest ids.
  sort_fresh_first(hits, now);
  if (hits.size() > limit) hits.resize(limit);
  if (hits.empty()) return hits;
  for (auto& h : hits) {
    // Walks all states, since current records leave out the superseded ones, and takes the first
    // in id order that this hit replaced. A record with the same id is an earlier answer of the
    // same turn and is not reported as replaced.
    for (const auto& [id, state] : states) {
      const Research* older = state.learning().research();
      if (!older || older->id == h.research.id || !state.superseded_by ||
          state.superseded_by->first != h.research.learning)
        continue;
      h.replaced = fmt::format("replaces the answer from {}: \"{}\u2026\" ({})", older->date(now),
                               tr_core::unicode::first_chars(older->conclusion, 100), state.superseded_by->second);
      break;
    }
  }
  return hits;
}

std::vector<std::pair<Research, float>> find(ledger::Ledger& ledger, std::string_view text,
                                             const std::optional<std::string>& project, float min_score,
                                             std::size_t limit) {
  return fresh_hits(search(ledger, text, project, min_score, limit));
}

// Returns how many records were appended; those already stored unchanged are not counted.
std::uint64_t store(ledger::Ledger& ledger, const std::vector<Research>& records) {
  if (records.empty()) return 0;
  const auto& embedder = tr_core::embed::embedder();
  std::uint64_t stored = 0;
  for (const auto& given : records) {
    Research r = given;
    r.learning.clear();
    // The states are read again for each record, so a record can supersede one stored earlier in
    // the same batch.
    learnlog::migrate(ledger);
    auto states = learnlog::research_states(ledger);
    auto olds = read_current(ledger, states);
    // Capturing a transcript again gives the same ids. A turn whose current record has the same
    // conclusion adds nothing, while a changed conclusion goes on to replace the old one below.
    if (std::any_of(olds.begin(), olds.end(),
                    [&](const Current& c) { return c.record.id == r.id && c.record.conclusion == r.conclusion; }))
      continue;
    // Embedding comes before the append, so a failure here leaves no learned event behind for this
    // record.
    auto vec = embedder.embed({r.embedding_text()}).at(0);
    const Time now = research::now();
    const auto fetched = r.fetched(now);
    const std::string date = r.date(now);
    Event learned = learnlog::append(ledger, Scope::project, learnlog::Learned{learnlog::Learning{r}});
    learnlog::set_vec(ledger, learned.id, vec, embedder.id());
    // olds was read before the append, so the new learning is not among them and cannot supersede
    // itself.
    for (const auto& old : olds) {
      std::string why;
      // The same turn is replaced whatever the similarity or the fetch times.
      if (old.record.id == r.id) {
        why = "the turn went on and its answer changed";
      } else {
        auto old_fetched = old.record.fetched(now);
        // An answer fetched later than the new one stays, and so does a dated one when the new
        // record has no fetch time. For example, an old fetch at 10:00 survives a new one from
        // 09:00; equal times go on to the similarity test.
        if (old_fetched && (!fetched || *old_fetched > *fetched)) continue;
        if (tr_core::embed::cosine(old.vec, vec) < 0.85f) continue;
        // A wrong grade does not change whether the old answer is replaced, only the reason that
        // search later shows with the new one.
        auto signal = wrong_signal(ledger, old.record.learning);
        why = signal ? fmt::format("it was graded wrong ({})", *signal)
                     : fmt::format("newer research on {} answered the same question", date);
      }
      learnlog::append(ledger, Scope::project, learnlog::SupersededBy{old.record.learning, learned.id, why});
    }
    ++stored;
  }
  return stored;
}

void grade(ledger::Ledger& ledger, std::string_view learning, learnlog::Grade grade, std::string_view signal,
           const std::optional<std::string>& session) {
  // The grade takes the scope of the learning's own learned event; project is the fallback when
  // the ledger has no such event.
  Scope scope = Scope::project;
  for (const auto& e : learnlog::for_learning(ledger, learning))
    if (std::holds_alternative<learnlog::Learned>(e.body)) {
      scope = e.scope;
      break;
    }
  learnlog::append(ledger, scope, learnlog::Graded{std::string(learning), grade, std::string(signal), session});
  static const auto flagged = tr_core::telemetry::Event::learning_flagged("wrong");
  // Counted after the append, so a grade that could not be written is not counted.
  if (grade == learnlog::Grade::wrong) note(flagged);
}

void record_use(ledger::Ledger& ledger, std::string_view learning, const std::optional<std::string>& session,
                std::string_view query, std::string_view mode) {
  static const auto reused = tr_core::telemetry::Event::research_reused();
  if (mode == "answer") note(reused);
  // The cut to 400 characters must match the one in last_use, which compares the stored query for
  // equality; with different lengths, a long lookup would no longer be recognised as a repeat.
  learnlog::append(ledger, Scope::project,
                   learnlog::Served{std::string(learning), session, std::string(mode),
                                    std::string(tr_core::unicode::first_chars(query, 400))});
}

ResearchStats stats(ledger::Ledger& ledger) {
  // Called for its effects alone; the vectors it returns are not used.
  current(ledger);  // older research brought in, missing vectors made
  return stats_of(learnlog::research_states(ledger), learnlog::events_where(ledger, "1"));
}

// Events about learnings that are not research are passed over. A served event with any mode other
// than "answer" or "skip" counts as an offer.
ResearchStats stats_of(const std::map<std::string, learnlog::State>& states, std::span<const learnlog::Event> events) {
  ResearchStats out;
  out.records = current_records(states).size();
  const auto ids = research_learnings(states);
  for (const auto& e : events) {
    if (const auto* s = std::get_if<learnlog::Served>(&e.body); s && ids.contains(s->learning)) {
      if (s->mode == "answer")
        ++out.answers;
      else if (s->mode == "skip")
        ++out.skips;
      else
        ++out.offers;
    } else if (const auto* g = std::get_if<learnlog::Graded>(&e.body);
               g && ids.contains(g->learning) && g->signal == kSearchedAgain) {
      ++out.searched_again;
    }
  }
  return out;
}

}  // namespace tr_memory::research

// ---- capture from transcripts ----

namespace tr_memory::research {

namespace {

using Json = nlohmann::json;

// Accepts any JSON value and gives null when it is not an object, or when the key is missing or
// not a string. The pointer leads into obj, so it is valid only while obj lives unchanged.
const std::string* text_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Words of a text split at white space and at the given ASCII separators.
std::vector<std::string_view> words(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  // start is the first byte of the word being read and i the present position. Both stay on
  // character boundaries, and a run of separators gives no empty words.
  while (i < s.size()) {
    auto d = tr_core::unicode::decode(s, i);
    // The 0x80 bound keeps the narrowing cast honest: U+0128 cut to one byte would be 0x28, the
    // opening parenthesis, and would split a word in two.
    bool cut = tr_core::unicode::is_space(d.cp) ||
               (d.cp < 0x80 && separators.find(static_cast<char>(d.cp)) != std::string_view::npos);
    if (cut) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + d.len;
    }
    i += d.len;
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

bool is_url(std::string_view w) { return w.starts_with("http://") || w.starts_with("https://"); }

// Expects a word that passed is_url, because it cuts off 8 or 7 characters without looking at
// them.
bool public_host(std::string_view url) {
  std::string_view rest = url.substr(url.starts_with("https://") ? 8 : 7);
  // The host ends at the first colon, slash or question mark, so "localhost:8080/x" gives
  // "localhost". A bracketed address such as "[::1]" is cut down to "[", which is why the test
  // below looks for that character alone.
  std::string host = tr_core::unicode::ascii_lower(rest.substr(0, rest.find_first_of(":/?")));
  if (host.empty() || host == "localhost" || host == "0.0.0.0") return false;
  if (host.ends_with(".local") || host.ends_with(".localhost")) return false;
  if (host.starts_with("127.") || host.starts_with("10.") || host.starts_with("192.168.") || host.starts_with("["))
    return false;
  return true;
}

std::vector<std::string> public_urls(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : words(text, "\"'()<>"))
    if (is_url(w) && public_host(w)) out.emplace_back(w);
  return out;
}

// Compares whole words, with "(", ";" and "|" as separators too: "cat x|curl -s" gives cat, x,
// curl and -s and matches, while "curl-config" does not.
bool names_http_client(std::string_view command) {
  for (auto w : words(command, "(;|"))
    if (w == "curl" || w == "wget" || w == "http" || w == "https" || w == "xh") return true;
  return false;
}

// One user prompt and what the assistant did until the next one. read_assistant fills it line by
// line, and record_of moves its strings out, so a turn can become a record only once.
struct Turn {
  std::string question;
  std::string asked_at;
  std::vector<std::string> queries;
  std::vector<std::string> sources;
  std::string conclusion;
  std::string looked_up_at;
  std::uint64_t number = 0;
  bool searched = false;
};

// The text of a user line that starts a turn; none for tool results and the like.
std::optional<std::string> prompt_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  bool has_text = false;
  std::string text;
  for (const auto& b : content) {
    const std::string* type = text_at(b, "type");
    if (!type) continue;
    // A single tool result makes the whole line no prompt, even when text blocks came before it.
    if (*type == "tool_result") return std::nullopt;
    if (*type != "text") continue;
    if (const std::string* t = text_at(b, "text")) {
      if (has_text) text += '\n';
      text += *t;
    }
    has_text = true;
  }
  if (!has_text) return std::nullopt;
  return text;
}

// Called for each assistant line of a turn, so the turn carries state from line to line: the
// conclusion ends up as the last non-empty text after the last lookup.
void read_assistant(Turn& turn, const Json& content, const std::string& stamp) {
  const std::size_t before = turn.queries.size() + turn.sources.size();
  const bool searched_before = turn.searched;
  if (content.is_array()) {
    for (const auto& b : content) {
      const std::string* type = text_at(b, "type");
      if (!type) continue;
      if (*type == "tool_use") {
        const std::string* name = text_at(b, "name");
        if (!name) continue;
        static const Json kEmpty = Json::object();
        const Json& input = b.contains("input") ? b.at("input") : kEmpty;
        bool looked = false;
        if (*name == "WebSearch") {
          if (const std::string* q = text_at(input, "query")) {
            turn.queries.push_back(*q);
            looked = true;
          }
        } else if (*name == "WebFetch") {
          if (const std::string* url = text_at(input, "url")) {
            turn.sources.push_back(*url);
            if (const std::string* p = text_at(input, "prompt"))
              turn.queries.emplace_back(tr_core::unicode::first_chars(*p, 200));
            looked = true;
          }
        } else if (*name == "Task" || *name == "Agent") {
          const std::string* kind = text_at(input, "subagent_type");
          const std::string* p = text_at(input, "prompt");
          if (kind && *kind == "web-fetch" && p) {
            turn.queries.emplace_back(tr_core::unicode::first_chars(*p, 200));
            looked = true;
          }
        } else if (*name == "Bash") {
          // The command is wrapped in the shape of a hook call so that lookup_of decides here as
          // well. What the hook treats as a lookup before it runs is then the same as what is
          // captured afterwards.
          Json call = {{"tool_name", "Bash"}, {"tool_input", input}};
          if (lookup_of(call)) {
            // The pointer cannot be null here, because lookup_of accepts a Bash call only when its
            // command is a string.
            for (auto& u : public_urls(*text_at(input, "command"))) turn.sources.push_back(std::move(u));
            looked = true;
          }
        }
        if (looked) {
          turn.searched = true;
          // Text written before a further lookup was interim. Clearing it means that a turn which
          // ends on a lookup has no conclusion and gives no record.
          turn.conclusion.clear();
        }
      } else if (*type == "text" && turn.searched) {
        const std::string* t = text_at(b, "text");
        std::string_view trimmed = t ? tr_core::text::trim_unicode(*t) : std::string_view();
        if (!trimmed.empty()) turn.conclusion = std::string(trimmed);
      }
    }
  }
  const bool grew = turn.queries.size() + turn.sources.size() > before;
  // The time moves only when a line added a lookup, so a conclusion written much later does not
  // make the research look fresher than its sources. A line without a stamp keeps the time before
  // it.
  if ((grew || (turn.searched && !searched_before)) && !stamp.empty()) turn.looked_up_at = stamp;
}

// Brings a transcript's time stamp into one form; an empty or unreadable one gives none, which
// lets record_of fall back.
std::optional<std::string> utc_seconds(const std::string& text) {
  auto t = tr_core::time::parse_memory(text);
  if (!t) return std::nullopt;
  return tr_core::time::format_whole_seconds(*t);
}

std::optional<Research> record_of(Turn& turn, std::string_view session, const std::optional<std::string>& project) {
  if (turn.queries.empty() && turn.sources.empty()) return std::nullopt;
  // Short or inconclusive answers are not worth offering again: fewer than 80 characters, counted
  // as characters and not bytes, give no record.
  if (tr_core::unicode::char_count(turn.conclusion) < 80 || !is_conclusive(turn.conclusion)) return std::nullopt;
  Research r;
  // Session "s1" and turn 3 give "s1:3". The id is the same at every capture because extract
  // numbers all turns from the start of the transcript, those without lookups included, and store
  // relies on that to recognise a turn.
  r.id = fmt::format("{}:{}", session, turn.number);
  r.session = std::string(session);
  r.project = project;
  r.question = std::move(turn.question);
  r.queries = std::move(turn.queries);
  std::vector<std::string> sources = std::move(turn.sources);
  // Adds the addresses cited in the conclusion after those looked up. Punctuation at the end is
  // removed so that one closing a sentence equals the same address fetched earlier and is dropped
  // as a duplicate below.
  for (auto w : words(turn.conclusion, "\"'()<>[]")) {
    if (!is_url(w)) continue;
    while (!w.empty() && (w.back() == ';' || w.back() == ',' || w.back() == '.')) w.remove_suffix(1);
    sources.emplace_back(w);
  }
  std::set<std::string> seen;
  // Keeps the first of equal sources in their order; the hook shows the front one when it points
  // back to a recalled answer.
  for (auto& s : sources)
    if (seen.insert(s).second) r.sources.push_back(std::move(s));
  // Cut only after the addresses were collected, so sources named beyond 4000 characters are kept.
  r.conclusion = std::string(tr_core::unicode::first_chars(turn.conclusion, 4000));
  r.created_at = turn.asked_at.empty() ? tr_core::time::format_whole_seconds(tr_core::time::now()) : turn.asked_at;
  r.fetched_at = utc_seconds(turn.looked_up_at);
  // Without a readable lookup time, the time of the question stands in; if that cannot be read
  // either, the record has no fetch time.
  if (!r.fetched_at) r.fetched_at = utc_seconds(turn.asked_at);
  return r;
}

}  // namespace

// The returned text is both what the hook searches for and the key that last_use compares, so the
// same call must give the same text every time. None means that the call is not a lookup and the
// hook leaves it alone.
std::optional<std::string> lookup_of(const nlohmann::json& call) {
  const std::string* name = text_at(call, "tool_name");
  if (!name) return std::nullopt;
  static const Json kEmpty = Json::object();
  const Json& input = call.contains("tool_input") && call.at("tool_input").is_object() ? call.at("tool_input") : kEmpty;
  if (*name == "WebSearch") {
    if (const std::string* q = text_at(input, "query")) return *q;
    return std::nullopt;
  }
  if (*name == "WebFetch") {
    const std::string* url = text_at(input, "url");
    const std::string* prompt = text_at(input, "prompt");
    // This gives a text even when both fields are missing: a single space, which search trims to
    // nothing and answers with no hits.
    return fmt::format("{} {}", url ? *url : "", prompt ? *prompt : "");
  }
  if (*name == "Task" || *name == "Agent") {
    const std::string* kind = text_at(input, "subagent_type");
    const std::string* prompt = text_at(input, "prompt");
    if (kind && *kind == "web-fetch" && prompt) return std::string(tr_core::unicode::first_chars(*prompt, 400));
    return std::nullopt;
  }
  if (*name == "Bash") {
    const std::string* command = text_at(input, "command");
    // Both parts are needed: a client named as a word, and an address whose host passes
    // public_host. A curl call to localhost is no lookup.
    if (command && names_http_client(*command) && !public_urls(*command).empty())
      return std::string(tr_core::unicode::first_chars(*command, 400));
  }
  return std::nullopt;
}

std::vector<Research> extract(std::string_view transcript, std::string_view session,
                              const std::optional<std::string>& project) {
  std::vector<Turn> turns;
  std::size_t start = 0;
  // The bound includes the end itself, so a last line without a line break is read too; start then
  // becomes size + 1 and ends the loop. An empty transcript gives one empty line, which is
  // skipped.
  while (start <= transcript.size()) {
    std::size_t end = transcript.find('\n', start);
    if (end == std::string_view::npos) end = transcript.size();
    std::string_view line = transcript.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = tr_core::json::try_parse(line);
    // A line that is not a JSON object is skipped, so a half-written last line does not cost the
    // turns before it.
    if (!value || !value->is_object()) continue;
    const std::string* type = text_at(*value, "type");
    const std::string* stamp = text_at(*value, "timestamp");
    static const Json kNone;
    const Json* message = value->contains("message") ? &value->at("message") : nullptr;
    const Json& content =
        message && message->is_object() && message->contains("content") ? message->at("content") : kNone;
    if (!type) continue;
    if (*type == "user") {
      auto text = prompt_of(content);
      if (!text) continue;
      std::string_view trimmed = tr_core::text::trim_unicode(*text);
      // Such a line opens no turn, so the assistant lines after it still belong to the turn
      // before. It also takes no number, which would shift the ids of later turns.
      if (trimmed.starts_with("<")) continue;
      Turn t;
      t.question = std::string(tr_core::unicode::first_chars(trimmed, 500));
      t.asked_at = stamp ? *stamp : "";
      t.number = turns.size() + 1;
      turns.push_back(std::move(t));
    } else if (*type == "assistant" && !turns.empty()) {
      read_assistant(turns.back(), content, stamp ? *stamp : "");
    }
  }
  std::vector<Research> out;
  for (auto& t : turns)
    if (auto r = record_of(t, session, project)) out.push_back(std::move(*r));
  return out;
}

std::uint64_t capture(ledger::Ledger& ledger, const std::filesystem::path& transcript, std::string_view session,
                      const std::optional<std::string>& project) {
  std::string text = tr_core::with_context(fmt::format("reading transcript {}", transcript.string()), [&] {
    std::ifstream in(transcript, std::ios::binary);
    if (!in) tr_core::fail("{}", tr_core::os_error(errno));
    std::ostringstream buf;
    // An empty file sets the fail bit of buf and not of in, so it reads as empty text and ends as
    // zero stored records instead of an error.
    buf << in.rdbuf();
    if (in.bad()) tr_core::fail("{}", tr_core::os_error(errno));
    std::string s = std::move(buf).str();
    if (!tr_core::text::valid_utf8(s)) tr_core::fail("it is not UTF-8 text");
    return s;
  });
  // Comes before extract, which understands only lines of the types "user" and "assistant".
  text = antigravity::normalize_transcript(std::move(text));
  return store(ledger, extract(text, session, project));
}

}  // namespace tr_memory::research

// ---- reuse before a web lookup ----

namespace tr_memory::research {

namespace {

// Trust outweighs any score: a trusted hit at 0.73 goes before an untrusted one at 1.02. The time
// is passed in so that all comparisons of one sort judge trust at the same moment.
bool trusted_first(const Hit& a, const Hit& b, Time now) {
  bool ta = a.trusted(now), tb = b.trusted(now);
  if (ta != tb) return ta;
  return order::total_cmp(a.score, b.score) > 0;
}

}  // namespace

bool asks_fresh(std::string_view prompt) {
  const std::string text = tr_core::unicode::folded(prompt);
  // The prompt is folded but the phrases are not, so a new phrase must be written in folded form
  // or it never matches. One phrase anywhere in the prompt is enough.
  static constexpr std::string_view phrases[] = {
      "fresh check",     "check again",      "look it up again",    "search again",
      "re-check",        "recheck",          "double-check online", "live data",
      "up-to-date",      "up to date",       "right now",           "not saved notes",
      "don't use saved", "do not use saved", "ignore saved",        "ignore earlier research",
  };
  for (auto p : phrases)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

std::optional<std::pair<std::string, bool>> last_use(const ledger::Ledger& ledger, std::string_view session,
                                                     std::string_view key) {
  // Cut to the length that record_use stores, so that the two can be compared for equality.
  std::string_view query = tr_core::unicode::first_chars(key, 400);
  return tr_core::db::guard([&]() -> std::optional<std::pair<std::string, bool>> {
    // The LIKE is only a coarse filter: the session may occur anywhere in the JSON, and % or _ in
    // it act as wildcards. The parsed event below decides. The latest event comes first, so the
    // first match is the last use.
    auto st = tr_core::db::prepare(ledger.db(),
                                   "SELECT learning, json FROM events WHERE type = 'served' AND json LIKE '%' || ?1 "
                                   "|| '%' ORDER BY at DESC, id");
    tr_core::db::bind_one(st, 1, session);
    while (st.executeStep()) {
      learnlog::Event e;
      try {
        e = learnlog::Event::from_json(st.getColumn(1).getString());
      } catch (const tr_core::Error&) {
        // An event that cannot be parsed is passed over, so one bad row does not hide the uses
        // before it.
        continue;
      }
      const auto* s = std::get_if<learnlog::Served>(&e.body);
      if (!s || s->session != session || s->query != query) continue;
      if (s->mode != "offer" && s->mode != "skip") continue;
      // The flag is true when the lookup was stopped and false when the record was only offered
      // beside it.
      return std::make_pair(s->learning, s->mode == "skip");
    }
    return std::nullopt;
  });
}

void mark_searched_again(ledger::Ledger& ledger, std::string_view session, std::string_view key) {
  auto use = last_use(ledger, session, key);
  // Only a repeat after a stop says something about the answer; after an offer the lookup had
  // already run, so nothing is graded.
  if (use && use->second) grade(ledger, use->first, learnlog::Grade::partial, kSearchedAgain, std::string(session));
}

bool answered_in_session(const ledger::Ledger& ledger, std::string_view session, std::string_view learning) {
  auto events = learnlog::for_learning(ledger, learning);
  return answered_in_session(std::span<const learnlog::Event>(events), session);
}

std::optional<std::string> pre_research_hook(ledger::Ledger& ledger, const nlohmann::json& input, ReuseMode mode,
                                             const std::optional<std::string>& last_prompt) {
  if (mode == ReuseMode::off) return std::nullopt;
  auto key = lookup_of(input);
  if (!key) return std::nullopt;
  // Tested before the ledger is searched, so a wish for fresh data costs no embedding and leaves
  // no event.
  if (last_prompt && asks_fresh(*last_prompt)) return std::nullopt;
  const std::string* sid = text_at(input, "session_id");
  const std::string session = sid ? *sid : "";
  std::optional<std::string> project;
  if (const std::string* cwd = text_at(input, "cwd")) project = project_name(*cwd);
  // A repeat in the same session goes through without a reply, as the denial text below promises.
  // The first call writes "skip" and is denied; the second finds that event, grades the answer
  // partial and returns none. An earlier offer silences the second call too, but without a grade.
  if (!session.empty() && last_use(ledger, session, *key)) {
    mark_searched_again(ledger, session, *key);
    return std::nullopt;
  }
  auto hits = search(ledger, *key, project, 0.72f, 1);
  // The prompt often says more about the question than the tool call does, so it is searched as
  // well. Each search gives at most one hit; both may be the same record, which does no harm
  // because only the front one is used.
  if (last_prompt && !tr_core::text::trim_unicode(*last_prompt).empty()) {
    auto more = search(ledger, *last_prompt, project, 0.72f, 1);
    hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  const Time now = research::now();
  // The sort is stable, so on equal trust and score the hit for the lookup itself goes before the
  // hit for the prompt.
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) { return trusted_first(a, b, now); });
  if (hits.empty()) return std::nullopt;
  const Hit& hit = hits.front();
  const Research& r = hit.research;
  // Automatic mode stops the lookup only for a trusted hit, and skip mode for any fresh record. In
  // all other cases the lookup runs with the answer beside it.
  const bool stop = (mode == ReuseMode::automatic && hit.trusted(now)) || (mode == ReuseMode::skip && r.is_fresh(now));
  const std::string replaced = hit.replaced ? fmt::format("\n(It {}.)", *hit.replaced) : "";
  const std::string label = hit.trust_label(now);
  const std::string date = r.date(now);
  if (stop) {
    // Recorded before the reply is built, because this event is what lets the repeat through. If
    // writing it throws, the lookup is not denied.
    record_use(ledger, r.learning, session, *key, "skip");
    // When the answer was already given in this session, the reply only points to it instead of
    // repeating up to 1500 characters.
    std::string body = !session.empty() && answered_in_session(ledger, session, r.learning)
                           ? fmt::format("The answer is in the recalled research above (fetched {}{}).", date,
                                         r.sources.empty() ? "" : ", " + r.sources.front())
                           : r.offer_text_max(1500, now);
    return hooks::deny_reply(fmt::format(
        "Not looked up again: Tallowreach already researched this on {}, and the answer is below. This is earlier "
        "research by an agent on this project ({}), not an error. Use it to answer, and tell the user it comes from "
        "research done on {}. Only if it doesn't answer the question, or the user asked for an up-to-date check, run "
        "this same lookup again (a repeat goes through).\n\n{}{}",
        date, label, date, body, replaced));
  }
  record_use(ledger, r.learning, session, *key, "offer");
  return hooks::context_reply(
      "PreToolUse", fmt::format("{}{}\n\n(From Tallowreach's research memory, {}. Use it if it answers the question; "
                                "the lookup runs, so check it against what you find.)",
                                r.offer_text_max(1500, now), replaced, label));
}

std::optional<std::string> research_hook_reply(std::variant<ledger::Ledger, tr_core::Error> opened,
                                               const nlohmann::json& input, ReuseMode mode,
                                               const std::optional<std::string>& last_prompt) {
  // Set on every path that reaches the error reply below; the successful path has returned by
  // then.
  std::optional<tr_core::Error> error;
  if (auto* ledger = std::get_if<ledger::Ledger>(&opened)) {
    try {
      auto reply = pre_research_hook(*ledger, input, mode, last_prompt);
      opened = tr_core::Error("closed");  // closes the ledger
      return reply;
    } catch (const std::exception& e) {
      error = tr_core::Error::from(e);
    } catch (...) {
      error = tr_core::Error("unknown error");
    }
    // Closes the ledger on the failing path as well, before the error reply is built.
    opened = tr_core::Error("closed");
  } else {
    error = std::get<tr_core::Error>(opened);
  }
  try {
    // Tested again because pre_research_hook never ran if the ledger did not open; a call that is
    // no lookup should not be told about a memory it would not have used.
    if (mode == ReuseMode::off || !lookup_of(input)) return std::nullopt;
    return hooks::context_reply("PreToolUse", fmt::format("Tallowreach's research memory could not be read ({}), so "
                                                          "earlier research on this was not checked. The lookup "
                                                          "runs as usual.",
                                                          tr_core::unicode::first_chars(error->chain(": "), 160)));
  } catch (...) {
    // Even a failure while building the message gives no reply instead of an exception, so the
    // lookup is not held up.
    return std::nullopt;
  }
}

std::optional<std::string> research_hook_reply(const std::filesystem::path& ledger_path, const nlohmann::json& input,
                                               ReuseMode mode, const std::optional<std::string>& last_prompt) {
  // A failed open becomes a value here, so that the other overload reports it in the same way as
  // an error during the search.
  auto opened = [&]() -> std::variant<ledger::Ledger, tr_core::Error> {
    try {
      return ledger::Ledger::open(ledger_path);
    } catch (const std::exception& e) {
      return tr_core::Error::from(e);
    }
  }();
  return research_hook_reply(std::move(opened), input, mode, last_prompt);
}

}  // namespace tr_memory::research
