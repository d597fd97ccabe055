/*
 * Keeps a log of events about learnings in the ledger's events table and works out the present
 * state of each learning by replaying them. Event::make gives an event an id hashed from its
 * content, write_event stores it as JSON beside a few columns for queries, and the readers decode
 * that JSON again. fold turns a list of events into States, while states, states_of and
 * research_states choose which events it gets. migrate brings older episodes and research rows
 * into the log once, and learning vectors sit in a table of their own. add_schema has to have been
 * applied before the rest can work.
 */
#include "tr_memory/learnlog.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/kept_parse.hpp"
#include "common/uuid.hpp"
#include "learnlog/trust_levels.hpp"
#include "ledger/forms.hpp"
#include "ledger/json_list.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/digest.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"

namespace tr_memory::learnlog {

namespace json = tr_core::json;

namespace {

// These tables are indexed by enum value or variant index, both when writing and when reading.
// Their order must follow Scope, Grade and Body, and the strings go into stored JSON and hashed
// ids, so renaming one would orphan existing rows.
constexpr std::string_view kScopeNames[] = {"private", "project", "shared"};
constexpr std::string_view kGradeNames[] = {"correct", "partial", "wrong"};
constexpr std::string_view kTypeNames[] = {"learned", "served", "graded", "superseded_by", "retired"};
constexpr std::string_view kEventFields[] = {"id", "at", "by", "scope", "body"};

// Writes the body as it is stored in the json column. The id is hashed from body_value instead, so
// a field added to one of the two must be added to the other, and to decode_body.
void write_body(json::Writer& w, const Body& body) {
  w.begin_object();
  w.field("type", type_of(body));
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Learned>) {
          w.key("learning").begin_object();
          if (const auto* e = b.learning.episode()) {
            w.key("episode");
            write_episode(w, *e);
          } else {
            w.key("research");
            research::write_research(w, *b.learning.research());
          }
          w.end_object();
        } else if constexpr (std::is_same_v<T, Served>) {
          w.field("learning", b.learning);
          // An absent optional is left out, not written as null; decode_body gives it back as
          // nullopt.
          if (b.session) w.field("session", *b.session);
          w.field("mode", b.mode);
          if (b.query) w.field("query", *b.query);
        } else if constexpr (std::is_same_v<T, Graded>) {
          w.field("learning", b.learning).field("grade", b.grade.name()).field("signal", b.signal);
          if (b.session) w.field("session", *b.session);
        } else if constexpr (std::is_same_v<T, SupersededBy>) {
          w.field("learning", b.learning).field("by", b.by).field("why", b.why);
        } else {
          // The remaining alternative is Retired.
          w.field("learning", b.learning).field("why", b.why);
        }
      },
      body);
  w.end_object();
}

Learning decode_learning(const json::Node& n) {
  auto variant = json::read_variant(n, {"episode", "research"});
  // A bare string such as "episode" names a variant but carries no data, so it is refused before
  // the pointer is used below.
  if (!variant.data) n.fail_type("unit variant", "newtype variant");
  if (variant.index == 0) return Learning{variant.data->as<Episode>()};
  return Learning{variant.data->as<research::Research>()};
}

