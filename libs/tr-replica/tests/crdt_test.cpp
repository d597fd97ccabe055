// The document's merge rules, its bytes and its sync, by name.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crdt/codec.hpp"
#include "tr_core/base/error.hpp"
#include "tr_replica/crdt.hpp"
#include "tr_test.hpp"

namespace {

using namespace tr_replica::crdt;

ActorId actor(std::uint8_t b) {
  ActorId a{};
  a.fill(b);
  return a;
}

Document with_actor(std::uint8_t b) {
  Document d;
  d.set_actor(actor(b));
  return d;
}

// Syncs in alternating rounds with fresh states; gives the rounds it took.
int sync_pair(Document& a, Document& b) {
  SyncState sa, sb;
  for (int round = 1; round <= 200; ++round) {
    auto ma = a.generate_sync_message(sa);
    if (ma) b.receive_sync_message(sb, decode_sync_message(encode_sync_message(*ma)));
    auto mb = b.generate_sync_message(sb);
    if (mb) a.receive_sync_message(sa, decode_sync_message(encode_sync_message(*mb)));
    if (!ma && !mb) return round;
  }
  ADD_FAILURE() << "sync did not settle";
  return 0;
}

// Two documents that share one map "t" made by the first.
struct Pair {
  Document a = with_actor(1);
  Document b = with_actor(2);
  ObjId t;
  Pair() {
    t = a.put_map(kRoot, "t");
    a.commit();
    sync_pair(a, b);
  }
  void both(const std::function<void(Document&)>& check) {
    sync_pair(a, b);
    check(a);
    check(b);
  }
};

Scalar scalar_at(const Document& d, const ObjId& o, std::string_view key) {
  auto v = d.get(o, key);
  if (!v || v->is_map()) throw std::runtime_error("no scalar");
  return *v->scalar();
}

TEST(CrdtRules, OfTwoConcurrentPutsTheGreaterCounterThenActorWins) {
  // Same counter: the greater actor wins, whichever side wrote first.
  Pair p;
  p.a.put(p.t, "k", std::string("from a"));
  p.b.put(p.t, "k", std::string("from b"));
  p.a.commit();
  p.b.commit();
  p.both([&](Document& d) {
    EXPECT_EQ(scalar_at(d, p.t, "k"), Scalar(std::string("from b")));
    EXPECT_EQ(d.get_all(p.t, "k").size(), 2u);
  });
  // A greater counter beats a greater actor.
  Pair q;
  q.a.put(q.t, "x", std::int64_t{1});
  q.a.put(q.t, "k", std::string("from a, later op"));
  q.b.put(q.t, "k", std::string("from b"));
  q.a.commit();
  q.b.commit();
  q.both([&](Document& d) { EXPECT_EQ(scalar_at(d, q.t, "k"), Scalar(std::string("from a, later op"))); });
}

TEST(CrdtRules, ADeleteLosesToAConcurrentPut) {
  Pair p;
  p.a.put(p.t, "k", std::int64_t{1});
  p.a.commit();
  sync_pair(p.a, p.b);
  p.a.del(p.t, "k");
  p.a.commit();
  p.b.put(p.t, "k", std::int64_t{2});
  p.b.commit();
  p.both([&](Document& d) { EXPECT_EQ(scalar_at(d, p.t, "k"), Scalar(std::int64_t{2})); });
}

TEST(CrdtRules, DeletingAMapWinsOverConcurrentEditsInsideIt) {
  Pair p;
  auto row = p.a.put_map(p.t, "g/1");
  p.a.put(row, "title", std::string("old"));
  p.a.commit();
  sync_pair(p.a, p.b);
  p.a.del(p.t, "g/1");
  p.a.commit();
  auto seen = p.b.get(p.t, "g/1");
  ASSERT_TRUE(seen && seen->is_map());
  p.b.put(*seen->map(), "title", std::string("new"));
  p.b.put(*seen->map(), "status", std::string("done"));
  p.b.commit();
  p.both([&](Document& d) {
    EXPECT_FALSE(d.get(p.t, "g/1"));
    EXPECT_TRUE(d.keys(p.t).empty());
  });
}

TEST(CrdtRules, KeysAreListedByBytes) {
  Document d;
  auto t = d.put_map(kRoot, "t");
  for (const char* k : {"g/2", "\xc3\xa9", "g/10", "G", "g/1", "\xef\xbf\xbd", "\xf0\x9f\x98\x80"}) d.put(t, k, Null{});
  d.commit();
  EXPECT_EQ(d.keys(t),
            (std::vector<std::string>{"G", "g/1", "g/10", "g/2", "\xc3\xa9", "\xef\xbf\xbd", "\xf0\x9f\x98\x80"}));
}

TEST(CrdtRules, WritingTheSameScalarAgainWritesNothingAndAnotherKindDoes) {
  Document d;
  auto t = d.put_map(kRoot, "t");
  d.put(t, "n", std::int64_t{3});
  d.put(t, "f", -0.0);
  d.commit();
  d.put(t, "n", std::int64_t{3});
  d.put(t, "f", 0.0);
  d.del(t, "missing");
  EXPECT_EQ(d.pending_ops(), 0u);
  EXPECT_FALSE(d.commit());
  d.put(t, "n", 3.0);
  d.put(t, "n", std::uint64_t{3});
  EXPECT_EQ(d.pending_ops(), 2u);
}

// Rows written as fresh maps are the operations put_map and put write, whatever comes first after them: the same
// change, the same reads, and the same outcome of every later edit or change taken in.
TEST(CrdtRules, FreshMapsAreTheOperationsOfPutMapAndPut) {
  const std::vector<std::string> columns{"id", "title", "n"};
  const std::vector<std::vector<Scalar>> rows{{std::string("a"), std::string("first row"), std::int64_t{1}},
                                              {std::string("b"), Null{}, 2.5},
                                              {std::string("c"), std::string("third"), std::uint64_t{3}}};
  // The same base for every document: the table map "t", and a map beside it.
  Document base = with_actor(1);
  const auto t = base.put_map(kRoot, "t");
  const auto side = base.put_map(kRoot, "side");
  base.commit();
  const auto base_bytes = base.save();
  const auto start = [&] {
    auto d = Document::load(base_bytes);
    d.set_actor(actor(1));
    return d;
  };
  const auto write = [&](Document& d, bool fresh) {
    std::vector<ObjId> made;
    for (const auto& values : rows) {
      const auto key = std::get<std::string>(values[0]);
      if (fresh) {
        made.push_back(d.put_fresh_map(t, key, columns, values));
        continue;
      }
      made.push_back(d.put_map(t, key));
      for (std::size_t c = 0; c < columns.size(); ++c) d.put(made.back(), columns[c], values[c]);
    }
    return made;
  };
  // A change of actor 1 made apart from the rows, which names the first row's id for a map of its own.
  auto apart = [&] {
    auto d = start();
    d.put_map(side, "elsewhere");
    d.commit();
    return d;
  }();

  struct Case {
    const char* name;
    std::function<void(Document&, const std::vector<ObjId>&)> then;
  };
  const std::vector<Case> cases{{"read before the commit",
                                 [&](Document& d, const std::vector<ObjId>& made) {
                                   EXPECT_EQ(scalar_at(d, made[0], "title"), Scalar(std::string("first row")));
                                   d.commit();
                                 }},
                                {"commit, edit beside, then read",
                                 [&](Document& d, const std::vector<ObjId>& made) {
                                   d.commit();
                                   d.put(side, "x", std::int64_t{7});
                                   d.commit();
                                   EXPECT_EQ(d.keys(t), (std::vector<std::string>{"a", "b", "c"}));
                                   EXPECT_TRUE(d.has_object(made[2]));
                                 }},
                                {"a change of another device into the rows",
                                 [&](Document& d, const std::vector<ObjId>& made) {
                                   d.commit();
                                   Document o = with_actor(2);
                                   o.merge(d);
                                   o.put(made[1], "title", std::string("edited elsewhere"));
                                   o.put(o.put_map(t, "d"), "id", std::string("d"));
                                   o.commit();
                                   d.merge(o);
                                   EXPECT_EQ(scalar_at(d, made[1], "title"), Scalar(std::string("edited elsewhere")));
                                 }},
                                {"a change of its own actor made apart", [&](Document& d, const std::vector<ObjId>&) {
                                   d.commit();
                                   EXPECT_THROW(d.merge(apart), tr_core::Error);
                                 }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = start();
    auto fresh = start();
    const auto made_plain = write(plain, false);
    const auto made_fresh = write(fresh, true);
    EXPECT_EQ(made_plain, made_fresh);
    EXPECT_EQ(fresh.pending_ops(), plain.pending_ops());
    c.then(plain, made_plain);
    c.then(fresh, made_fresh);
    EXPECT_EQ(fresh.heads(), plain.heads());
    EXPECT_EQ(fresh.save(), plain.save());
    EXPECT_EQ(fresh.keys(t), plain.keys(t));
    for (const auto& row : made_plain)
      for (const auto& column : columns) {
        const auto want = plain.get(row, column);
        const auto got = fresh.get(row, column);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
          EXPECT_EQ(*got->scalar(), *want->scalar());
        }
      }
  }
}

TEST(CrdtBytes, SaveAndLoadKeepEveryKindAndTheHistory) {
  Document d = with_actor(7);
  auto t = d.put_map(kRoot, "t");
  std::vector<Scalar> all = {Null{},
                             std::int64_t{-5},
                             std::uint64_t{18446744073709551615u},
                             2.5,
                             true,
                             std::string("text"),
                             Bytes{{0, 1, 255}}};
  for (std::size_t i = 0; i < all.size(); ++i) d.put(t, std::to_string(i), all[i]);
  d.commit({.message = "m", .time = 17});
  auto bytes = d.save();
  auto e = Document::load(bytes);
  EXPECT_EQ(e.heads(), d.heads());
  auto te = e.get(kRoot, "t");
  ASSERT_TRUE(te && te->is_map());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(scalar_at(e, *te->map(), std::to_string(i)), all[i]);
  EXPECT_EQ(e.save(), bytes);
  EXPECT_NE(e.actor(), d.actor());
}

TEST(CrdtBytes, AutomergeBytesAndGarbageFailWithAClearError) {
  // The start of a document saved by Automerge.
  const std::vector<std::uint8_t> automerge = {0x85, 0x6f, 0x4a, 0x83, 0x1e, 0x2c, 0x3b, 0x1d, 0x00, 0x10};
  EXPECT_EQ(tr_test::error_of([&] { Document::load(automerge); }), "not a document of this program (bad magic number)");
  EXPECT_EQ(tr_test::error_of([&] { decode_sync_message(automerge); }),
            "not a sync message of this program (bad magic number)");
  std::vector<std::uint8_t> newer = {'T', 'R', 'D', 'C', 2};
  EXPECT_EQ(tr_test::error_of([&] { Document::load(newer); }), "unsupported format version 2");
}

// The resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct ChildOutcome {
  std::string error;    // what the decoder said, or empty when it was killed
  long grew_kib = 0;    // its peak memory beyond what it started with
  bool killed = false;  // it passed the limit and was stopped
};

