// config.toml: loading, strict types, the relay token, the remote time-out and set_relay.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/config.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = tr_core::config;
using testing::HasSubstr;
using tr_test::EnvGuard;
using tr_test::TempDir;

// A temporary home folder.
class ConfigTest : public testing::Test {
 protected:
  // Must stay ahead of `where` and `file`: members are built in the order they are declared, and
  // both take their path from this folder.
  TempDir home;
  tr_core::Home where = tr_core::Home::at(home.path());
  EnvGuard token_env{"TALLOWREACH_RELAY_TOKEN", std::nullopt};
  EnvGuard timeout_env{"TALLOWREACH_REMOTE_TIMEOUT_SECS", std::nullopt};
  EnvGuard do_not_track_env{"DO_NOT_TRACK", std::nullopt};
  fs::path file = home / "config.toml";

  void write(std::string_view text) { tr_test::write_file(file, text); }
  // The same home, resolved in an environment of the given entries.
  tr_core::Home in(const std::vector<std::string>& entries) const {
    // Works on a copy, so `where` keeps the environment it was resolved in. The new one is held by
    // shared pointer to const: replacing the pointer changes this copy alone.
    tr_core::Home h = where;
    h.env = std::make_shared<const tr_core::Environment>(tr_core::Environment::from(entries));
    return h;
  }

  // Returns the error of a load that should fail. ADD_FAILURE records a failure without returning,
  // so it can stand in a function with a result; the test then goes on with a placeholder whose
  // message matches none of those expected.
  tr_core::Error load_error() {
    try {
      config::Config::load(where);
    } catch (const tr_core::Error& e) {
      return e;
    }
    ADD_FAILURE() << "loading succeeded";
    return tr_core::Error("no error");
  }

  // The counterpart of load_error for set_relay, with neither a token nor a CA file given. An
  // exception of another type is not caught here and fails the test by itself.
  tr_core::Error set_relay_error(const std::vector<std::string>& urls) {
    try {
      config::set_relay(where, urls, std::nullopt, std::nullopt);
    } catch (const tr_core::Error& e) {
      return e;
    }
    ADD_FAILURE() << "set_relay succeeded";
    return tr_core::Error("no error");
  }