Body decode_body(const json::Node& n) {
  using Text = std::optional<std::string>;
  // The tag decides which set of fields is read. Its index is the position in kTypeNames, so the
  // case numbers below must move together with that table.
  std::size_t tag = json::read_tag(n, "type", "Body", kTypeNames);
  json::RecordOptions opts{.tag = "type"};
  switch (tag) {
    case 0: {
      json::Fields f(n, "Learned", {"learning"}, opts);
      return Learned{decode_learning(f.node("learning"))};
    }
    case 1: {
      json::Fields f(n, "Served", {"learning", "session", "mode", "query"}, opts);
      Served s;
      s.learning = f.required<std::string>("learning");
      s.session = f.with_default<Text>("session", std::nullopt);
      s.mode = f.required<std::string>("mode");
      s.query = f.with_default<Text>("query", std::nullopt);
      return s;
    }
    case 2: {
      json::Fields f(n, "Graded", {"learning", "grade", "signal", "session"}, opts);
      Graded g;
      g.learning = f.required<std::string>("learning");
      // The cast relies on the position in kGradeNames being the enum's value: "partial" is at 1
      // and becomes the Grade with value 1.
      g.grade = static_cast<Grade::Value>(json::read_enum(f.node("grade"), kGradeNames));
      g.signal = f.required<std::string>("signal");
      g.session = f.with_default<Text>("session", std::nullopt);
      return g;
    }
    case 3: {
      json::Fields f(n, "SupersededBy", {"learning", "by", "why"}, opts);
      SupersededBy s;
      s.learning = f.required<std::string>("learning");
      s.by = f.required<std::string>("by");
      s.why = f.required<std::string>("why");
      return s;
    }
    // Index 4, "retired". A sixth type would land here too unless it gets its own case.
    default: {
      json::Fields f(n, "Retired", {"learning", "why"}, opts);
      Retired r;
      r.learning = f.required<std::string>("learning");
      r.why = f.required<std::string>("why");
      return r;
    }
  }
}

Event decode_event(const json::Node& n) {
  json::Fields f(n, "Event", kEventFields);
  Event e;
  // The id is taken as stored and is not computed again from the other fields.
  e.id = f.required<std::string>("id");
  e.at = f.required<std::string>("at");
  e.by = f.required<std::string>("by");
  e.scope = static_cast<Scope::Value>(json::read_enum(f.node("scope"), kScopeNames));
  e.body = decode_body(f.node("body"));
  return e;
}

// The event of a row's JSON added to `out`; an unreadable row is left out.
void add_readable(std::vector<Event>& out, const std::string& text, Event (*parse)(std::string_view)) {
  // Only tr_core::Error is swallowed, so one unreadable row does not cost the caller the others.
  // Exceptions of other types still end the whole read.
  try {
    out.push_back(parse(text));
  } catch (const tr_core::Error&) {
    // left out
  }
}

// Expects the event's JSON in column 0 of the statement and keeps the row order.
std::vector<Event> read_events(SQLite::Statement& st, Event (*parse)(std::string_view) = &Event::from_json) {
  std::vector<Event> out;
  while (st.executeStep()) add_readable(out, st.getColumn(0).getString(), parse);
  return out;
}

}  // namespace

std::string_view Scope::name() const { return kScopeNames[v_]; }
std::string_view Grade::name() const { return kGradeNames[v_]; }

std::string_view type_of(const Body& body) { return kTypeNames[body.index()]; }

// Builds the body as a value tree for hashing in Event::make. A change to its fields or names
// gives the same content a new id, and INSERT OR IGNORE would then no longer recognise an event
// that is already stored.
nlohmann::json body_value(const Body& body) {
  json::Value v = json::Value::object();
  v["type"] = std::string(type_of(body));
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Learned>) {
          json::Value l = json::Value::object();
          if (const auto* e = b.learning.episode())
            l["episode"] = episode_value(*e);
          else
            l["research"] = research::research_value(*b.learning.research());
          v["learning"] = std::move(l);
        } else if constexpr (std::is_same_v<T, Served>) {
          v["learning"] = b.learning;
          // Left out when absent, because a null here would change the hash.
          if (b.session) v["session"] = *b.session;
          v["mode"] = b.mode;
          if (b.query) v["query"] = *b.query;
        } else if constexpr (std::is_same_v<T, Graded>) {
          v["learning"] = b.learning;
          v["grade"] = std::string(b.grade.name());
          v["signal"] = b.signal;
          if (b.session) v["session"] = *b.session;
        } else if constexpr (std::is_same_v<T, SupersededBy>) {
          v["learning"] = b.learning;
          v["by"] = b.by;
          v["why"] = b.why;
        } else {
          v["learning"] = b.learning;
          v["why"] = b.why;
        }
      },
      body);
  return v;
}

std::string canonical(const nlohmann::json& value) {
  // Value trees keep object keys in ascending byte order; the compact writer
  // adds no white space and escapes exactly as the canonical form asks.
  return json::write(value);
}

