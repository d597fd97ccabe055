// The API key against a Secret Service of the test process's own.
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/secrets.hpp"
#include "tr_test.hpp"

namespace {

namespace secrets = tr_core::secrets;
using tr_test::EnvGuard;
using tr_test::TempDir;

// Items are matched by service and account alone, since the flag keeps the schema name out of the
// search. The schema is built on the first call and lives as long as the process, so the returned
// pointer stays valid.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends the attribute list.
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return &s;
}

// Direct access to the keychain items, as another program would have left them.
void put(const char* service, const std::string& secret) {
  // The length is passed along, so an empty secret is stored as an empty value; the
  // StoredValueComesBackUntrimmed test needs that.
  SecretValue* value = secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "test item", value, nullptr,
                                                  &err, "service", service, "account", "anthropic_api_key", nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(ok) << (err ? err->message : "");
}

// Tells a missing item from an empty one: nullopt when nothing matches, an empty string when the
// item holds no bytes. A failed lookup is recorded as a test failure and also gives nullopt.
std::optional<std::string> get(const char* service) {
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service, "account",
                                                          "anthropic_api_key", nullptr);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  if (!value) return std::nullopt;
  gsize len = 0;
  // The bytes belong to value, so they are copied into a string before the unref.
  const gchar* data = secret_value_get(value, &len);
  std::string out(data, len);
  secret_value_unref(value);
  return out;
}

// Removing an item that isn't there is no failure: the call's result is ignored and only err
// counts. SetUp relies on this, as it clears entries that may not exist.
void remove(const char* service) {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", service, "account", "anthropic_api_key", nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
}

// A Secret Service of this process's own. libsecret keeps its connection for the
// process, so the tests of one process share it (ctest runs each in its own); it
// stops after the last test, and its folder goes with it.
class Keyring : public testing::Environment {
 public:
  // The first call creates the keyring and later calls do nothing, thanks to the static.
  // GoogleTest owns a registered environment and deletes it, so nothing here does.
  static void start() {
    [[maybe_unused]] static Keyring* const started = [] {
      auto* keyring = new Keyring;
      testing::AddGlobalTestEnvironment(keyring);  // torn down after the last test
      return keyring;
    }();
  }
  void TearDown() override { service_.reset(); }

 private:
  // The service starts in the constructor, not in an environment SetUp, because the first start()
  // comes from a running test, when GoogleTest has already set up its environments.
  Keyring() : service_(std::make_unique<tr_test::SecretService>()) { service_->use_here(); }
  std::unique_ptr<tr_test::SecretService> service_;
};

// Each test starts from no items.
class SecretTest : public testing::Test {
 protected:
  // GTEST_SKIP returns at once, so without the daemons neither the keyring nor the test body runs.
  // The keyring must start before the first libsecret call, here remove(), because the connection
  // made then is kept for the whole process.
  void SetUp() override {
    if (!tr_test::secret_service_available())
      GTEST_SKIP() << "no private Secret Service: dbus-daemon or gnome-keyring-daemon is missing";
    Keyring::start();
    remove("tallowreach");
    remove("emberglade");
  }

  // Members are initialised in order of declaration, and home_env needs the path, so home stays
  // above it.
  TempDir home;
  EnvGuard home_env{"TALLOWREACH_HOME", home.path().string()};
  EnvGuard key_env{"ANTHROPIC_API_KEY", std::nullopt};
};

// The variable is trimmed of ASCII and Unicode white space. If nothing is left, or the bytes are
// not UTF-8, the keychain answers as if the variable were unset.
TEST_F(SecretTest, EnvironmentWinsWhenNotBlank) {
  put("tallowreach", "sk-from-keychain");
  struct Case {
    std::optional<std::string> env;
    std::string key;
    bool from_keychain;
  } cases[] = {
      {" \tsk-env\n", "sk-env", false},
      {"\xE2\x80\x83sk-env\xC2\xA0", "sk-env", false},  // Unicode em space and no-break space
      {"", "sk-from-keychain", true},
      {" \n\t", "sk-from-keychain", true},
      {"\xE3\x80\x80", "sk-from-keychain", true},  // ideographic space only
      {"sk-\xff", "sk-from-keychain", true},       // not UTF-8
      {std::nullopt, "sk-from-keychain", true},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's unset variable for one pass of the loop.
    EnvGuard env("ANTHROPIC_API_KEY", c.env);
    auto key = secrets::api_key(tr_core::Environment::from_process());
    ASSERT_TRUE(key) << c.env.value_or("(unset)");
    EXPECT_EQ(key->key, c.key);
    EXPECT_EQ(key->from_keychain, c.from_keychain);
  }
}

// Only values from the environment are trimmed on reading. A stored value is returned byte for
// byte, and an empty item still counts as a key that was found.
TEST_F(SecretTest, StoredValueComesBackUntrimmed) {
  for (const std::string& stored : {std::string(" sk-spaced \n"), std::string()}) {
    put("tallowreach", stored);
    auto key = secrets::api_key(tr_core::Environment::from_process());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key, stored);
    EXPECT_TRUE(key->from_keychain);
  }
}