// Runs `decode` in a child process that is killed as soon as it holds more than `limit_kib` beyond its start.
ChildOutcome decode_in_child(const std::function<void()>& decode, long limit_kib) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const long start = resident_kib(::getpid());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string said = tr_test::error_of(decode);
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  ChildOutcome o;
  std::string said;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const long now = resident_kib(pid);
    if (now > start + limit_kib) {
      o.killed = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  o.grew_kib = usage.ru_maxrss - start;
  if (!o.killed) o.error = said;
  return o;
}

std::vector<std::uint8_t> uvarint(std::uint64_t v) {
  tr_replica::crdt::codec::Writer w;
  w.uvarint(v);
  return w.take();
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A change of one actor whose keys and operations are given as encoded.
std::vector<std::uint8_t> change_bytes(std::uint64_t keys, const std::vector<std::uint8_t>& key_bytes,
                                       std::uint64_t ops, const std::vector<std::uint8_t>& op_bytes) {
  return joined({uvarint(1),
                 std::vector<std::uint8_t>(16, 7),
                 {1, 1, 0, 0, 0},
                 uvarint(keys),
                 key_bytes,
                 uvarint(ops),
                 op_bytes});
}

std::vector<std::uint8_t> framed(const std::uint8_t (&magic)[4], const std::vector<std::uint8_t>& body, bool deflated) {
  tr_replica::crdt::codec::Writer w;
  tr_replica::crdt::codec::write_header(w, magic);
  w.byte(deflated ? 1 : 0);
  w.raw(deflated ? tr_replica::crdt::codec::deflate(body) : body);
  return w.take();
}

std::vector<std::uint8_t> length_prefixed(const std::vector<std::uint8_t>& b) { return joined({uvarint(b.size()), b}); }

// Counts that the bytes could hold but that no sender or file would write, deflated or not: each is refused
// with a clear error while the reader's memory stays small, never in proportion to the counts.
TEST(CrdtBytes, CountsAndDeflatedBodiesCannotMakeAReaderAllocateWithoutBound) {
  using tr_replica::crdt::codec::kDocMagic;
  using tr_replica::crdt::codec::kSyncMagic;
  constexpr std::uint64_t kHundredMillion = 100'000'000;
  constexpr std::uint64_t kTenMillion = 10'000'000;
  struct Case {
    std::string name;
    std::function<std::vector<std::uint8_t>()> bytes;
    bool document;  // else a sync message
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a deflated message declaring 100 M have entries",
       [&] {
         return framed(kSyncMagic,
                       joined({{0, 0}, uvarint(kHundredMillion), std::vector<std::uint8_t>(2 * kHundredMillion, 0)}),
                       true);
       },
       false, "data too large"},
      {"a deflated message carrying a change of 100 M keys",
       [&] {
         const auto change = change_bytes(kHundredMillion, std::vector<std::uint8_t>(kHundredMillion, 0), 0, {});
         return framed(kSyncMagic, joined({{0, 0, 0}, uvarint(1), length_prefixed(change)}), true);
       },
       false, "data too large"},
      {"a deflated document of a change of 100 M keys",
       [&] {
         const auto change = change_bytes(kHundredMillion, std::vector<std::uint8_t>(kHundredMillion, 0), 0, {});
         return framed(kDocMagic, joined({uvarint(1), length_prefixed(change)}), true);
       },
       true, "data too large"},
      {"a plain message declaring 10 M have entries",
       [&] {
         return framed(kSyncMagic,
                       joined({{0, 0}, uvarint(kTenMillion), std::vector<std::uint8_t>(2 * kTenMillion, 0)}), false);
       },
       false, "count out of range"},
      {"a plain document of a change of 10 M keys",
       [&] {
         const auto change = change_bytes(kTenMillion, std::vector<std::uint8_t>(kTenMillion, 0), 0, {});
         return framed(kDocMagic, joined({uvarint(1), length_prefixed(change)}), false);
       },
       true, "count out of range"},
      {"a plain document of a change whose 1 M operations each name one key of 1 MiB",
       [&] {
         std::vector<std::uint8_t> ops;
         for (int i = 0; i < 1'000'000; ++i) ops.insert(ops.end(), {2, 0, 0, 0, 0});
         const auto change = change_bytes(1, length_prefixed(std::vector<std::uint8_t>(1 << 20, 'k')), 1'000'000, ops);
         return framed(kDocMagic, joined({uvarint(1), length_prefixed(change)}), false);
       },
       true, "change too large"},
  };
  for (const auto& c : cases) {
    const auto bytes = c.bytes();
    const auto outcome = decode_in_child(
        [&] {
          if (c.document) {
            (void)Document::load(bytes);
          } else {
            (void)decode_sync_message(bytes);
          }
        },
        200 * 1024);
    EXPECT_FALSE(outcome.killed) << c.name << ": grew past 200 MiB";
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_LT(outcome.grew_kib, 200 * 1024) << c.name;
  }
}

