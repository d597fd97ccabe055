// The credential finder on a table of real-looking credentials and of texts
// that only look like them, and recording each credential as a team learning
// writes it nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "secret_cases.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/writeback.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_memory::Kind;
using tr_memory::Space;

const std::vector<secret_cases::Case>& cases() {
  static const auto all = secret_cases::load(TR_SECRETS_FIXTURE);
  return all;
}

// The files under `root` whose bytes contain `value`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& value) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && tr_test::read_file(entry.path()).find(value) != std::string::npos)
      out.push_back(fs::relative(entry.path(), root).string());
  return out;
}

TEST(SecretsTable, EachTextGetsItsKind) {
  std::size_t secrets = 0, plain = 0;
  for (const auto& c : cases()) {
    (c.secret ? secrets : plain)++;
    // A credential left unfound, or a plain text flagged, is a known limit and says why.
    if (c.secret != c.kind.has_value()) {
      EXPECT_FALSE(c.note.empty()) << c.text;
    }
    const auto found = tr_memory::credentials::find(c.text);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.kind) << c.text << "\n" << c.note;
  }
  EXPECT_GE(secrets, 60u);
  EXPECT_GE(plain, 60u);
}

class SecretsWriteback : public testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  tr_test::TempDir dir;
  tr_test::EnvGuard home{"TALLOWREACH_HOME", (dir / "home").string()};
  tr_memory::config::Config settings =
      tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / ".env", {{"TR_USER_ID", "dana"}});
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
};

TEST_F(SecretsWriteback, NoCredentialOfATeamLearningIsWritten) {
  // A plain team learning is kept, and the file check finds its text.
  const std::string kept = "The staging database lives on db-stage-7f3a2c";
  tr_memory::writeback::record(settings, ledger, Space::team, Kind::note, "app", kept, {}, std::string("s1"));
  EXPECT_FALSE(files_holding(dir.path(), kept).empty());

  int refused = 0;
  for (const auto& c : cases()) {
    if (!c.kind) continue;
    ++refused;
    try {
      tr_memory::writeback::record(settings, ledger, Space::team, Kind::note, "app", c.text, {}, std::string("s1"));
      ADD_FAILURE() << "recorded: " << c.text;
    } catch (const std::exception& e) {
      const std::string message = tr_core::Error::from(e).chain();
      EXPECT_EQ(message, "not shared: this learning looks like it holds a " + *c.kind +
                             ". Remove the secret (or record it as private) and try again");
    }
  }
  EXPECT_EQ(ledger.count(), 1);
  EXPECT_EQ(ledger.get_meta("shares_refused"), std::to_string(refused));
  // Each refusal is logged by its kind alone.
  std::vector<std::string> logged;
  for (const auto& c : cases())
    if (c.kind) logged.push_back("refused to share a learning: it looks like it holds a " + *c.kind);
  EXPECT_EQ(tr_test::memory_log_messages(dir / "memory"), logged);

  for (const auto& c : cases()) {
    if (!c.kind) continue;
    EXPECT_EQ(files_holding(dir.path(), c.text), std::vector<std::string>{}) << c.text;
    for (const auto& v : c.values) {
      if (v.size() >= 8) {
        EXPECT_EQ(files_holding(dir.path(), v), std::vector<std::string>{}) << c.text;
      }
    }
  }
}

}  // namespace