// The id is the SHA-256 of the canonical JSON of at, by, scope and body. Equal content therefore
// gives an equal id wherever it is made, and a different time or maker gives a new event.
Event Event::make(std::string at, std::string by, Scope scope, Body body) {
  json::Value v = json::Value::object();
  v["at"] = at;
  v["by"] = by;
  v["scope"] = std::string(scope.name());
  v["body"] = body_value(body);
  Event e;
  e.id = tr_core::digest::sha256_hex(canonical(v));
  // Moved only now, after the hash has been taken from the copies in v.
  e.at = std::move(at);
  e.by = std::move(by);
  e.scope = scope;
  e.body = std::move(body);
  return e;
}

// A Learned event starts a learning and its own id names that learning; other events carry the id
// they refer to. This lets one lookup on the learning column find the first event along with those
// that follow. The reference points into this event and lasts no longer than it does.
const std::string& Event::learning() const {
  return std::visit(
      [&](const auto& b) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Learned>)
          return id;
        else
          return b.learning;
      },
      body);
}

std::string Event::to_json() const {
  json::Writer w;
  w.begin_object();
  w.field("id", id).field("at", at).field("by", by).field("scope", scope.name());
  w.key("body");
  write_body(w, body);
  w.end_object();
  return w.take();
}

Event Event::from_json(std::string_view text) {
  json::Document doc = json::Document::parse(text);
  return decode_event(doc.node());
}

// The local Tag gives this use its own instantiation of kept_parse::parsed, apart from uses with
// other tags.
Event Event::from_kept_json(std::string_view text) {
  struct Tag {};
  return kept_parse::parsed<Tag, Event>(text, &Event::from_json);
}

// Returns true only when a new row went in. An event whose id is already present is ignored and
// gives false, which makes repeated writes harmless.
bool write_event(ledger::Ledger& ledger, const Event& event) {
  return tr_core::db::guard([&] {
    auto use = ledger.statement(
        "INSERT OR IGNORE INTO events (id, type, learning, ref, at, scope, json) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7)");
    SQLite::Statement& st = *use;
    st.bind(1, event.id);
    tr_core::db::bind_one(st, 2, type_of(event.body));
    st.bind(3, event.learning());
    // ref holds the episode's uuid for a learned episode and NULL for everything else.
    // learning_of_episode searches by it, and research_states finds research as learned events
    // whose ref is NULL.
    const auto* learned = std::get_if<Learned>(&event.body);
    if (learned && learned->learning.episode())
      st.bind(4, learned->learning.episode()->uuid);
    else
      st.bind(4);
    st.bind(5, event.at);
    tr_core::db::bind_one(st, 6, event.scope.name());
    st.bind(7, event.to_json());
    return st.exec() == 1;
  });
}

// Returns the id this ledger signs its events with, making and storing one on first use. That
// possible write is why callers need a ledger that is not const.
std::string device(ledger::Ledger& ledger) {
  if (auto id = ledger.get_meta("device")) return *id;
  std::string fresh = random_uuid();
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "INSERT OR IGNORE INTO meta (k, v) VALUES ('device', ?1)");
    st.bind(1, fresh);
    st.exec();
  });
  // Read back instead of returning fresh, so that if a row got there first, the stored id is the
  // one used.
  if (auto id = ledger.get_meta("device")) return *id;
  return fresh;
}

Event append(ledger::Ledger& ledger, Scope scope, Body body) {
  return append_at(ledger, tr_core::time::format_micros(tr_core::time::now()), scope, std::move(body));
}

// Returns the event whether or not its row was new, as the result of write_event is not passed on.
Event append_at(ledger::Ledger& ledger, std::string at, Scope scope, Body body) {
  Event e = Event::make(std::move(at), device(ledger), scope, std::move(body));
  write_event(ledger, e);
  return e;
}

// Includes the Learned event itself, since its learning column holds its own id. The order is the
// one fold uses.
std::vector<Event> for_learning(const ledger::Ledger& ledger, std::string_view learning) {
  return tr_core::db::guard([&] {
    auto use = ledger.statement("SELECT json FROM events WHERE learning = ?1 ORDER BY at, id", learning);
    return read_events(*use);
  });
}