// Random and mutated bytes never crash a decoder or make it allocate what the
// bytes only claim (the sanitizers watch).
TEST(CrdtBytes, DecodersRefuseRandomAndMutatedBytes) {
  Document d = with_actor(3);
  auto t = d.put_map(kRoot, "t");
  for (int i = 0; i < 20; ++i) d.put(t, "k" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
  d.commit({.message = "many", .time = std::nullopt});
  d.del(t, "k3");
  d.put(t, "b", Bytes{{1, 2, 3}});
  d.commit();
  // The saved document with its body left as is, so that mutations reach the change decoder.
  auto saved = d.save();
  tr_replica::crdt::codec::Reader head(saved);
  tr_replica::crdt::codec::read_header(head, tr_replica::crdt::codec::kDocMagic, "document");
  auto body = tr_replica::crdt::codec::read_body(head, std::size_t{1} << 20);
  std::vector<std::uint8_t> doc(saved.begin(), saved.begin() + 5);
  doc.push_back(0);
  doc.insert(doc.end(), body.begin(), body.end());
  ASSERT_EQ(Document::load(doc).heads(), d.heads());
  SyncState s;
  auto msg = encode_sync_message(*d.generate_sync_message(s));
  auto change = std::vector<std::uint8_t>(d.changes().front().begin(), d.changes().front().end());

  std::mt19937 rng(12345);
  auto mutate = [&](std::vector<std::uint8_t> b) {
    auto n = 1 + rng() % 4;
    for (unsigned i = 0; i < n && !b.empty(); ++i) {
      switch (rng() % 4) {
        case 0:
          b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.resize(rng() % b.size());
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), 0xff);
          break;
        default:
          b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
    }
    return b;
  };
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> b;
    const auto kind = i % 4;
    if (kind == 0) {
      b.resize(rng() % 64);
      for (auto& c : b) c = static_cast<std::uint8_t>(rng());
      if (rng() % 2) b.insert(b.begin(), {'T', 'R', 'D', 'C', 1});
    } else {
      b = mutate(kind == 1 ? (i % 8 == 1 ? saved : doc) : kind == 2 ? msg : change);
    }
    try {
      if (kind == 2) {
        Document target = with_actor(9);
        SyncState st;
        target.receive_sync_message(st, decode_sync_message(b));
      } else if (kind == 3) {
        decode_change(b);
      } else {
        Document::load(b);
      }
    } catch (const tr_core::Error&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 10000);
}