  // Masking with 07777 drops the file type and keeps the permission bits along with set-uid,
  // set-gid and sticky: a regular file's 0100600 becomes 0600. If stat fails, the zeroed struct
  // gives 0 and the expectation reports it.
  unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

// ---- Loading ----------------------------------------------------------------------

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
  config::Config c = config::Config::load(where);
  EXPECT_EQ(c.llm.mode, config::LlmMode::hybrid);
  EXPECT_EQ(c.llm.ollama_host, "http://127.0.0.1:11434");
  EXPECT_EQ(c.llm.local_model, "qwen3:30b-a3b");
  EXPECT_EQ(c.llm.claude_model, "claude-sonnet-5-5");
  EXPECT_EQ(c.llm.claude_fast_model, "claude-haiku-5-5");
  EXPECT_EQ(c.test.webdriver_url, std::nullopt);
  EXPECT_EQ(c.test.browser, "chrome");
  EXPECT_EQ(c.test.capabilities, std::nullopt);
  EXPECT_EQ(c.test.timeout_secs, 5u);
  EXPECT_EQ(c.test.remote_timeout_secs, std::nullopt);
  EXPECT_EQ(c.sync.device_name, std::nullopt);
  EXPECT_TRUE(c.sync.relay);
  EXPECT_TRUE(c.sync.relay_urls.empty());
  EXPECT_EQ(c.sync.relay_token_setting, std::nullopt);
  EXPECT_EQ(c.sync.relay_ca_file, std::nullopt);
  // No service is assumed: without one nothing is counted or sent.
  EXPECT_EQ(c.telemetry.endpoint, std::nullopt);
  EXPECT_FALSE(c.telemetry.on());
  // Comparing with a default Config ties the two sources of defaults together: a missing file must
  // give the same values as a Config built in code.
  EXPECT_EQ(c, config::Config{});
  // Loading never creates anything.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Leaving `enabled` out counts as on, so an endpoint alone is enough, while `enabled = true`
// without an endpoint is not. DO_NOT_TRACK turns counting off for "1" and "true"; "0" and the
// empty string leave it on.
TEST_F(ConfigTest, UsageIsCountedOnlyWithAServiceTheSwitchOnAndNoDoNotTrack) {
  const std::string service = "[telemetry]\nendpoint = \"https://collect.example\"\n";
  struct Case {
    std::string text;
    std::optional<std::string> do_not_track;
    bool on;
  };
  const Case cases[] = {
      {"", std::nullopt, false},     {"[telemetry]\nenabled = true\n", std::nullopt, false},
      {service, std::nullopt, true}, {service + "enabled = false\n", std::nullopt, false},
      {service, "1", false},         {service, "true", false},
      {service, "0", true},          {service, "", true},
  };
  for (const auto& c : cases) {
    write(c.text);
    std::vector<std::string> entries;
    // An absent value adds no entry at all, which is a different case from the entry
    // "DO_NOT_TRACK=" that the empty string gives.
    if (c.do_not_track) entries.push_back("DO_NOT_TRACK=" + *c.do_not_track);
    EXPECT_EQ(config::Config::load(in(entries)).telemetry.on(), c.on) << c.text << c.do_not_track.value_or("(unset)");
  }
}

TEST_F(ConfigTest, TheUsageSwitchIsSavedInTheTelemetryTableKeepingEverythingElse) {
  // One neighbour in the same table and one in another: a save that rewrote only its own key, or
  // only its own table, would lose the endpoint or turn `relay` back to its default of true.
  write("[telemetry]\nendpoint = \"https://collect.example\"\n[sync]\nrelay = false\n");
  EXPECT_EQ(config::set_telemetry_enabled(where, false), file);
  config::Config c = config::Config::load(where);
  EXPECT_FALSE(c.telemetry.enabled);
  EXPECT_EQ(c.telemetry.endpoint, "https://collect.example");
  EXPECT_FALSE(c.sync.relay);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  config::set_telemetry_enabled(where, true);
  // on() also needs the endpoint, so this shows that it outlived both saves and not just that the
  // switch was flipped.
  EXPECT_TRUE(config::Config::load(where).telemetry.on());
}

TEST_F(ConfigTest, EmptyCommentsAndUnknownEntriesGiveDefaults) {
  // The last text mixes an unknown table, an unknown key, a misspelt key and a nested table.
  // `relay` under [sync.nested] is a string, which would fail the load if it were taken for
  // sync.relay.
  for (const char* text : {"", "# only a comment\n\n",
                           "[extra]\nanything = [1, 'two']\n[test]\nunknown_key = { a = 1 }\n"
                           "[llm]\nmodee = 'local'\n[sync.nested]\nrelay = 'not read'\n"}) {
    write(text);
    EXPECT_EQ(config::Config::load(where), config::Config{}) << text;
  }
}

TEST_F(ConfigTest, PartialSectionKeepsOtherDefaults) {
  write("[llm]\nmode = \"local\"\n");
  // Starts from the defaults and changes one field, so that comparing the whole Config catches any
  // other field the partial section disturbs.
  config::Config expected;
  expected.llm.mode = config::LlmMode::local;
  EXPECT_EQ(config::Config::load(where), expected);
}

TEST_F(ConfigTest, ReadsEveryKey) {
  write(R"(
[llm]
mode = "claude"
ollama_host = "http://10.0.0.2:11434"
local_model = "llama"
claude_model = "big"
claude_fast_model = "small"

[test]
webdriver_url = "http://127.0.0.1:4444"
browser = "firefox"
timeout_secs = 0
remote_timeout_secs = 30
driver_index_url = "http://127.0.0.1:9/cft"
capabilities = { browserName = "chrome", "goog:chromeOptions" = { args = ["--headless", 2] }, ratio = 0.5, bad = nan, on = true, when = 1979-05-27T07:32:00Z }

[sync]
device_name = "laptop"
relay = false
relay_urls = ["https://relay.example:443", "https://b.example"]
relay_token = "secret-token"
relay_ca_file = "/etc/ca.pem"

[telemetry]
endpoint = "https://collect.example:8443"

[updater]
endpoint = "http://127.0.0.1:8123/updates/latest.json"
pubkey = "a2V5"
)");
  config::Config c = config::Config::load(where);
  EXPECT_EQ(c.llm.mode, config::LlmMode::claude);
  EXPECT_EQ(c.llm.ollama_host, "http://10.0.0.2:11434");
  EXPECT_EQ(c.llm.local_model, "llama");
  EXPECT_EQ(c.llm.claude_model, "big");
  EXPECT_EQ(c.llm.claude_fast_model, "small");
  EXPECT_EQ(c.test.webdriver_url, "http://127.0.0.1:4444");
  EXPECT_EQ(c.test.browser, "firefox");
  // Zero is kept as written here. The remote time-out is different: its setting is kept too, but
  // remote_timeout() raises zero to one second.
  EXPECT_EQ(c.test.timeout_secs, 0u);
  EXPECT_EQ(c.test.remote_timeout_secs, 30u);
  EXPECT_EQ(c.test.driver_index_url, "http://127.0.0.1:9/cft");
  ASSERT_TRUE(c.test.capabilities);
  // Capabilities are held as JSON text. Both sides are parsed before comparing, so key order and
  // spacing do not matter. TOML values without a JSON form are mapped: nan becomes null and a
  // date-time becomes a string.
  EXPECT_EQ(nlohmann::json::parse(*c.test.capabilities), nlohmann::json::parse(R"({
    "browserName": "chrome", "goog:chromeOptions": {"args": ["--headless", 2]},
    "ratio": 0.5, "bad": null, "on": true, "when": "1979-05-27T07:32:00Z"})"));
  EXPECT_EQ(c.sync.device_name, "laptop");
  EXPECT_FALSE(c.sync.relay);
  EXPECT_EQ(c.sync.relay_urls, (std::vector<std::string>{"https://relay.example:443", "https://b.example"}));
  EXPECT_EQ(c.sync.relay_token_setting, "secret-token");
  EXPECT_EQ(c.sync.relay_ca_file, fs::path("/etc/ca.pem"));
  EXPECT_EQ(c.telemetry.endpoint, "https://collect.example:8443");
  EXPECT_EQ(c.updater.endpoint, "http://127.0.0.1:8123/updates/latest.json");
  EXPECT_EQ(c.updater.pubkey, "a2V5");
}

TEST_F(ConfigTest, UpdaterEndpointIsHttpsOrOnThisComputer) {
  for (const char* endpoint :
       {"https://updates.example/updates/latest.json", "https://[2001:db8::1]:8443/u.json",
        "http://localhost/updates/latest.json", "http://[::1]:9/latest.json", "http://127.0.0.1:65535"}) {
    write(fmt::format("[updater]\nendpoint = \"{}\"\n", endpoint));
    auto c = config::Config::load(where);
    EXPECT_EQ(c.updater.endpoint, endpoint);
    // The key is optional on load: an endpoint without one is accepted and leaves it unset.
    EXPECT_EQ(c.updater.pubkey, std::nullopt);
  }
}

// An origin is scheme, host and optional port, so no case has a path; the failing table further
// down holds the same addresses with one added.
TEST_F(ConfigTest, TelemetryEndpointIsAnHttpsOriginOrOneOnThisComputer) {
  for (const char* endpoint :
       {"https://collect.example", "http://127.0.0.1:8123", "http://localhost", "http://[::1]:9"}) {
    write(fmt::format("[telemetry]\nendpoint = \"{}\"\n", endpoint));
    EXPECT_EQ(config::Config::load(where).telemetry.endpoint, endpoint);
  }
}

TEST_F(ConfigTest, CapabilitiesNeedNotBeATable) {
  // An array at the top level instead of a table. The result is compared as text, which also fixes
  // the compact form without spaces; -inf has no JSON form and becomes null.
  write("[test]\ncapabilities = [1, -inf]\n");
  EXPECT_EQ(config::Config::load(where).test.capabilities, "[1,null]");
}

TEST_F(ConfigTest, WrongValuesFailTheWholeLoad) {
  struct Case {
    const char* text;
    const char* in_cause;  // a part of the reader's message
  } cases[] = {
      {"[llm]\nmode = \"Local\"\n", "Local"},
      {"[llm]\nmode = \" local\"\n", "`hybrid`, `local`, `claude`"},
      {"[llm]\nmode = 1\n", "llm.mode"},
      {"[llm]\nclaude_model = 3\n", "llm.claude_model"},
      {"llm = 5\n", "llm"},
      {"[test]\ntimeout_secs = -1\n", "-1"},
      {"[test]\ntimeout_secs = 2.5\n", "2.5"},
      {"[test]\nremote_timeout_secs = -3\n", "test.remote_timeout_secs"},
      {"[test]\nwebdriver_url = false\n", "test.webdriver_url"},
      {"[sync]\nrelay = \"yes\"\n", "sync.relay"},
      {"[sync]\nrelay_urls = \"https://one.example\"\n", "sync.relay_urls"},
      {"[sync]\nrelay_urls = [\"https://one.example\", 2]\n", "sync.relay_urls"},
      {"[sync]\nrelay_ca_file = 3\n", "sync.relay_ca_file"},
      {"[sync]\n\n\ndevice_name = true\n", "line 4"},
      {"[llm]\nmode = \n", "line 2"},
      {"[llm]\nmode = \"local\"\nmode = \"claude\"\n", "line 3"},
      {"[telemetry]\nendpoint = 1\n", "telemetry.endpoint"},
      {"[telemetry]\nenabled = \"no\"\n", "telemetry.enabled"},
      // The endpoint ends up in the page's security policy: only a bare https origin.
      {"[telemetry]\nendpoint = \"http://collect.example\"\n", "expected an https origin"},
      {"[telemetry]\nendpoint = \"https://collect.example/collect\"\n", "expected an https origin"},
      {"[telemetry]\nendpoint = \"https://a.example; script-src *\"\n", "expected an https origin"},
      {"[telemetry]\nendpoint = \"https://\"\n", "expected an https origin"},
      {"[telemetry]\nendpoint = \"http://127.0.0.1:8123/collect\"\n", "expected an https origin"},
      {"[telemetry]\nendpoint = \"http://127.0.0.1.example\"\n", "expected an https origin"},
      // Updates come over https; plain http only from this computer.
      {"[updater]\nendpoint = \"http://updates.example/updates/latest.json\"\n", "updater.endpoint"},
      {"[updater]\nendpoint = \"http://127.0.0.1.example/latest.json\"\n", "expected an https URL"},
      {"[updater]\nendpoint = \"http://localhost:80@evil.example/\"\n", "expected an https URL"},
      {"[updater]\nendpoint = \"https://a.example/x y\"\n", "expected an https URL"},
      {"[updater]\nendpoint = \"ftp://a.example/latest.json\"\n", "expected an https URL"},
      {"[updater]\npubkey = 5\n", "updater.pubkey"},
  };
  for (const auto& c : cases) {
    write(c.text);
    tr_core::Error e = load_error();
    // The outer message names just the file; the key, value or line is in the single cause below
    // it.
    EXPECT_EQ(e.message(), fmt::format("parsing {}", file.string())) << c.text;
    // Has to be an ASSERT, since the next check indexes the first cause.
    ASSERT_EQ(e.causes().size(), 1u) << c.text;
    EXPECT_THAT(e.causes()[0], HasSubstr(c.in_cause)) << c.text;
  }
}

TEST_F(ConfigTest, UnreadableFileFailsWithReading) {
  const std::string reading = fmt::format("reading {}", file.string());
  // The byte 0xFF cannot occur in UTF-8. Such a file counts as unreadable, so the message says
  // "reading" and not "parsing", although the TOML around the byte is well formed.
  write("[llm]\nmode = \"local\"\xff\n");
  EXPECT_EQ(load_error().message(), reading);

  fs::remove(file);
  // A folder in the file's place exists, so it must not be taken for a missing file and give the
  // defaults. Reading it fails with EISDIR, and the system's own text for that becomes the only
  // cause.
  fs::create_directory(file);
  tr_core::Error e = load_error();
  EXPECT_EQ(e.message(), reading);
  EXPECT_EQ(e.causes(), std::vector<std::string>{std::strerror(EISDIR)});

  // Root may read a file whatever its permission bits say, so this part would load without an
  // error when the tests run as root.
  if (::geteuid() != 0) {
    fs::remove(file);
    write("");
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(load_error().message(), reading);
  }
}

// ---- Relay token and remote time-out -----------------------------------------------

TEST(SyncConfigTest, RelayTokenPrefersANonEmptyVariable) {
  // A non-empty variable wins and is returned untouched, with its spaces: "  from-env " stays as
  // it is. An empty one, or one that is not valid UTF-8, falls back to the setting, and an empty
  // setting counts as no token.
  struct Case {
    std::optional<std::string> env, setting, expected;
  } cases[] = {
      {"  from-env ", "from-file", "  from-env "},
      {"", "from-file", "from-file"},
      {std::nullopt, "from-file", "from-file"},
      {std::nullopt, "", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\xff\xfe", "from-file", "from-file"},
  };
  for (const auto& c : cases) {
    config::SyncConfig sync;
    sync.relay_token_variable = c.env;
    sync.relay_token_setting = c.setting;
    EXPECT_EQ(sync.relay_token(), c.expected) << c.env.value_or("(unset)") << " / " << c.setting.value_or("(none)");
  }
}

// The variable is tried first, then the setting, then 120 seconds. Surrounding white space and a
// leading plus are accepted. Text that is no whole number, a negative one, or one too large for 64
// bits (twenty nines is above 18446744073709551615) falls through to the setting. Zero is a valid
// number and does not fall through: "0" with a setting of 7 gives 1, the smallest time-out, not 7.
TEST(TestConfigTest, RemoteTimeoutRule) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint64_t> setting;
    long expected;
  } cases[] = {
      {" \t30\n", std::nullopt, 30},
      {"+45", 7, 45},
      {"0", 7, 1},
      {"soon", 7, 7},
      {"soon", std::nullopt, 120},
      {"-5", 9, 9},
      {"", std::nullopt, 120},
      {"1 2", 8, 8},
      {std::nullopt, 0, 1},
      {std::nullopt, 600, 600},
      {"99999999999999999999", 3, 3},
  };
  for (const auto& c : cases) {
    config::TestConfig test;
    test.remote_timeout_variable = c.env;
    test.remote_timeout_secs = c.setting;
    EXPECT_EQ(test.remote_timeout().count(), c.expected) << c.env.value_or("(unset)");
  }
}

