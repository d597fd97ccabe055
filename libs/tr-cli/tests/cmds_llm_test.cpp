// `tr auth` and `tr llm` through the real executable, with a fresh home folder
// and a local model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp_fake_llm.hpp"
#include "test_model.hpp"
#include "tr_core/config.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

class CmdsLlm : public ::testing::Test {
 protected:
  tr_test::RunResult tr(const std::vector<std::string>& args, std::optional<std::string> key = std::nullopt,
                        std::optional<std::string> input = std::nullopt,
                        const tr_test::SecretService* keyring = nullptr) {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = home_.path().string();
    opts.env["ANTHROPIC_API_KEY"] = key.value_or("");
    opts.stdin_data = input.value_or("");
    if (!models_.empty()) opts.env["TR_MODELS_DIR"] = models_;
    if (keyring) opts.env.merge(keyring->env());
    return tr_test::run_tr(args, opts);
  }

  tr_test::TempDir home_;
  std::string models_;  // set by tests that plan
};

// The embedder line when no folder holds model files, the first one being `first`.
std::string lexical_line(const std::string& first) {
  const fs::path bin = fs::canonical(tr_test::bin_dir() / "tallowreach").parent_path();
  return "embedder: lexical (no model files in " + first + ", " + (bin / "../Resources/models").string() + ", " +
         (bin / "models").string() + ", " + TR_MODELS_BUILD_DIR + ")\n";
}