// A document the first format wrote (fixtures/version1.automerge, saved by the build that wrote
// that format): two actors, every kind of value, a conflict, a deleted key and a deleted map.
TEST(CrdtBytes, AFileOfTheFirstFormatIsReadAndTheNextSaveWritesItInColumns) {
  std::ifstream in(tr_test::source_dir() / "libs/tr-replica/tests/fixtures/version1.automerge", std::ios::binary);
  const std::vector<std::uint8_t> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(old.empty());
  auto check = [](const Document& d) {
    EXPECT_EQ(d.change_count(), 3u);
    EXPECT_EQ(d.heads().size(), 2u);
    EXPECT_EQ(d.keys(kRoot), (std::vector<std::string>{"devices", "tasks"}));
    auto tasks = *d.get(kRoot, "tasks")->map();
    EXPECT_EQ(d.keys(tasks), (std::vector<std::string>{"t1", "t2"}));
    auto t1 = *d.get(tasks, "t1")->map();
    auto t2 = *d.get(tasks, "t2")->map();
    EXPECT_EQ(scalar_at(d, t1, "title"), Scalar(std::string("Written by b")));
    auto titles = d.get_all(t1, "title");
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(*titles[0].scalar(), Scalar(std::string("Written by a")));
    EXPECT_EQ(scalar_at(d, t1, "position"), Scalar(std::int64_t{-3}));
    EXPECT_EQ(scalar_at(d, t1, "estimate"), Scalar(std::uint64_t{18446744073709551615u}));
    EXPECT_EQ(scalar_at(d, t1, "score"), Scalar(2.5));
    EXPECT_EQ(scalar_at(d, t1, "done"), Scalar(true));
    EXPECT_EQ(scalar_at(d, t1, "notes"), Scalar(Null{}));
    EXPECT_EQ(scalar_at(d, t1, "blob"), Scalar(Bytes{{0, 1, 255}}));
    EXPECT_EQ(d.keys(t2), (std::vector<std::string>{"done", "title"}));
    EXPECT_EQ(scalar_at(d, t2, "title"), Scalar(std::string("Read the mail")));
    EXPECT_EQ(scalar_at(d, t2, "done"), Scalar(false));
    auto devices = *d.get(kRoot, "devices")->map();
    EXPECT_EQ(scalar_at(d, *d.get(devices, "dev-1")->map(), "name"), Scalar(std::string("laptop")));
  };
  auto d = Document::load(old);
  check(d);
  const auto saved = d.save();
  tr_replica::crdt::codec::Reader head(saved);
  EXPECT_EQ(tr_replica::crdt::codec::read_header(head, tr_replica::crdt::codec::kDocMagic, "document"),
            tr_replica::crdt::codec::kFormatVersion);
  auto e = Document::load(saved);
  check(e);
  // The same changes to the byte, so the same hashes: peers and the store's recorded heads still match.
  EXPECT_EQ(e.heads(), d.heads());
  ASSERT_EQ(e.changes().size(), d.changes().size());
  for (std::size_t i = 0; i < d.changes().size(); ++i)
    EXPECT_TRUE(std::ranges::equal(e.changes()[i], d.changes()[i])) << "change " << i;
  EXPECT_EQ(e.save(), saved);
}