TEST_F(ConfigTest, TheVariablesComeFromTheEnvironmentTheHomeWasResolvedIn) {
  write("[sync]\nrelay_token = \"from-file\"\n[test]\nremote_timeout_secs = 7\n");
  // The process's own variables do not count.
  EnvGuard token("TALLOWREACH_RELAY_TOKEN", "from-process"), timeout("TALLOWREACH_REMOTE_TIMEOUT_SECS", "99");
  // `where` was resolved before the two guards set the process's variables, and the load must not
  // look at the process again, so the values come from the file.
  const config::Config plain = config::Config::load(where);
  EXPECT_EQ(plain.sync.relay_token(), "from-file");
  EXPECT_EQ(plain.test.remote_timeout().count(), 7);
  // The order matters, because the second round deletes the file and nothing writes it back. It
  // checks that the variables are applied even when there is no file and the load takes the
  // defaults.
  for (const bool with_file : {true, false}) {
    if (!with_file) fs::remove(file);
    const config::Config named =
        config::Config::load(in({"TALLOWREACH_RELAY_TOKEN=from-env", "TALLOWREACH_REMOTE_TIMEOUT_SECS=30"}));
    EXPECT_EQ(named.sync.relay_token(), "from-env") << with_file;
    EXPECT_EQ(named.test.remote_timeout().count(), 30) << with_file;
  }
}

