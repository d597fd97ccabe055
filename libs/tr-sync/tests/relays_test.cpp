// The relay settings of [sync]: own relays, their token and extra certificate authorities.
#include "tr_sync/relays.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "tr_net/relay_server.hpp"

#include "tr_test.hpp"

namespace {

using tr_core::config::SyncConfig;

SyncConfig with_urls(std::vector<std::string> urls) {
  SyncConfig s;
  s.relay_urls = std::move(urls);
  return s;
}

TEST(RelaySettings, OwnRelayUrlsAreCheckedInOrderEvenWithRelaysOff) {
  EXPECT_EQ(tr_sync::own_relays(SyncConfig{}), std::nullopt);
  const auto ok = tr_sync::own_relays(with_urls({" https://Relay.Example:443 ", "http://localhost:3340",
                                                 "http://127.0.0.1:9", "http://[::1]:1", "https://relay.example/"}));
  ASSERT_TRUE(ok);
  std::vector<std::string> urls;
  for (const auto& u : ok->urls) urls.push_back(u.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:9/", "http://[::1]:1/", "http://localhost:3340/",
                                            "https://relay.example/"}));

  struct Case {
    std::vector<std::string> urls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"relay.example"}, "sync.relay_urls: \"relay.example\" is not a URL"},
      {{"https://ok.example", " http://relay.example "},
       "sync.relay_urls:  http://relay.example  must use https:// (plain http only for a relay on this computer)"},
      {{"ftp://localhost"},
       "sync.relay_urls: ftp://localhost must use https:// (plain http only for a relay on this computer)"},
      {{"http://127.0.0.2"},
       "sync.relay_urls: http://127.0.0.2 must use https:// (plain http only for a relay on this computer)"},
  };
  for (const auto& c : cases) {
    for (bool relay : {true, false}) {
      auto s = with_urls(c.urls);
      s.relay = relay;
      EXPECT_EQ(tr_test::message_of([&] { tr_sync::own_relays(s); }), c.error);
    }
  }
}

TEST(RelaySettings, TheTokenComesFromTheEnvironmentFirst) {
  auto s = with_urls({"https://relay.example"});
  s.relay_token_setting = "from-file";
  s.relay_token_variable = "from-env";
  EXPECT_EQ(tr_sync::own_relays(s)->token, "from-env");
  s.relay_token_variable = "";
  EXPECT_EQ(tr_sync::own_relays(s)->token, "from-file");
}

TEST(RelaySettings, ExtraAuthoritiesAreTheCertificatesOfThePemFile) {
  tr_test::TempDir dir;
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2Fy\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  SyncConfig s;
  s.relay_ca_file = dir / "ca.pem";
  EXPECT_EQ(tr_sync::relay_roots(SyncConfig{}), std::nullopt);

  tr_test::write_file(dir / "ca.pem", key + cert);
  EXPECT_EQ(tr_sync::relay_roots(s), (std::vector<std::string>{cert}));

  tr_test::write_file(dir / "ca.pem", key);
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::relay_roots(s); }),
            "sync.relay_ca_file: no certificates in " + (dir / "ca.pem").string());

  tr_test::write_file(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  EXPECT_EQ(tr_test::message_of([&] { tr_sync::relay_roots(s); }),
            "sync.relay_ca_file: " + (dir / "ca.pem").string() + " is not PEM certificates");

  s.relay_ca_file = dir / "missing.pem";
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::relay_roots(s); }),
            "sync.relay_ca_file: reading " + (dir / "missing.pem").string() + ": No such file or directory");
}

TEST(RelayCheck, ReachesAnOwnRelayOrSaysWhatToCheckAfterFifteenSeconds) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tr_net::RelayServer relay(io, {.listen = "127.0.0.1:0", .access_token = std::string("secret")});
  std::thread serving([&] { io.run(); });

  EXPECT_EQ(tr_test::message_of([&] { tr_sync::check_relays(SyncConfig{}); }),
            "no own relay is set in sync.relay_urls: devices are reached by their direct addresses only");

  auto s = with_urls({relay.url()});
  s.relay = false;  // the check does not look at it
  s.relay_token_setting = "secret";
  EXPECT_EQ(tr_sync::check_relays(s), relay.url() + "/");

  s.relay_token_setting = "wrong";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tr_test::message_of([&] { tr_sync::check_relays(s); }),
            "couldn't connect to " + relay.url() +
                " in 15 s: check the URL, that the server is up and reachable (TCP 443), the token (if the relay "
                "asks for one) and its certificate (relay_ca_file for a private CA)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  relay.stop();
  work.reset();
  serving.join();
}

}  // namespace
