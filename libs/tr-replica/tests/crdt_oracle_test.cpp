// The document against Automerge: seeded random edit scripts run on both,
// and every replica must show the same maps, keys, kinds and values.
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/json.hpp"
#include "tr_replica/crdt.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tr_replica::crdt;
using Json = tr_core::json::Value;

// Writes two lowercase digits per byte, high half first, so 0x0a gives "0a". The element type is
// unsigned, which keeps both table indexes within 0 to 15.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}
// Views the chars as unsigned bytes before encoding; a signed char above 0x7f would otherwise give
// a negative index into the digit table.
std::string hex(std::string_view s) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Reads digits in pairs: empty input gives no bytes, an odd last digit is dropped, and std::stoul
// throws on a pair that does not start with a hex digit.
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- Scripts ----------------------------------------------------------------

struct Gen {
  // Every choice in a script comes from this one stream, so adding, removing or reordering a draw
  // changes all later ones and makes the same seed stand for another script.
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  // The distribution includes its upper bound, hence n - 1. n must be at least 1: zero would wrap
  // around to the full 64-bit range.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  std::string actor() {
    std::string s;
    // Sixteen bytes as 32 hex digits. About a quarter of the bytes are forced to zero, so ids with
    // zero bytes in any position turn up often.
    for (int i = 0; i < 16; ++i) s += fmt::format("{:02x}", below(4) == 0 ? 0 : below(256));
    return s;
  }

  // Numbers travel as strings beside a type tag, so a JSON number can neither round them nor blur
  // int, uint and f64. The value 3 can occur in all three kinds, which makes a mix-up of kinds
  // visible.
  Json scalar() {
    static const std::vector<std::int64_t> ints = {
        0, 1, -1, 3, 42, -7, (std::int64_t{1} << 53) - 1, -((std::int64_t{1} << 53) - 1)};
    // Automerge's Float64 wrapper turns -0.0 and NaN into 0.0 before they reach
    // the document, so they are left to the document's own tests.
    static const std::vector<double> reals = {0.0, 3.0, 1.5, -2.25, 1e300, -std::numeric_limits<double>::infinity()};
    static const std::vector<std::string> texts = {"",   "a", "todo", "done", "é", "\xf0\x9f\x98\x80", "\xef\xbf\xbd",
                                                   "x/y"};
    switch (below(7)) {
      case 0:
        return {{"t", "null"}};
      case 1:
        return {{"t", "int"}, {"v", std::to_string(pick(ints))}};
      case 2:
        return {{"t", "uint"}, {"v", std::to_string(below(4) == 0 ? (std::uint64_t{1} << 53) - 1 : below(5))}};
      case 3:
        // The bit pattern carries values JSON has no number for, such as infinity; 1.5 becomes
        // "3ff8000000000000".
        return {{"t", "f64"}, {"v", fmt::format("{:016x}", std::bit_cast<std::uint64_t>(pick(reals)))}};
      case 4:
        return {{"t", "bool"}, {"v", below(2) == 0}};
      case 5:
        return {{"t", "str"}, {"v", pick(texts)}};
      default:
        // A third of these are empty; the rest are the decimal text's own bytes, so 42 travels as
        // "3432".
        return {{"t", "bytes"}, {"v", below(3) == 0 ? std::string() : hex(std::to_string(below(100)))}};
    }
  }

  Json edit() {
    static const std::vector<std::string> tables = {"goals", "tasks", "devices"};
    // Few names make replicas collide on the same keys. "g/1" is a prefix of "g/10", and the last
    // two differ in order by encoding: by UTF-8 bytes ef comes before f0, by UTF-16 units the
    // surrogate pair comes first.
    static const std::vector<std::string> rows = {"g/1", "g/10", "g/2", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"};
    static const std::vector<std::string> cols = {"title", "status", "n", "Z"};
    // The bounds below are cumulative percentages: r < 82 after r < 65 gives cell deletes 17 in
    // 100. Changing one bound also shifts the share of its neighbour.
    auto r = below(100);
    if (r < 50) return {{"e", "put"}, {"path", {pick(tables), pick(rows)}}, {"key", pick(cols)}, {"v", scalar()}};
    // Puts a scalar where other edits expect a row's map, so that replicas can disagree about the
    // kind of a key as well as its value.
    if (r < 55) return {{"e", "put"}, {"path", {pick(tables)}}, {"key", pick(rows)}, {"v", scalar()}};
    if (r < 57) return {{"e", "put"}, {"path", Json::array()}, {"key", pick(tables)}, {"v", scalar()}};
    if (r < 63) return {{"e", "map"}, {"path", {pick(tables)}}, {"key", pick(rows)}};
    if (r < 65) return {{"e", "map"}, {"path", Json::array()}, {"key", pick(tables)}};
    if (r < 82) return {{"e", "del"}, {"path", {pick(tables), pick(rows)}}, {"key", pick(cols)}};
    if (r < 97) return {{"e", "del"}, {"path", {pick(tables)}}, {"key", pick(rows)}};
    return {{"e", "del"}, {"path", Json::array()}, {"key", pick(tables)}};
  }

  Json script(int replicas) {
    Json s{{"actors", Json::array()}, {"steps", Json::array()}};
    for (int i = 0; i < replicas; ++i) s["actors"].push_back(actor());
    // Gives 20 to 60 steps, of which about 70 in 100 are changes, 8 reloads and 22 syncs.
    auto steps = 20 + below(41);
    for (std::uint64_t i = 0; i < steps; ++i) {
      auto r = below(100);
      int at = static_cast<int>(below(static_cast<std::uint64_t>(replicas)));
      if (r < 70) {
        Json step{{"op", "change"}, {"r", at}, {"edits", Json::array()}};
        step["msg"] = below(3) == 0 ? Json(nullptr) : Json(fmt::format("edit {}", i));
        step["time"] = below(3) == 0 ? Json(nullptr) : Json(static_cast<std::int64_t>(1700000000 + below(1000)));
        auto n = 1 + below(5);
        for (std::uint64_t k = 0; k < n; ++k) step["edits"].push_back(edit());
        s["steps"].push_back(step);
      } else if (r < 78) {
        s["steps"].push_back({{"op", "reload"}, {"r", at}, {"actor", actor()}});
      } else {
        // Pairs sync in turn, so that every replica hears of every other.
        int b =
            static_cast<int>((static_cast<std::uint64_t>(at) + 1 + below(static_cast<std::uint64_t>(replicas - 1))) %
                             static_cast<std::uint64_t>(replicas));
        // The offset runs from 1 to replicas - 1, so b never equals at: with three replicas and at
        // = 2, b is 0 or 1. This needs at least two replicas, since below must not get zero.
        s["steps"].push_back({{"op", "sync"}, {"a", at}, {"b", b}});
      }
    }
    return s;
  }
};

