#include <gtest/gtest.h>

#include <future>

#include "tr_net/endpoint.hpp"

namespace tr_net {
namespace {

EndpointOptions loopback(SecretKey key) { return {std::move(key), SocketAddr::parse("127.0.0.1:0")}; }

TEST(TransportHandshake, BothSidesSeeTheOtherId) {
  auto server = Endpoint::bind(loopback(SecretKey::generate()));
  auto client = Endpoint::bind(loopback(SecretKey::generate()));
  std::promise<EndpointId> seen;
  auto router = Router::builder(server)
                    .accept("test/1",
                            [&](Connection c) {
                              seen.set_value(c.remote_id());
                              auto s = c.accept_bi();
                              auto msg = s.read_to_end(100);
                              s.write(msg);
                              s.finish();
                              c.closed();
                            })
                    .spawn();
  auto conn = client->dial(server->addr(), "test/1");
  EXPECT_EQ(conn.remote_id(), server->id());
  auto s = conn.open_bi();
  s.write("hello");
  s.finish();
  const auto reply = s.read_to_end(100);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "hello");
  EXPECT_EQ(seen.get_future().get(), client->id());
  conn.close(0, "done");
  router.shutdown();
}

}  // namespace
}  // namespace tr_net