// The condition is joined into the statement as SQL text and no parameters are bound here, so it
// must be a complete WHERE expression with its values already in it.
std::vector<Event> events_where(const ledger::Ledger& ledger, ledger::Sql condition) {
  return tr_core::db::guard([&] {
    auto st =
        tr_core::db::prepare_joined(ledger.db(), {"SELECT json FROM events WHERE ", condition, " ORDER BY at, id"});
    return read_events(st);
  });
}

// If several learned events carry the same uuid, the smallest id wins, so the answer does not
// depend on insertion order.
std::optional<std::string> learning_of_episode(const ledger::Ledger& ledger, std::string_view uuid) {
  return tr_core::db::guard([&]() -> std::optional<std::string> {
    auto use = ledger.statement("SELECT id FROM events WHERE ref = ?1 AND type = 'learned' ORDER BY id LIMIT 1", uuid);
    SQLite::Statement& st = *use;
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getString();
  });
}

// Episodes without a learned event have no entry in the result.
std::unordered_map<std::string, std::string> learnings_of_episodes(const ledger::Ledger& ledger,
                                                                   const std::vector<std::string>& uuids) {
  std::unordered_map<std::string, std::string> out;
  if (uuids.empty()) return out;
  const std::string array = ledger::json_list(uuids);
  // By the uuids' index: there are far fewer of them than learned events.
  tr_core::db::guard([&] {
    // The unary plus keeps SQLite from using an index on type for that term, which leaves the ref
    // index for the IN lookup.
    auto use = ledger.statement(
        "SELECT ref, id FROM events WHERE +type = 'learned' AND ref IN (SELECT value FROM json_each(?1)) ORDER BY id",
        array);
    SQLite::Statement& st = *use;
    // The first by id of each, as learning_of_episode takes it.
    while (st.executeStep()) out.emplace(st.getColumn(0).getString(), st.getColumn(1).getString());
  });
  return out;
}

// Returns the existing learning when the uuid is already logged, even if the episode's other
// fields now differ. Otherwise the event takes its time and maker from the episode, not from this
// device or the clock, so the same episode logged in two ledgers gets the same id.
std::string learned_episode(ledger::Ledger& ledger, const Episode& episode) {
  if (auto id = learning_of_episode(ledger, episode.uuid)) return *id;
  Event e = Event::make(episode.created_at, "author:" + episode.author,
                        episode.space == Space::team ? Scope::shared : Scope::private_, Learned{Learning{episode}});
  write_event(ledger, e);
  return e.id;
}

bool insert(ledger::Ledger& ledger, const Episode& episode, bool pulled, std::optional<std::string_view> session_id) {
  // No event is logged when the ledger did not take the episode.
  if (!ledger.insert(episode, pulled, session_id)) return false;
  learned_episode(ledger, episode);
  return true;
}

// ---- states ----

const Learning& State::learning() const {
  const auto* l = std::get_if<Learned>(&learned.body);
  // fold sets learned from Learned events only, so this fails just for a State put together in
  // another way.
  if (!l) throw tr_core::Error("a state is built from its learned event");
  return l->learning;
}

// Computed on each call because it depends on now. The grades go in as fold left them, by time and
// then id.
std::uint8_t State::level(Time now) const {
  std::vector<std::pair<std::string, Grade>> pairs;
  pairs.reserve(grades.size());
  for (const auto& g : grades) pairs.emplace_back(g.at, g.grade);
  return trust_levels::level(pairs, now);
}