// ---- set_relay ------------------------------------------------------------------------

TEST_F(ConfigTest, SetRelayCreatesAnOwnerOnlyFile) {
  // Even with a permissive umask the file is never readable by others.
  mode_t old_mask = ::umask(0);
  // With a mask of 0 the system takes no bits away, so the 0600 checked below has to come from
  // set_relay itself. The mask belongs to the whole process and is put back before the checks.
  fs::path written = config::set_relay(where, {"https://relay.example"}, "tok", std::nullopt);
  ::umask(old_mask);
  EXPECT_EQ(written, file);
  EXPECT_EQ(mode_of(file), 0600u);

  // Parsed directly instead of through Config, to see which keys were really written: three of
  // them, as a CA file that is not given leaves no key behind.
  toml::table doc = toml::parse(tr_test::read_file(file));
  const toml::table* sync = doc["sync"].as_table();
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->size(), 3u);
  EXPECT_EQ(doc["sync"]["relay"].value<bool>(), true);
  EXPECT_EQ(doc["sync"]["relay_urls"][0].value<std::string>(), "https://relay.example");
  EXPECT_EQ(doc["sync"]["relay_urls"].as_array()->size(), 1u);
  EXPECT_EQ(doc["sync"]["relay_token"].value<std::string>(), "tok");

  config::Config c = config::Config::load(where);
  EXPECT_EQ(c.sync.relay_token(), "tok");
  EXPECT_EQ(c.sync.relay_urls, std::vector<std::string>{"https://relay.example"});
  // Only the one file, no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, SetRelayCreatesMissingFolders) {
  TempDir base;
  // Only `base` exists; neither "a" nor "b" does, so more than one level has to be made.
  const auto nested = tr_core::Home::at(base / "a" / "b");
  fs::path written = config::set_relay(nested, {"https://r.example"}, std::nullopt, std::nullopt);
  EXPECT_EQ(written, base / "a" / "b" / "config.toml");
  EXPECT_EQ(config::Config::load(nested).sync.relay_urls, std::vector<std::string>{"https://r.example"});
}

