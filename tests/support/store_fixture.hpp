#pragma once
// A store in a fresh temporary home folder, and direct SQL on its file for
// setting up and checking rows.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace store_test {

namespace fs = std::filesystem;

// Runs SQL on a raw connection; throws with SQLite's message.
inline void sql(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error(msg + " in: " + text);
  }
}

// Every row of a query, each column as text ("NULL" for NULL), joined by "|".
inline std::vector<std::string> rows(sqlite3* db, const std::string& text) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + text);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) line += '|';
      if (sqlite3_column_type(st, i) == SQLITE_NULL)
        line += "NULL";
      else
        line += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  return out;
}

// The single value of a query.
inline std::string value(sqlite3* db, const std::string& text) {
  auto r = rows(db, text);
  if (r.size() != 1) throw std::runtime_error("expected one row from: " + text);
  return r[0];
}

// A raw connection to a file, closed on destruction.
class Raw {
 public:
  explicit Raw(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  sqlite3* get() const { return db_; }
  operator sqlite3*() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

using tr_test::use_test_model;

// A unit vector whose cosine similarity to the unit vector q is `similarity`;
// `salt` picks the direction it leans away in.
std::vector<float> leaning(const std::vector<float>& q, float similarity, unsigned salt = 1);

// Runs a statement with one vector bound as a blob at ?1 (other values in the text).
void with_vector(sqlite3* db, const std::string& text, const std::vector<float>& v);

// A temporary home folder with the store file in it.
class StoreTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return home_.path() / "tallowreach.db"; }

  tr_core::store::Store& store() {
    if (!store_) store_.emplace(tr_core::store::Store::open(db_path()));
    return *store_;
  }
  sqlite3* db() { return store().handle(); }

  tr_core::model::Goal make_goal(const std::string& title = "A goal", std::optional<std::string> repo = std::nullopt,
                                 std::vector<std::string> languages = {}) {
    tr_core::context::ProjectContext ctx;
    ctx.repo = std::move(repo);
    ctx.languages = std::move(languages);
    return store().create_goal(title, "", ctx);
  }

  static tr_core::store::NewTask new_task(const std::string& key, std::optional<std::string> parent = std::nullopt,
                                          std::vector<std::string> deps = {}, std::vector<std::string> criteria = {}) {
    tr_core::store::NewTask t;
    t.key = key;
    t.parent_key = std::move(parent);
    t.title = "Task " + key;
    t.depends_on = std::move(deps);
    t.criteria = std::move(criteria);
    return t;
  }

  tr_test::TempDir home_;
  std::optional<tr_core::store::Store> store_;
};

// The message of the tr_core::Error that `f` throws ("" when it throws none).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "";
}

// The whole chain of the tr_core::Error that f throws; empty when none.
template <class F>
std::string chain_of(F&& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
  return "";
}

inline std::vector<float> leaning(const std::vector<float>& q, float similarity, unsigned salt) {
  // A direction from a small fixed generator, made orthogonal to q.
  std::vector<float> u(q.size());
  std::uint32_t x = 2463534242u + salt * 7919u;
  for (auto& f : u) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    f = static_cast<float>(x % 2001) / 1000.0f - 1.0f;
  }
  double dot = 0, norm = 0;
  for (std::size_t i = 0; i < q.size(); ++i) dot += double(u[i]) * q[i];
  for (std::size_t i = 0; i < q.size(); ++i) {
    u[i] = static_cast<float>(u[i] - dot * q[i]);
    norm += double(u[i]) * u[i];
  }
  double other = std::sqrt(std::max(0.0, 1.0 - double(similarity) * similarity));
  std::vector<float> v(q.size());
  for (std::size_t i = 0; i < q.size(); ++i)
    v[i] = static_cast<float>(double(similarity) * q[i] + other * u[i] / std::sqrt(norm));
  return v;
}

inline void with_vector(sqlite3* db, const std::string& text, const std::vector<float>& v) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_bind_blob(st, 1, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

}  // namespace store_test