// Works on events in any order, in three passes: create the states, link the replacements, then
// count and grade. The passes are separate because an event can sort before the Learned event it
// refers to. Events are not deduplicated here, so a Served event given twice counts twice.
States fold(const std::vector<Event>& events, std::string_view device_id) {
  std::vector<const Event*> order;
  order.reserve(events.size());
  for (const auto& e : events) order.push_back(&e);
  // Times are compared as text, with the id breaking ties, so the same set of events folds to the
  // same result however it was read.
  std::stable_sort(order.begin(), order.end(),
                   [](const Event* a, const Event* b) { return std::tie(a->at, a->id) < std::tie(b->at, b->id); });

  States out;
  for (const Event* e : order) {
    if (!std::holds_alternative<Learned>(e->body)) continue;
    State s;
    s.id = e->id;
    s.learned = *e;
    out.insert_or_assign(e->id, std::move(s));
  }

  std::vector<std::tuple<std::string, std::string, std::string, std::string>> supersessions;
  for (const Event* e : order)
    if (const auto* s = std::get_if<SupersededBy>(&e->body))
      supersessions.emplace_back(e->id, s->learning, s->by, s->why);
  // Sorted by event id first, not by time. Since the first accepted link of a learning stays, this
  // order decides which replacement wins when there are several.
  std::sort(supersessions.begin(), supersessions.end());
  for (const auto& [event_id, learning, by, why] : supersessions) {
    if (learning == by) continue;
    auto replacement = out.find(by);
    // A replacement with no state here is passed over, so superseded_by names a learning that is
    // in the result.
    if (replacement == out.end()) continue;
    // Refuses the reverse of a link already made. If A was replaced by B, a later "B replaced by
    // A" finds A already pointing at B and is skipped, which leaves B current. Only this direct
    // pair is checked.
    if (replacement->second.superseded_by && replacement->second.superseded_by->first == learning) continue;
    auto it = out.find(learning);
    if (it != out.end() && !it->second.superseded_by) it->second.superseded_by = std::make_pair(by, why);
  }

  for (const Event* e : order) {
    auto it = out.find(e->learning());
    // Events whose learning has no state are dropped, for instance when its Learned row could not
    // be read.
    if (it == out.end()) continue;
    State& s = it->second;
    if (std::holds_alternative<Served>(e->body)) {
      ++s.served;
    } else if (const auto* g = std::get_if<Graded>(&e->body)) {
      // The last member tells whether the grade was given on this device.
      s.grades.push_back({e->at, g->grade, g->signal, e->by == device_id});
    } else if (const auto* r = std::get_if<Retired>(&e->body)) {
      // The earliest retirement keeps its reason; later ones change nothing.
      if (!s.retired) s.retired = r->why;
    }
  }
  return out;
}

States states(ledger::Ledger& ledger) {
  // fold puts the events in their order (at, id) itself, and ids are unique.
  auto events = tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "SELECT json FROM events");
    return read_events(st);
  });
  std::string id = device(ledger);
  return fold(events, id);
}

// The result can hold more than was asked for, because the replacements reached through the links
// get states too. An empty list gives an empty result.
States states_of(ledger::Ledger& ledger, const std::vector<std::string>& learnings) {
  // A state depends on the events of its learning and, through supersession, on
  // the state of the learning that replaces it: follow those links to their end,
  // reading the events of each round of learnings at once.
  // Served events only count: one walk of a round's events counts them by their learning
  // and reads the others, as a learning shown often has far more of them than of any other.
  std::vector<Event> events;
  std::map<std::string, std::uint32_t> served;
  tr_core::db::guard([&] {
    // Column 1 is 1 for a served event, and column 2 is then NULL, so its JSON is neither fetched
    // nor parsed.
    auto use = ledger.statement(
        "SELECT learning, type = 'served', CASE WHEN type = 'served' THEN NULL ELSE json END FROM events "
        "WHERE learning IN (SELECT value FROM json_each(?1))");
    SQLite::Statement& st = *use;
    // Holds each id ever queued, so no learning is read twice and links that form a loop still
    // come to an end.
    std::set<std::string> seen;
    std::vector<std::string> next;
    for (const auto& id : learnings)
      if (seen.insert(id).second) next.push_back(id);
    // With A replaced by B and B by C, asking for A reads A, then B, then C in three rounds; the
    // last adds nothing to next and the loop ends.
    while (!next.empty()) {
      const std::string round = ledger::json_list(next);
      next.clear();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st.reset();
      st.bind(1, round);
      // Marks where this round's events begin, so the scan below looks for links only in the new
      // ones.
      const std::size_t from = events.size();
      while (st.executeStep()) {
        if (st.getColumn(1).getInt() != 0) {
          ++served[st.getColumn(0).getString()];
          continue;
        }
        add_readable(events, st.getColumn(2).getString(), &Event::from_kept_json);
      }
      for (std::size_t i = from; i < events.size(); ++i)
        if (const auto* s = std::get_if<SupersededBy>(&events[i].body))
          if (seen.insert(s->by).second) next.push_back(s->by);
    }
  });
  States out = fold(events, device(ledger));
  // fold saw no Served events here, so the counts are added afterwards. A count whose learning has
  // no state is dropped.
  for (const auto& [id, n] : served)
    if (auto it = out.find(id); it != out.end()) it->second.served += n;
  return out;
}

