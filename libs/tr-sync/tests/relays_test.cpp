// The relay settings of [sync]: own relays, their token and extra certificate authorities.
#include "tr_sync/relays.hpp"

#include <gtest/gtest.h>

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
  {
    tr_test::EnvGuard env("TALLOWREACH_RELAY_TOKEN", "from-env");
    EXPECT_EQ(tr_sync::own_relays(s)->token, "from-env");
  }
  {
    tr_test::EnvGuard env("TALLOWREACH_RELAY_TOKEN", "");
    EXPECT_EQ(tr_sync::own_relays(s)->token, "from-file");
  }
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

}  // namespace