TEST_F(ConfigTest, SetRelayClearingKeepsEverythingElse) {
  write(R"(# my settings
[llm]
mode = "local"   # keep it local
local_model = "llama"

[sync]
device_name = "desk"
relay = false
relay_urls = ["https://own.example"]
relay_token = "tok"
relay_ca_file = "/etc/ca.pem"
custom = { z = 1, a = [true] }

[zzz]
kept = 1979-05-27
)");
  ::chmod(file.c_str(), 0644);
  // Taken before the change, so that the expected result is the old configuration with just the
  // three relay fields cleared.
  config::Config before = config::Config::load(where);

  // An empty list of addresses is the clearing form: it removes the addresses, the token and the
  // CA file, but leaves `relay` as it was, here false. A call with addresses sets it to true.
  config::set_relay(where, {}, std::nullopt, std::nullopt);

  std::string text = tr_test::read_file(file);
  // The file is written anew from the parsed document, so comments are lost while the data is
  // kept. The text above has no # inside a value, so finding one would mean a comment survived.
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  EXPECT_EQ(mode_of(file), 0600u);
  config::Config after = config::Config::load(where);
  config::Config expected = before;
  expected.sync.relay_urls.clear();
  expected.sync.relay_token_setting.reset();
  expected.sync.relay_ca_file.reset();
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(after.sync.relay);

  // Config does not read `custom` or [zzz], so comparing two of them could not show their loss.
  // The document itself is checked, including that the date is still a date and not a string.
  toml::table doc = toml::parse(text);
  EXPECT_EQ(doc["sync"]["custom"]["z"].value<int64_t>(), 1);
  EXPECT_EQ(doc["sync"]["custom"]["a"][0].value<bool>(), true);
  EXPECT_EQ(doc["zzz"]["kept"].value<toml::date>(), (toml::date{1979, 5, 27}));
  EXPECT_FALSE(doc["sync"]["relay_urls"]);
  EXPECT_FALSE(doc["sync"]["relay_token"]);
  EXPECT_FALSE(doc["sync"]["relay_ca_file"]);
}

