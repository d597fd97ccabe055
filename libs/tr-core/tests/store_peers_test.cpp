// The sync peers and the model-call log.
#include "store_fixture.hpp"

using namespace store_test;
using namespace tr_core;

namespace {

class RunsTest : public StoreTest {};

}  // namespace

TEST_F(RunsTest, SyncPeers) {
  EXPECT_TRUE(store().sync_peers().empty());
  store().save_sync_peer("peer-b", R"({"id":"b"})");
  store().save_sync_peer("peer-a", R"({"id":"a"})");
  // Passing no error records a successful sync, which stamps last_sync_at.
  store().record_sync_result("peer-b", std::nullopt);
  auto peers = store().sync_peers();
  ASSERT_EQ(peers.size(), 2u);
  // Peers come back ordered by id, so peer-a is first although peer-b was saved before it.
  EXPECT_EQ(peers[0].id, "peer-a");
  ASSERT_TRUE(peers[1].last_sync_at);
  auto synced = *peers[1].last_sync_at;
  // Index 10 follows the ten characters of the date. Sync times use the 'T' separator, unlike the
  // created_at text of goals, which has a space there.
  EXPECT_EQ(synced[10], 'T');
  EXPECT_EQ(synced.substr(synced.size() - 6), "+00:00");
  EXPECT_TRUE(tr_core::time::parse_store(synced));

  // A failed sync sets last_error but leaves the time of the last success. Saving the peer again
  // replaces its JSON and keeps both sync fields, so the comparison below expects the old time and
  // the error together.
  store().record_sync_result("peer-b", std::string("connection refused"));
  store().save_sync_peer("peer-b", R"({"id":"b2"})");
  auto b = store().sync_peers()[1];
  EXPECT_EQ(b, (store::SyncPeer{"peer-b", R"({"id":"b2"})", synced, "connection refused"}));
  store().record_sync_result("peer-b", std::nullopt);
  EXPECT_EQ(store().sync_peers()[1].last_error, std::nullopt);

  // An unknown id is ignored by both calls: nothing is thrown and no row is created, so only
  // peer-a is left after peer-b goes.
  store().record_sync_result("never", std::nullopt);
  store().remove_sync_peer("never");
  store().remove_sync_peer("peer-b");
  EXPECT_EQ(store().sync_peers().size(), 1u);
  // Removal drops the sync state too, so the same id saved again starts with no time and no error.
  store().save_sync_peer("peer-b", "{}");
  EXPECT_EQ(store().sync_peers()[1], (store::SyncPeer{"peer-b", "{}", std::nullopt, std::nullopt}));
}

TEST_F(RunsTest, ModelCallLog) {
  EXPECT_EQ(store().llm_success("plan", "local", 20), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_TRUE(store().llm_usage().empty());
  auto call = [&](std::string_view purpose, std::string_view backend, bool ok, std::optional<std::int64_t> in = {}) {
    store::LlmCall c;
    c.purpose = purpose;
    c.backend = backend;
    c.model = "m";
    c.ok = ok;
    if (!ok) c.error = "boom";
    c.input_tokens = in;
    // Output is twice the input, which keeps the two token sums apart in the usage check.
    c.output_tokens = in ? std::optional<std::int64_t>(*in * 2) : std::nullopt;
    c.duration_ms = 10;
    store().record_llm_call(c);
  };
  call("plan", "local", true, 100);
  call("plan", "local", false);
  call("plan", "local", true, 5);
  call("plan", "claude", false);
  call("reflect", "local", true);
  EXPECT_EQ(store().llm_success("plan", "local", 20), (std::pair<std::int64_t, std::int64_t>{2, 3}));
  // The pair is successes, then calls counted. The third argument caps the calls: with 2, one
  // success and one failure give {1, 2}.
  EXPECT_EQ(store().llm_success("plan", "local", 2), (std::pair<std::int64_t, std::int64_t>{1, 2}));
  EXPECT_EQ(store().llm_success("plan", "local", 0), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(store().llm_success("plan", "local", INT64_MAX), (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_EQ(store().llm_success("plan", "claude", 20), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_EQ(value(db(),
                  "SELECT COALESCE(error, 'NULL') || ' ' || COALESCE(input_tokens, 'NULL') FROM llm_calls "
                  "WHERE id = 2"),
            "boom NULL");
  // One row per purpose and backend, in that order. Plan on local has 3 calls, 2 of them
  // successful, with 100 + 5 = 105 input and 200 + 10 = 210 output tokens; calls without token
  // counts add 0.
  EXPECT_EQ(store().llm_usage(),
            (std::vector<store::LlmUsage>{
                {"plan", "claude", 1, 0, 0, 0}, {"plan", "local", 3, 2, 105, 210}, {"reflect", "local", 1, 1, 0, 0}}));
}
