// Connections by connection ID, and the IDs of connections that ended here.
#include "endpoint_cids.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "endpoint_conn.hpp"

namespace tr_net::detail {
namespace {

using namespace std::chrono_literals;

struct Conns {
  asio::io_context io;
  std::shared_ptr<ConnState> make() { return std::make_shared<ConnState>(nullptr, false, io.get_executor()); }
};

TEST(CidTable, EachIdFindsItsOwnConnection) {
  Conns conns;
  const auto a = conns.make();
  const auto b = conns.make();
  CidTable t;
  t.add("a1", a);
  t.add("a2", a);
  t.add("b1", b);
  EXPECT_EQ(t.find("a1"), a);
  EXPECT_EQ(t.find("a2"), a);
  EXPECT_EQ(t.find("b1"), b);
  EXPECT_EQ(t.find("c1"), nullptr);
  t.drop("a1", a.get());
  EXPECT_EQ(t.find("a1"), nullptr);
  EXPECT_EQ(t.find("a2"), a);
}

TEST(CidTable, AnIdTakenByAnotherConnectionStaysWithIt) {
  Conns conns;
  const auto first = conns.make();
  const auto second = conns.make();
  CidTable t;
  // A client's first connection ID, taken again by a later connection.
  t.add("x", first);
  t.add("x", second);
  t.drop("x", first.get());
  EXPECT_EQ(t.find("x"), second);
  const auto now = CidTable::Clock::now();
  t.retire({"x"}, first.get(), now, 30s);
  EXPECT_EQ(t.find("x"), second);
}

TEST(CidTable, RetiredIdsAreGoneUntilTheirTimePasses) {
  Conns conns;
  const auto c = conns.make();
  CidTable t;
  t.add("r1", c);
  t.add("r2", c);
  const auto now = CidTable::Clock::now();
  t.retire({"r1", "r2"}, c.get(), now, 30s);
  EXPECT_EQ(t.find("r1"), nullptr);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.recently_gone("r1", now + 29s));
  EXPECT_TRUE(t.recently_gone("r2", now + 29s));
  EXPECT_FALSE(t.recently_gone("other", now));
  EXPECT_FALSE(t.recently_gone("r1", now + 30s));
  // Once its time passed the ID is forgotten, even when asked about earlier again.
  EXPECT_FALSE(t.recently_gone("r1", now));
  EXPECT_TRUE(t.recently_gone("r2", now));
}

TEST(CidTable, ARetireForgetsTheGoneIdsWhoseTimePassed) {
  Conns conns;
  const auto a = conns.make();
  const auto b = conns.make();
  CidTable t;
  const auto now = CidTable::Clock::now();
  t.retire({"old"}, a.get(), now, 1s);
  t.retire({"new"}, b.get(), now + 2s, 30s);
  EXPECT_FALSE(t.recently_gone("old", now)) << "an expired ID outlived the next retire";
  EXPECT_TRUE(t.recently_gone("new", now + 3s));
}

TEST(CidTable, ClearForgetsConnectionsButNotGoneIds) {
  Conns conns;
  const auto a = conns.make();
  CidTable t;
  t.add("live", a);
  const auto now = CidTable::Clock::now();
  t.retire({"gone"}, a.get(), now, 30s);
  t.clear();
  EXPECT_EQ(t.find("live"), nullptr);
  EXPECT_TRUE(t.recently_gone("gone", now));
}

}  // namespace
}  // namespace tr_net::detail