// A research learning replaced by an episode brings that episode's state into the result as well.
States research_states(ledger::Ledger& ledger) {
  // Research learnings have no ref: found by that index, not among every learned event.
  auto ids = tr_core::db::guard([&] {
    auto use = ledger.statement("SELECT id FROM events WHERE +type = 'learned' AND ref IS NULL");
    SQLite::Statement& st = *use;
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  });
  return states_of(ledger, ids);
}

// ---- upgrade and vectors ----

std::uint64_t migrate(ledger::Ledger& ledger) {
  // The mark is set only at the very end, so a run that fails midway is repeated from the start.
  // Episodes already logged are then skipped, and research events come out with the same ids and
  // are ignored by the insert.
  if (ledger.get_meta("log:migrated")) return 0;
  std::uint64_t count = 0;
  for (const auto& e : ledger.select_episodes("1 ORDER BY created_at")) {
    if (learning_of_episode(ledger, e.uuid)) continue;
    learned_episode(ledger, e);
    ++count;
  }
  // Maps old research ids to new learning ids, so that the uses further down can be attached to
  // them.
  std::map<std::string, std::string> learning_of_research;
  for (auto& r : research::from_table(ledger)) {
    // Id and time are copied out before r is moved into the event.
    std::string id = r.id;
    std::string at = r.created_at;
    Event e = append_at(ledger, std::move(at), Scope::project, Learned{Learning{std::move(r)}});
    learning_of_research[id] = e.id;
    ++count;
  }
  struct Use {
    std::string research_id;
    std::optional<std::string> session;
    std::string query, mode, at;
    std::int64_t searched_again;
  };
  std::vector<Use> uses = tr_core::db::guard([&] {
    std::vector<Use> out;
    auto st = tr_core::db::prepare(ledger.db(),
                                   "SELECT research_id, session, query, mode, at, searched_again FROM research_uses");
    while (st.executeStep()) {
      auto text = [&](int i) {
        auto c = st.getColumn(i);
        // Checked by hand because SQLite would otherwise turn a NULL into an empty string. The
        // session may be NULL and goes through text_or_none instead.
        if (c.isNull()) tr_core::fail("column {} of research_uses is NULL", i);
        return c.getString();
      };
      auto again = st.getColumn(5);
      if (!again.isInteger()) tr_core::fail("column 5 of research_uses is not an integer");
      out.push_back({text(0), tr_core::db::text_or_none(st.getColumn(1)), text(2), text(3), text(4), again.getInt64()});
    }
    return out;
  });
  for (auto& u : uses) {
    auto it = learning_of_research.find(u.research_id);
    // Uses of research that is not in the table have no learning to attach to and are not counted.
    if (it == learning_of_research.end()) continue;
    auto t = tr_core::time::parse_memory(u.at);
    // A time that cannot be parsed is replaced by the present, so such a use gets a different id
    // on each run.
    std::string at = t ? tr_core::time::format_whole_seconds(*t) : tr_core::time::format_micros(tr_core::time::now());
    append_at(ledger, at, Scope::project, Served{it->second, u.session, u.mode, u.query});
    // A use with mode "skip" and searched_again 1 becomes two events with the same time, a Served
    // and a Graded one, but adds only 1 to count.
    if (u.searched_again == 1 && u.mode == "skip")
      append_at(ledger, at, Scope::project,
                Graded{it->second, Grade::partial, "looked up again after it was stopped", u.session});
    ++count;
  }
  ledger.set_meta("log:migrated", tr_core::time::format_micros(tr_core::time::now()));
  return count;
}