// A change from elsewhere with an integer written longer than it needs keeps its
// bytes, and so its hash, through a save and load and through a sync message.
TEST(CrdtBytes, AChangeWrittenLongerThanItNeedsKeepsItsBytes) {
  // One put of 5 under "k" at the root; its seq 1 written in two bytes.
  const auto odd = joined({uvarint(1),
                           std::vector<std::uint8_t>(16, 7),
                           {0x81, 0x00, 1, 0, 0, 0},
                           uvarint(1),
                           length_prefixed({'k'}),
                           uvarint(1),
                           {0, 0, 0, 0, 1, 10, 0}});
  Document d = with_actor(1);
  d.apply_changes({odd});
  ASSERT_TRUE(d.has_change(hash_of(odd)));
  d.put(kRoot, "j", std::string("after"));
  d.commit();
  auto e = Document::load(d.save());
  EXPECT_TRUE(e.has_change(hash_of(odd)));
  EXPECT_EQ(e.heads(), d.heads());
  EXPECT_TRUE(std::ranges::equal(e.changes().front(), odd));
  EXPECT_EQ(scalar_at(e, kRoot, "k"), Scalar(std::int64_t{5}));
  SyncMessage m;
  m.changes = {odd, std::vector<std::uint8_t>(d.changes()[1].begin(), d.changes()[1].end())};
  EXPECT_EQ(decode_sync_message(encode_sync_message(m)).changes, m.changes);
}

