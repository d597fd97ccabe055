#pragma once
// A fresh home folder with a small sentence model, a local model server on
// 127.0.0.1 (answering with no patterns unless told otherwise), the real
// executable, and the same store file opened from the test to seed and check.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "mcp_fake_llm.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/context.hpp"
#include "tr_core/home.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace cmds_test {

namespace fs = std::filesystem;
using tr_cli::describe;
using tr_core::learn::Pattern;
using tr_core::learn::PatternStatus;
using tr_core::learn::Scope;
using tr_core::store::Store;

// One pattern of a reflector answer.
struct Lesson {
  std::string trigger;
  std::string guidance;
  std::string scope = "global";
  std::string scope_value;
  double confidence = 0.5;
};

inline std::string reflect_answer(const std::vector<Lesson>& lessons) {
  tr_core::json::Value list = tr_core::json::Value::array();
  for (const auto& l : lessons) {
    list.push_back({{"trigger", l.trigger},
                    {"guidance", l.guidance},
                    {"scope", l.scope},
                    {"scope_value", l.scope_value},
                    {"confidence", l.confidence}});
  }
  return tr_core::json::write(tr_core::json::Value{{"patterns", list}});
}

// True when output holds nothing a terminal would obey: it is UTF-8 (no stray C1
// bytes) without C0 controls but line feed and tab, DEL or C1 controls.
inline bool terminal_safe(std::string_view output) {
  if (!tr_core::text::valid_utf8(output)) return false;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const auto c = static_cast<unsigned char>(output[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
    const bool c1 = c == 0xC2 && i + 1 < output.size() && static_cast<unsigned char>(output[i + 1]) <= 0x9f;
    if (c1) return false;
  }
  return true;
}

// "YYYY-MM-DD HH:MM" in UTC.
inline std::string utc_minute(tr_core::model::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

class CmdsFixture : public ::testing::Test {
 protected:
  CmdsFixture() : models_env_("TR_MODELS_DIR", models_dir()) {
    model_.answer(R"({"patterns":[]})");
    mcp_test::configure(model_, home_.path());
  }

  std::string models_dir() {
    auto dir = home_ / "models";
    tr_test::write_test_model(dir, 1, false);
    return dir.string();
  }

  tr_test::RunResult tr(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt,
                        const std::map<std::string, std::optional<std::string>>& env = {}) {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = home_.path().string();
    opts.env["TR_MODELS_DIR"] = (home_ / "models").string();
    opts.env["ANTHROPIC_API_KEY"] = "";
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = cwd ? *cwd : home_.path();
    return tr_test::run_tr(args, opts);
  }

  // Works on the same store file as the executable, closing it afterwards.
  template <class F>
  auto with_store(F&& f) {
    Store store = Store::open_default(tr_core::Home::at(home_.path()));
    return f(store);
  }

  // The one-line chain of what f throws.
  std::string store_error(const std::function<void(Store&)>& f) {
    try {
      with_store([&](Store& s) {
        f(s);
        return 0;
      });
    } catch (const std::exception& e) {
      return tr_core::Error::from(e).chain();
    }
    return "(no error)";
  }

  // A new pattern that the store adds rather than merges.
  Pattern seed_pattern(const std::string& trigger, const std::string& guidance, double confidence, PatternStatus status,
                       Scope scope = Scope::global, const std::string& value = "",
                       std::vector<std::int64_t> sources = {}) {
    tr_core::learn::NewPattern p;
    p.trigger = trigger;
    p.guidance = guidance;
    p.confidence = confidence;
    p.status = status;
    p.scope = scope;
    p.scope_value = value;
    p.source_episode_ids = std::move(sources);
    auto outcome = with_store([&](Store& s) { return s.add_pattern(p); });
    EXPECT_TRUE(std::holds_alternative<tr_core::learn::Added>(outcome)) << trigger;
    return tr_core::learn::pattern_of(outcome);
  }

  std::vector<Pattern> all_patterns() {
    return with_store([](Store& s) {
      return s.patterns({PatternStatus::pending, PatternStatus::approved, PatternStatus::rejected});
    });
  }

  Pattern pattern(const std::string& id) {
    return with_store([&](Store& s) { return s.pattern(id); });
  }

  // A folder made into a git repository by the real git.
  fs::path git_repo(const std::string& name) {
    auto dir = home_ / name;
    fs::create_directories(dir);
    auto r = tr_test::run({"/usr/bin/git", "init", "-q", dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }

  tr_test::TempDir home_;
  tr_test::EnvGuard models_env_;
  tr_test::FakeModelService model_{mcp_test::no_answer()};
};

}  // namespace cmds_test