// ---- Running a script on the document -------------------------------------------

ActorId actor_of(const std::string& h) {
  ActorId a{};
  auto b = unhex(h);
  // std::copy does not check the target's size, so the hex must not decode to more bytes than an
  // ActorId holds.
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// The inverse of Gen::scalar. The exact C++ type returned selects the kind stored, which is why
// the integer casts are spelled out. A tag not tested for here is read as bytes.
Scalar scalar_of(const Json& v) {
  auto t = v["t"].get<std::string>();
  if (t == "null") return Null{};
  if (t == "int") return static_cast<std::int64_t>(std::stoll(v["v"].get<std::string>()));
  if (t == "uint") return static_cast<std::uint64_t>(std::stoull(v["v"].get<std::string>()));
  if (t == "f64")
    return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(v["v"].get<std::string>(), nullptr, 16)));
  if (t == "bool") return v["v"].get<bool>();
  if (t == "str") return v["v"].get<std::string>();
  return Bytes{unhex(v["v"].get<std::string>())};
}

void apply_edit(Document& d, const Json& e) {
  ObjId o = kRoot;
  auto kind = e["e"].get<std::string>();
  for (const auto& k : e["path"]) {
    auto v = d.get(o, k.get<std::string>());
    // A step that is missing or holds a scalar counts as no map. If "goals" holds an int, a put
    // below it first replaces that int with a new map.
    if (v && v->is_map()) {
      o = *v->map();
    } else if (kind == "del") {
      // A delete must not create or overwrite anything on its way down, so it ends at the first
      // step that is no map.
      return;
    } else {
      o = d.put_map(o, k.get<std::string>());
    }
  }
  auto key = e["key"].get<std::string>();
  if (kind == "put")
    d.put(o, key, scalar_of(e["v"]));
  else if (kind == "map")
    d.put_map(o, key);
  else
    d.del(o, key);
}