// Columns whose runs, shared prefixes and key references would make far more
// than their bytes are refused once they pass what the bytes allow.
TEST(CrdtBytes, ColumnsCannotMakeAReaderAllocateWithoutBound) {
  using tr_replica::crdt::codec::deflate;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::uint64_t kKeys = 1'000'000;
  // The columns in the order the format writes them, each with the place it has there.
  auto message = [&](const std::vector<std::pair<int, std::vector<std::uint8_t>>>& columns) {
    tr_replica::crdt::codec::Writer w;
    tr_replica::crdt::codec::write_header(w, tr_replica::crdt::codec::kSyncMagic,
                                          tr_replica::crdt::codec::kFormatVersion);
    w.raw(std::vector<std::uint8_t>{0, 0, 0, 0});  // as is; no heads, needs or haves
    w.uvarint(1);                                  // one change
    w.uvarint(0);                                  // no actors
    w.raw(std::vector<std::uint8_t>(32, 0));       // the digest
    std::uint64_t present = 0;
    for (const auto& [c, bytes] : columns) present |= std::uint64_t{1} << c;
    w.uvarint(present);
    for (const auto& [c, bytes] : columns) {
      w.byte(1);
      w.blob(deflate(bytes));
    }
    return w.take();
  };
  auto repeated = [](const std::vector<std::uint8_t>& item, std::uint64_t times, std::vector<std::uint8_t> first) {
    for (std::uint64_t i = 0; i < times; ++i) first.insert(first.end(), item.begin(), item.end());
    return first;
  };
  // A change of a million keys, each but the first sharing all of the 1 MiB before it.
  const auto keys = message({{0, {1, 0}},
                             {2, {0}},
                             {3, {1}},
                             {4, {2}},
                             {5, {0}},
                             {6, {0}},
                             {7, {0}},
                             {9, uvarint(kKeys)},
                             {10, repeated(uvarint(kMiB), kKeys - 1, {0})},
                             {11, repeated({0}, kKeys - 1, uvarint(kMiB))},
                             {12, std::vector<std::uint8_t>(kMiB, 'k')}});
  const auto outcome = decode_in_child([&] { (void)decode_sync_message(keys); }, 200 * 1024);
  EXPECT_LT(keys.size(), 64u << 10);
  EXPECT_FALSE(outcome.killed) << "grew past 200 MiB";
  EXPECT_EQ(outcome.error, "data too large");
  EXPECT_LT(outcome.grew_kib, 200 * 1024);
}