TEST_F(SecretTest, SavingTrimsAndReplaces) {
  EXPECT_FALSE(secrets::api_key(tr_core::Environment::from_process()));
  secrets::store_api_key(" sk-first\n");
  EXPECT_EQ(get("tallowreach"), "sk-first");
  secrets::store_api_key("\tsk-second ");
  EXPECT_EQ(get("tallowreach"), "sk-second");
  auto key = secrets::api_key(tr_core::Environment::from_process());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "sk-second");
  EXPECT_TRUE(key->from_keychain);
  // Saving writes the current entry only and doesn't create the former one.
  EXPECT_FALSE(get("emberglade"));

  // A blank key is trimmed to nothing and stored as an empty item; the old key is replaced, but
  // the entry itself remains.
  secrets::store_api_key("  ");
  EXPECT_EQ(get("tallowreach"), "");
}

// Reading has a side effect here: when only the former entry exists, api_key() also writes its
// value to the current one.
TEST_F(SecretTest, FormerEntryIsCopiedForwardAndKept) {
  put("emberglade", "sk-former");
  auto key = secrets::api_key(tr_core::Environment::from_process());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "sk-former");
  EXPECT_TRUE(key->from_keychain);
  EXPECT_EQ(get("tallowreach"), "sk-former");
  EXPECT_EQ(get("emberglade"), "sk-former");

  // From then on the current entry answers.
  put("emberglade", "sk-changed-former");
  EXPECT_EQ(secrets::api_key(tr_core::Environment::from_process())->key, "sk-former");
}

TEST_F(SecretTest, CurrentEntryShadowsTheFormer) {
  put("emberglade", "sk-former");
  put("tallowreach", "sk-current");
  EXPECT_EQ(secrets::api_key(tr_core::Environment::from_process())->key, "sk-current");
}

// Deleting covers both entries and returns true if at least one existed. Were the former left
// behind, the next read would copy it forward and bring the key back.
TEST_F(SecretTest, DeleteReportsWhetherAnythingWasRemoved) {
  EXPECT_FALSE(secrets::delete_api_key());

  put("emberglade", "sk-former");
  EXPECT_TRUE(secrets::delete_api_key());
  EXPECT_FALSE(get("emberglade"));

  put("tallowreach", "sk-current");
  put("emberglade", "sk-former");
  EXPECT_TRUE(secrets::delete_api_key());
  EXPECT_FALSE(get("tallowreach"));
  EXPECT_FALSE(get("emberglade"));
  EXPECT_FALSE(secrets::api_key(tr_core::Environment::from_process()));

  // Deletion concerns the keychain alone, so a key in the environment still answers.
  EnvGuard env("ANTHROPIC_API_KEY", "sk-env");
  EXPECT_EQ(secrets::api_key(tr_core::Environment::from_process())->key, "sk-env");
}

// Both a save and a read happen before the check, so neither may leave a file in TALLOWREACH_HOME.
TEST_F(SecretTest, KeyNeverLandsInTheHomeFolder) {
  secrets::store_api_key("sk-never-in-a-file");
  ASSERT_TRUE(secrets::api_key(tr_core::Environment::from_process()));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// libsecret keeps its bus connection for the process, so the unreachable case runs
// in a fresh process: this test binary again, with the bus address pointing nowhere.
TEST(SecretNoBus, ChildProcess) {
  // In an ordinary run the variable is absent and this test skips itself; the test below sets it
  // for the child.
  if (std::getenv("TR_SECRETS_TEST_NO_BUS") == nullptr) GTEST_SKIP() << "runs only as a child of SecretNoBus";
  EnvGuard key("ANTHROPIC_API_KEY", std::nullopt);
  try {
    secrets::store_api_key("sk-nowhere");
    FAIL() << "saving succeeded without a Secret Service";
  } catch (const tr_core::Error& e) {
    // Either message will do, since the failure may show while the keychain is opened or while the
    // key is saved. The causes must hold the underlying reason.
    EXPECT_THAT(e.message(), testing::AnyOf("saving key to OS keychain", "opening OS keychain"));
    EXPECT_FALSE(e.causes().empty());
  }
  // Reading treats an unreachable service as no key, whereas deleting reports it as an error.
  EXPECT_FALSE(secrets::api_key(tr_core::Environment::from_process()));
  EXPECT_THROW(secrets::delete_api_key(), tr_core::Error);
  // The parent looks for this line, because exit status 0 would also come from a skipped test or a
  // filter that matched nothing.
  std::printf("no-bus checks ran\n");
}

TEST(SecretNoBus, UnreachableServiceFailsSavingAndFindsNoKey) {
  TempDir dir;
  // The link leads to the running binary, so the child is this same program wherever it was built.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  tr_test::RunOptions opts;
  opts.env["TR_SECRETS_TEST_NO_BUS"] = "1";
  // The folder is new and empty, so no socket can exist at this path.
  opts.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-such-socket").string();
  opts.env["TALLOWREACH_HOME"] = dir.path().string();
  opts.timeout_secs = 30;
  // The filter keeps the child to one test; otherwise it would run this one as well and start
  // children of its own.
  auto r = tr_test::run({exe, "--gtest_filter=SecretNoBus.ChildProcess"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr("no-bus checks ran")) << r.out << r.err;
}

}  // namespace