std::string show_scalar(const Scalar& s) {
  struct V {
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(std::int64_t v) const { return "int:" + std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return "uint:" + std::to_string(v); }
    // Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal itself.
    std::string operator()(double v) const { return fmt::format("f64:{:016x}", std::bit_cast<std::uint64_t>(v)); }
    std::string operator()(bool v) const { return v ? "bool:true" : "bool:false"; }
    std::string operator()(const std::string& v) const { return "str:" + hex(v); }
    std::string operator()(const Bytes& v) const { return "bytes:" + hex(v.bytes); }
  };
  return std::visit(V{}, s);
}

// Descends through nested maps; a map with n set to int 3 reads {6e=int:3;}. Keys are written in
// the order keys() returns them, so a difference in order fails the comparison too. Hex keeps "="
// and ";" inside a key from passing for separators.
std::string show(const Document& d, const ObjId& o = kRoot) {
  std::string s = "{";
  for (const auto& k : d.keys(o)) {
    auto v = d.get(o, k);
    s += hex(k) + "=" + (v->is_map() ? show(d, *v->map()) : show_scalar(*v->scalar())) + ";";
  }
  return s + "}";
}

// Alternating rounds with fresh states, each message through its bytes.
void sync_both(Document& a, Document& b) {
  SyncState sa, sb;
  // The bound turns an exchange that never goes quiet into a test failure instead of a hang.
  for (int round = 0; round < 200; ++round) {
    auto ma = a.generate_sync_message(sa);
    if (ma) b.receive_sync_message(sb, decode_sync_message(encode_sync_message(*ma)));
    auto mb = b.generate_sync_message(sb);
    if (mb) a.receive_sync_message(sa, decode_sync_message(encode_sync_message(*mb)));
    // One silent side is not enough, because the other's message may still call for an answer in
    // the next round. Only a round with no message either way ends the sync.
    if (!ma && !mb) {
      // ASSERT_EQ, like FAIL below, returns from this function only, so run_ours carries on with
      // the script after a failure here.
      ASSERT_EQ(a.heads(), b.heads());
      return;
    }
  }
  FAIL() << "sync did not settle";
}

std::vector<std::string> run_ours(const Json& script) {
  std::vector<Document> docs;
  for (const auto& a : script["actors"]) {
    docs.emplace_back();
    docs.back().set_actor(actor_of(a.get<std::string>()));
  }
  for (const auto& step : script["steps"]) {
    auto op = step["op"].get<std::string>();
    if (op == "change") {
      auto& d = docs[step["r"].get<std::size_t>()];
      // All edits of a step go in before the single commit, so they share its message and time.
      for (const auto& e : step["edits"]) apply_edit(d, e);
      CommitOptions o;
      if (!step["msg"].is_null()) o.message = step["msg"].get<std::string>();
      if (!step["time"].is_null()) o.time = step["time"].get<std::int64_t>();
      d.commit(o);
    } else if (op == "reload") {
      auto& d = docs[step["r"].get<std::size_t>()];
      auto bytes = d.save();
      d = Document::load(bytes);
      // Has to follow the load, whose assignment replaces the whole document along with any actor
      // set earlier.
      d.set_actor(actor_of(step["actor"].get<std::string>()));
    } else {
      sync_both(docs[step["a"].get<std::size_t>()], docs[step["b"].get<std::size_t>()]);
    }
  }
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(show(d));
  return out;
}