TEST_F(CmdsLlm, LlmShowsModeLocalServerKeyAndEmbedderWithoutUsage) {
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  mcp_test::configure(llm, home_.path());
  models_ = (home_ / "no-models").string();
  fs::create_directories(models_);
  auto r = tr({"llm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mode: Local\nlocal: test-model at " + llm.url() + " — ready\nclaude: no API key\n" +
                       lexical_line(models_));

  auto keyed = tr({"llm"}, "sk-ant-test");
  EXPECT_EQ(keyed.out.substr(keyed.out.find("claude: ")),
            "claude: claude-sonnet-5-5 / claude-haiku-5-5 — key present\n" + lexical_line(models_));

  tr_test::write_test_model(models_, 1, false);
  EXPECT_EQ(tr({"llm"}).out.substr(r.out.find("embedder: ")), "embedder: model minilm (" + models_ + ")\n");

  // A model that is there but cannot load is reported, not replaced.
  tr_test::write_file(fs::path(models_) / "config.json", "{not json");
  auto broken = tr({"llm"});
  ASSERT_EQ(broken.status, 0) << broken.err;
  EXPECT_NE(broken.out.find("\nembedder: loading embedding model: "), std::string::npos) << broken.out;
}

TEST_F(CmdsLlm, LlmReportsAMissingModelAsNotAvailable) {
  for (std::string model : {"test", "test-model:latest"}) {
    tr_test::FakeModelService llm{mcp_test::no_answer()};
    tr_test::write_file(home_ / "config.toml", "[llm]\nmode = \"hybrid\"\nollama_host = \"" + llm.url() +
                                                   "/\"\nlocal_model = \"" + model + "\"\n");
    models_ = (home_ / "no-models").string();
    fs::create_directories(models_);
    auto r = tr({"llm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mode: Hybrid\nlocal: " + model + " at " + llm.url() +
                         "/ — not available (start Ollama and `ollama pull` the model)\nclaude: no API key\n" +
                         lexical_line(models_));
  }
}

TEST_F(CmdsLlm, LlmPrintsUsageRowsInColumns) {
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  mcp_test::configure(llm, home_.path());
  llm.answer(mcp_test::two_task_plan());
  models_ = (home_ / "models").string();
  tr_test::write_test_model(models_, 1, false);
  ASSERT_EQ(tr({"add", "Ship it"}).status, 0);
  {
    auto store = tr_core::store::Store::open_default(tr_core::Home::at(home_.path()));
    ASSERT_TRUE(store.llm_usage().empty());
  }
  auto goal_line = tr({"list"}).out;
  auto id = goal_line.substr(0, goal_line.find(' '));
  auto plan = tr({"plan", id});
  ASSERT_EQ(plan.status, 0) << plan.err;
  auto r = tr({"llm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("claude: no API key\nembedder: model minilm (" + models_ +
                       ")\n\npurpose       backend   calls      ok   in tokens  out tokens\n"
                       "plan          local         1       1          10          20\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CmdsLlm, AuthStatusAndKeyForm) {
  EXPECT_EQ(tr({"auth", "status"}, "sk-ant-test").out, "Using ANTHROPIC_API_KEY from the environment.\n");
  for (std::string bad : {"", "sk-ant", "  \n", "sk-openai-123\n"}) {
    auto r = tr({"auth", "set-key"}, std::nullopt, bad);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: that doesn't look like an Anthropic API key (expected sk-ant-…)\n");
  }
}

TEST_F(CmdsLlm, SetKeyWithoutSecretServiceHintsAtTheEnvironment) {
  // A session bus address where nothing listens: no Secret Service can answer.
  tr_test::RunOptions opts;
  opts.env["TALLOWREACH_HOME"] = home_.path().string();
  opts.env["ANTHROPIC_API_KEY"] = "";
  opts.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-bus").string();
  opts.stdin_data = "sk-ant-secret-1\n";
  auto r = tr_test::run_tr({"auth", "set-key"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("hint: without a Secret Service, set ANTHROPIC_API_KEY in the environment instead\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: saving key to OS keychain"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret-1"), std::string::npos) << r.err;
}

TEST_F(CmdsLlm, AuthKeyInTheKeychain) {
  if (!tr_test::secret_service_available()) GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
  tr_test::SecretService keyring;
  auto tr_k = [&](const std::vector<std::string>& args, std::optional<std::string> key = std::nullopt,
                  std::optional<std::string> input = std::nullopt) { return tr(args, key, input, &keyring); };
  auto set = tr_k({"auth", "set-key"}, std::nullopt, "sk-ant-secret-1\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Saved to the OS keychain.\n");
  EXPECT_EQ(set.out.find("secret"), std::string::npos);
  EXPECT_EQ(tr_k({"auth", "status"}).out, "Using key from the OS keychain.\n");
  EXPECT_EQ(tr_k({"auth", "status"}, "sk-ant-env").out, "Using ANTHROPIC_API_KEY from the environment.\n");
  EXPECT_EQ(tr_k({"auth", "clear-key"}).out, "Removed key from the OS keychain.\n");
  EXPECT_EQ(tr_k({"auth", "clear-key"}).out, "No key stored in the OS keychain.\n");
  EXPECT_EQ(tr_k({"auth", "status"}).out, "No key. Claude is unavailable; set one with `tr auth set-key`.\n");
}

// Tests run side by side: a key one of them stores is seen by none of the others.
TEST_F(CmdsLlm, AStoredKeyStaysWithItsOwnSecretService) {
  if (!tr_test::secret_service_available()) GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
  tr_test::SecretService mine;
  ASSERT_EQ(tr({"auth", "set-key"}, std::nullopt, "sk-ant-mine\n", &mine).status, 0);
  EXPECT_EQ(tr({"auth", "status"}, std::nullopt, std::nullopt, &mine).out, "Using key from the OS keychain.\n");

  tr_test::SecretService other;
  EXPECT_EQ(tr({"auth", "status"}, std::nullopt, std::nullopt, &other).out,
            "No key. Claude is unavailable; set one with `tr auth set-key`.\n");
  // Without a service of its own, `tr` reaches none at all.
  auto llm = tr({"llm"});
  ASSERT_EQ(llm.status, 0) << llm.err;
  EXPECT_NE(llm.out.find("claude: no API key\n"), std::string::npos) << llm.out;
}

}  // namespace