TEST(CrdtSync, TwoDocumentsConvergeAndAQuietStateSendsNothing) {
  Document a = with_actor(1), b = with_actor(2);
  auto ta = a.put_map(kRoot, "t");
  a.put(ta, "x", std::int64_t{1});
  a.commit();
  b.put(b.put_map(kRoot, "u"), "y", std::int64_t{2});
  b.commit();
  EXPECT_LE(sync_pair(a, b), 4);
  EXPECT_EQ(a.heads(), b.heads());
  EXPECT_EQ(a.keys(kRoot), (std::vector<std::string>{"t", "u"}));
  SyncState s;
  auto first = a.generate_sync_message(s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changes.empty());
  EXPECT_FALSE(a.generate_sync_message(s));  // no answer yet: nothing more to say
}

TEST(CrdtSync, ALargeHistoryGoesOverSeveralMessagesOfBoundedSize) {
  Document a = with_actor(1), b = with_actor(2);
  auto t = a.put_map(kRoot, "t");
  a.commit();
  const std::string big(std::size_t{600} << 10, 'x');
  for (int i = 0; i < 20; ++i) {
    a.put(t, "k" + std::to_string(i), big + std::to_string(i));
    a.commit();
  }
  SyncState sa, sb;
  int rounds = 0;
  for (; rounds < 200; ++rounds) {
    auto ma = a.generate_sync_message(sa);
    if (ma) {
      auto bytes = encode_sync_message(*ma);
      EXPECT_LE(bytes.size(), kMaxSyncChanges + (std::size_t{1} << 20));
      b.receive_sync_message(sb, decode_sync_message(bytes));
    }
    auto mb = b.generate_sync_message(sb);
    if (mb) a.receive_sync_message(sa, decode_sync_message(encode_sync_message(*mb)));
    if (!ma && !mb) break;
  }
  EXPECT_GT(rounds, 3);
  EXPECT_EQ(a.heads(), b.heads());
}