// The scripts' contents as Automerge shows them, all in one Node process.
std::vector<std::vector<std::string>> run_automerge(const std::vector<Json>& scripts) {
  const fs::path dir = tr_test::source_dir() / "third_party/automerge";
  if (!fs::exists(dir / "node_modules/@automerge/automerge/package.json"))
    throw std::runtime_error("no Automerge in " + dir.string() + " (scripts/bootstrap installs it)");
  // One script per line on the way in and one JSON array of strings per line on the way out, in
  // the same order, since check_seeds pairs them by index.
  std::string input;
  for (const auto& s : scripts) input += s.dump() + "\n";
  tr_test::RunOptions o;
  o.stdin_data = input;
  o.timeout_secs = 600;
  auto r = tr_test::run(
      {"/usr/bin/node", (tr_test::source_dir() / "libs/tr-replica/tests/crdt_oracle.mjs").string(), dir.string()}, o);
  if (r.status != 0) throw std::runtime_error("the oracle failed: " + r.err);
  std::vector<std::vector<std::string>> out;
  std::size_t at = 0;
  while (at < r.out.size()) {
    auto nl = r.out.find('\n', at);
    // A last line without a newline still counts; at then passes the end and the loop stops. Blank
    // lines are skipped below.
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > at) out.push_back(Json::parse(r.out.substr(at, nl - at)).get<std::vector<std::string>>());
    at = nl + 1;
  }
  return out;
}

void check_seeds(const std::vector<std::uint64_t>& seeds) {
  std::vector<Json> scripts;
  std::vector<std::string> names;
  for (auto seed : seeds)
    for (int replicas : {2, 3}) {
      // The replica count stays below 4, so each pair of seed and count gets its own generator:
      // seed 8 uses 34 and 35. Another formula would make the fixed seeds stand for other scripts.
      Gen g(seed * 4 + static_cast<std::uint64_t>(replicas));
      scripts.push_back(g.script(replicas));
      names.push_back(fmt::format("seed {} on {} replicas", seed, replicas));
    }
  // Automerge runs beside our side; the comparison waits for both.
  auto automerge = std::async(std::launch::async, run_automerge, std::cref(scripts));
  // The other thread reads scripts by reference, so nothing may change it before get() returns. It
  // is declared before the future, whose destructor waits for the thread, so it outlives the run
  // even if run_ours throws.
  std::vector<std::vector<std::string>> ours;
  for (const auto& script : scripts) ours.push_back(run_ours(script));
  // Rethrows whatever run_automerge threw, such as a missing install or a failed process.
  auto expected = automerge.get();
  // Guards the indexing below, which assumes one result per script.
  ASSERT_EQ(expected.size(), scripts.size());
  int failures = 0;
  // Stops after five mismatches, as each one prints a whole script.
  for (std::size_t i = 0; i < ours.size() && failures < 5; ++i) {
    if (ours[i] != expected[i]) {
      ++failures;
      ADD_FAILURE() << names[i] << "\nscript: " << scripts[i].dump() << "\nours:      " << Json(ours[i]).dump()
                    << "\nautomerge: " << Json(expected[i]).dump();
    }
  }
}

// Half-open: to is left out, so neighbouring shards share no seed.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  for (auto s = from; s < to; ++s) v.push_back(s);
  return v;
}

// Seeds that once differed stay here.
TEST(CrdtOracle, FixedSeeds) { check_seeds({8, 9}); }

// 2,000 seeds a run over four shards, each on 2 and 3 replicas; the base moves every day.
std::uint64_t base() {
  // To repeat a failure from another day, set this to the seed the failure names; it then runs
  // first in shard A.
  if (const char* s = std::getenv("TR_CRDT_SEED_BASE")) return std::stoull(s);
  // Whole days since the epoch times 2000, so one day's seeds end where the next day's begin: day
  // 20000 covers 40000000 to 40001999.
  return static_cast<std::uint64_t>(std::time(nullptr) / 86400) * 2000;
}
TEST(CrdtOracle, RandomScriptsA) { check_seeds(range(base(), base() + 500)); }
TEST(CrdtOracle, RandomScriptsB) { check_seeds(range(base() + 500, base() + 1000)); }
TEST(CrdtOracle, RandomScriptsC) { check_seeds(range(base() + 1000, base() + 1500)); }
TEST(CrdtOracle, RandomScriptsD) { check_seeds(range(base() + 1500, base() + 2000)); }

}  // namespace