// The old file lists its keys in another order, so keeping that order would fail too.
TEST_F(ConfigTest, SetRelayWritesKeysInByteOrder) {
  write("[sync]\nrelay_urls = ['old']\nrelay = false\ndevice_name = 'd'\n");
  config::set_relay(where, {"https://a.example", "https://b.example"}, "", fs::path("/etc/ca\xff.pem"));
  std::string text = tr_test::read_file(file);
  std::vector<size_t> at;
  // "relay =" is searched with its equals sign because a bare "relay" would also match the start
  // of relay_ca_file and relay_urls. It sorts before both, being a prefix of them.
  for (const char* key : {"device_name", "relay =", "relay_ca_file", "relay_urls"}) {
    at.push_back(text.find(key));
    ASSERT_NE(at.back(), std::string::npos) << key << " missing in\n" << text;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // An empty token is not written; a CA path that is not UTF-8 is written lossily.
  EXPECT_EQ(text.find("relay_token"), std::string::npos) << text;
  config::Config c = config::Config::load(where);
  EXPECT_TRUE(c.sync.relay);
  EXPECT_EQ(c.sync.relay_urls, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // The byte 0xFF comes back as U+FFFD, whose UTF-8 form is EF BF BD, so the path read is not the
  // path given.
  EXPECT_EQ(c.sync.relay_ca_file, fs::path("/etc/ca\xEF\xBF\xBD.pem"));
}

// The first two texts are valid TOML in which `sync` is a number or an array of tables, so there
// is no table to write to. The other two fail earlier, in parsing and in reading.
TEST_F(ConfigTest, SetRelayRefusesWithoutChangingTheFile) {
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"sync = 5\n", "[sync] in config.toml is not a table"},
      {"[[sync]]\nrelay = true\n", "[sync] in config.toml is not a table"},
      {"[sync\nrelay = true\n", fmt::format("parsing {}", file.string())},
      {"x = \"\xff\"\n", fmt::format("reading {}", file.string())},
  };
  for (const auto& c : cases) {
    write(c.text);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(set_relay_error({"https://r.example"}).message(), c.message) << c.text;
    EXPECT_EQ(tr_test::read_file(file), c.text);
    // A rewrite would leave the file at 0600, so the mode still being 0644 shows that it was not
    // replaced, even by the same text.
    EXPECT_EQ(mode_of(file), 0644u);
  }
}

TEST_F(ConfigTest, SetRelayDoesNotValidateOtherSections) {
  // "LOCAL" is not a valid mode, since case counts, so loading this file fails. set_relay must
  // still work on it and carry the bad value through unchanged, instead of dropping or correcting
  // it.
  write("[llm]\nmode = \"LOCAL\"\n");
  config::set_relay(where, {"https://r.example"}, "t", std::nullopt);
  EXPECT_EQ(load_error().message(), fmt::format("parsing {}", file.string()));
  EXPECT_EQ(toml::parse(tr_test::read_file(file))["llm"]["mode"].value<std::string>(), "LOCAL");
}

}  // namespace
