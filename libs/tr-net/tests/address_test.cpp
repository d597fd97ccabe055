#include "tr_net/address.hpp"

#include <gtest/gtest.h>

#include "tr_net/error.hpp"

namespace tr_net {
namespace {

EndpointId some_id() { return SecretKey::from_seed(std::vector<std::uint8_t>(32, 3)).public_key(); }

TEST(Address, JsonFormSortsRelaysThenIpThenCustom) {
  EndpointAddr a{some_id(), {}};
  a.addrs.insert(CustomAddr{7, {1, 2}});
  a.addrs.insert(SocketAddr::parse("[::1]:9"));
  a.addrs.insert(SocketAddr::parse("10.0.0.2:80"));
  a.addrs.insert(SocketAddr::parse("10.0.0.1:90"));
  a.addrs.insert(RelayUrl::parse("HTTPS://Relay.Example:443"));
  a.addrs.insert(RelayUrl::parse("http://a.example:8080/x"));
  const std::string id = some_id().to_string();
  EXPECT_EQ(a.to_json(),
            "{\"id\":\"" + id +
                "\",\"addrs\":[{\"Relay\":\"http://a.example:8080/x\"},{\"Relay\":\"https://relay.example/\"},"
                "{\"Ip\":\"10.0.0.1:90\"},{\"Ip\":\"10.0.0.2:80\"},{\"Ip\":\"[::1]:9\"},"
                "{\"Custom\":{\"id\":7,\"data\":[1,2]}}]}");
  EXPECT_EQ(EndpointAddr::parse_json(a.to_json()), a);
}

TEST(Address, ReaderTakesTheOtherAcceptedForms) {
  const std::string id = some_id().to_string();
  const struct {
    std::string json;
    std::string written;
  } cases[] = {
      // An object as the array of its fields, an unknown key, a duplicate address.
      {"[\"" + id + "\",[{\"Ip\":\"1.2.3.4:5\"},{\"Ip\":\"1.2.3.4:5\"}]]", "[{\"Ip\":\"1.2.3.4:5\"}]"},
      {"{\"x\":1,\"addrs\":[],\"id\":\"" + id + "\"}", "[]"},
      // "data" as a string, a Custom as an array.
      {"{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":{\"id\":1,\"data\":\"AB\"}},{\"Custom\":[0,[9]]}]}",
       "[{\"Custom\":{\"id\":0,\"data\":[9]}},{\"Custom\":{\"id\":1,\"data\":[65,66]}}]"},
      {"{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"[fe80::1%3]:7\"},{\"Relay\":\"wss://R.example:444\"}]}",
       "[{\"Relay\":\"wss://r.example:444/\"},{\"Ip\":\"[fe80::1%3]:7\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto a = EndpointAddr::parse_json(c.json);
    EXPECT_EQ(a.id, some_id());
    EXPECT_EQ(a.to_json(), "{\"id\":\"" + id + "\",\"addrs\":" + c.written + "}");
  }
}

TEST(Address, ReaderRefusesBadForms) {
  const std::string id = some_id().to_string();
  const std::string bad[] = {
      "{\"addrs\":[]}",
      "{\"id\":\"" + id + "\"}",
      "{\"id\":\"" + id + "\",\"id\":\"" + id + "\",\"addrs\":[]}",
      "{\"id\":\"" + id + "\",\"addrs\":[\"Relay\"]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Tcp\":\"1.2.3.4:5\"}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"1.2.3.4:5\",\"Relay\":\"http://a/\"}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"1.2.3.4\"}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"1.2.3.4:70000\"}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Relay\":\"not a url\"}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":{\"id\":-1,\"data\":[]}}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":{\"id\":1,\"data\":[256]}}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":{\"id\":1,\"data\":[1],\"data\":[2]}}]}",
      "{\"id\":\"" + id + "\",\"addrs\":[]} x",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    try {
      EndpointAddr::parse_json(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid);
    }
  }
}

TEST(Address, SocketAddressesOrderIpv4FirstThenAddressThenPort) {
  const auto a = SocketAddr::parse("9.9.9.9:1");
  const auto b = SocketAddr::parse("10.0.0.1:1");
  const auto c = SocketAddr::parse("10.0.0.1:2");
  const auto d = SocketAddr::parse("[::]:1");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

}  // namespace
}  // namespace tr_net