// A learning has one vector, as learning is the table's primary key. Storing one from another
// embedder replaces the earlier one.
void set_vec(ledger::Ledger& ledger, std::string_view learning, std::span<const float> vector,
             std::string_view embedder) {
  tr_core::db::guard([&] {
    auto blob = tr_core::db::float_blob(vector);
    auto st = tr_core::db::prepare(
        ledger.db(), "INSERT OR REPLACE INTO learning_vecs (learning, vec, embedder) VALUES (?1, ?2, ?3)");
    tr_core::db::bind_one(st, 1, learning);
    tr_core::db::bind_one(st, 2, tr_core::db::Bytes{blob});
    tr_core::db::bind_one(st, 3, embedder);
    st.exec();
  });
}

// Returns nullopt also when the stored vector came from a different embedder, so vectors of
// different origin are not compared by mistake.
std::optional<std::vector<float>> vec_of(const ledger::Ledger& ledger, std::string_view learning,
                                         std::string_view embedder) {
  return tr_core::db::guard([&]() -> std::optional<std::vector<float>> {
    auto st = tr_core::db::prepare(ledger.db(), "SELECT vec FROM learning_vecs WHERE learning = ?1 AND embedder = ?2");
    tr_core::db::bind_one(st, 1, learning);
    tr_core::db::bind_one(st, 2, embedder);
    if (!st.executeStep()) return std::nullopt;
    auto c = st.getColumn(0);
    if (!c.isBlob()) tr_core::fail("learning vector of {} is not a blob", learning);
    // The pointer belongs to SQLite's current row and is valid only until the statement moves on
    // or ends, so the floats are built before returning.
    auto* data = static_cast<const std::uint8_t*>(c.getBlob());
    return tr_core::db::blob_floats({data, static_cast<std::size_t>(c.getBytes())});
  });
}

// The order matters: the embedder column and the last index need tables that the steps before them
// create.
void add_schema(tr_core::db::Schema& schema) {
  schema.add(1,
             "CREATE TABLE IF NOT EXISTS research (id TEXT PRIMARY KEY, session TEXT NOT NULL, project TEXT, "
             "question TEXT NOT NULL, queries TEXT NOT NULL, sources TEXT NOT NULL, conclusion TEXT NOT NULL, "
             "created_at TEXT NOT NULL, vec BLOB);"
             "CREATE TABLE IF NOT EXISTS research_uses (research_id TEXT NOT NULL, session TEXT, query TEXT NOT NULL, "
             "mode TEXT NOT NULL, at TEXT NOT NULL, searched_again INTEGER NOT NULL DEFAULT 0);");
  schema.add(1,
             "CREATE TABLE IF NOT EXISTS events (id TEXT PRIMARY KEY, type TEXT NOT NULL, learning TEXT NOT NULL, "
             "ref TEXT, at TEXT NOT NULL, scope TEXT NOT NULL, json TEXT NOT NULL);"
             "CREATE INDEX IF NOT EXISTS events_learning ON events(learning);"
             "CREATE INDEX IF NOT EXISTS events_ref ON events(ref);"
             "CREATE TABLE IF NOT EXISTS learning_vecs (learning TEXT PRIMARY KEY, vec BLOB NOT NULL);");
  // Which embedder made each vector; those stored before were the model's.
  schema.add_column(1, "SELECT embedder FROM learning_vecs LIMIT 0",
                    "ALTER TABLE learning_vecs ADD COLUMN embedder TEXT NOT NULL DEFAULT 'minilm'");
  // The grading of a prompt reads a session's recent served and graded events.
  schema.add(1, "CREATE INDEX IF NOT EXISTS events_type_at ON events(type, at)");
}

}  // namespace tr_memory::learnlog