TEST(CrdtSync, AChangeWhoseDependencyIsMissingWaitsForIt) {
  Document a = with_actor(1), b = with_actor(2);
  a.put(kRoot, "x", std::int64_t{1});
  a.commit();
  a.put(kRoot, "y", std::int64_t{2});
  a.commit();
  auto changes = a.changes();
  b.apply_changes({std::vector<std::uint8_t>(changes[1].begin(), changes[1].end())});
  EXPECT_FALSE(b.get(kRoot, "y"));
  b.apply_changes({std::vector<std::uint8_t>(changes[0].begin(), changes[0].end())});
  EXPECT_EQ(scalar_at(b, kRoot, "y"), Scalar(std::int64_t{2}));
  EXPECT_EQ(a.heads(), b.heads());
}

}  // namespace

// A document loaded from the indexed form syncs with a peer that has the same changes without reading its
// operations, and checks them against the index once something needs them.
TEST(CrdtBytes, AnIndexedDocumentSyncsWithNothingNewUnreadAndChecksItsChangesWhenRead) {
  Pair p;
  p.a.put(p.t, "k", std::string("v"));
  p.a.put(p.t, "n", std::int64_t{7});
  p.a.commit();
  sync_pair(p.a, p.b);
  const std::vector<std::uint8_t> note{'d', 'e', 'v'};
  const auto saved = p.a.save_indexed(note);
  tr_replica::crdt::codec::Reader head(saved);
  EXPECT_EQ(tr_replica::crdt::codec::read_header(head, tr_replica::crdt::codec::kDocMagic, "document", true),
            tr_replica::crdt::codec::kIndexedVersion);

  // The columns spoilt: nothing that only needs the changes' hashes notices.
  auto spoilt = saved;
  spoilt[spoilt.size() - 3] ^= 0x5a;
  auto quiet = Document::load(spoilt);
  ASSERT_NE(quiet.note(), nullptr);
  EXPECT_EQ(*quiet.note(), note);
  EXPECT_EQ(quiet.heads(), p.a.heads());
  EXPECT_EQ(sync_pair(quiet, p.b), 2);
  EXPECT_THROW(quiet.keys(kRoot), tr_core::Error);
  EXPECT_THROW(quiet.save(), tr_core::Error);

  // Behind its peer it reads its operations to take the peer's change in; ahead of it, to send its own.
  auto behind = Document::load(saved);
  p.b.put(p.t, "k", std::string("from b"));
  p.b.commit();
  sync_pair(behind, p.b);
  EXPECT_EQ(behind.note(), nullptr);
  EXPECT_EQ(behind.heads(), p.b.heads());
  EXPECT_EQ(scalar_at(behind, p.t, "k"), Scalar(std::string("from b")));
  EXPECT_EQ(scalar_at(behind, p.t, "n"), Scalar(std::int64_t{7}));
  auto ahead = Document::load(behind.save_indexed(note));
  Document fresh = with_actor(3);
  sync_pair(ahead, fresh);
  EXPECT_EQ(fresh.heads(), p.b.heads());
  EXPECT_EQ(scalar_at(fresh, p.t, "k"), Scalar(std::string("from b")));
  // Read or not, it saves the same changes.
  EXPECT_EQ(Document::load(saved).save(), p.a.save());
}
