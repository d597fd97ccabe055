// The team memory service client: its routes, the signed-URL requests to the object
// store, the listing pages and the one-retry policy, against a fake service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_team_service.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/version.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/sync/worker.hpp"
#include "tr_test.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using tr_memory::sync::worker::RemoteObject;
using tr_memory::sync::worker::Worker;
using tr_test::error_of;
using tr_test::FakeTeamService;
using Vars = tr_memory::config::Vars;

// Home and .env both lie under the test's own temporary directory, so the directory has to outlive
// whatever uses these settings.
tr_memory::config::Config settings_for(const tr_test::TempDir& dir, Vars vars) {
  return tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / ".env", vars);
}

// The fake knows one token, for alice of team blue, and hands out listings two objects a page.
// Each call of worker() makes a new client, so a test cannot lean on state that an earlier client
// kept.
struct Service {
  FakeTeamService fake{{{"tok-alice", {"blue", "alice"}}}, 2};
  tr_test::TempDir dir;
  // The slash added to the URL is on purpose: the tests look for paths such as /v1/put, so the
  // client has to join base and route without doubling it.
  Worker worker() const {
    return Worker::make(
        settings_for(dir, {{"TR_MEMORY_WORKER_URL", fake.url() + "/"}, {"TR_MEMORY_TOKEN", "tok-alice"}}));
  }
};

TEST(TeamService, MakeNeedsTheUrlFirstThenTheToken) {
  tr_test::TempDir dir;
  EXPECT_EQ(error_of([&] {
              Worker::make(settings_for(dir, {{"TR_MEMORY_TOKEN", "t"}}));
            }),
            "TR_MEMORY_WORKER_URL is not set");
  // With both settings absent the URL is the one named, which fixes the order of the two checks.
  EXPECT_EQ(error_of([&] { Worker::make(settings_for(dir, {})); }), "TR_MEMORY_WORKER_URL is not set");
  EXPECT_EQ(error_of([&] {
              Worker::make(settings_for(dir, {{"TR_MEMORY_WORKER_URL", "http://127.0.0.1:9"}}));
            }),
            "TR_MEMORY_TOKEN is not set");
}

TEST(TeamService, RoutesCarryTheBearerTokenAndTheStoreNever) {
  Service s;
  const Worker w = s.worker();
  EXPECT_EQ(w.whoami(), (nlohmann::json{{"team", "blue"}, {"user", "alice"}}));
  EXPECT_EQ(w.add_member("bob", true)["added"], (nlohmann::json{{"role", "admin"}, {"user", "bob"}}));
  EXPECT_EQ(w.add_member("carol", false)["added"]["role"], "member");
  EXPECT_EQ(w.remove_member("bob")["removed"], "bob");
  // A user name has to stay one path segment. The space becomes %20 and the slash %2F, so "a b/.."
  // cannot reach another route; the dots stand as they are.
  EXPECT_EQ(w.remove_member("a b/..")["removed"], "a b/..");
  EXPECT_EQ(s.fake.seen("DELETE", "/v1/team/members/").back().path, "/v1/team/members/a%20b%2F..");
  // A bare ".." is a dot segment that URL handling may fold away, which would turn the request
  // into one for the parent route. The answer shows that the name arrived whole.
  EXPECT_EQ(w.remove_member("..")["removed"], "..");

  // The caller gives kind and name; team and user in the key come from whom the token belongs to.
  const std::string key = w.put("episodes", "2026-01-01-x.jsonl", "line\n");
  EXPECT_EQ(key, "team/blue/episodes/alice/2026-01-01-x.jsonl");
  EXPECT_EQ(s.fake.objects().at(key).bytes, "line\n");
  const auto fetched = w.get_bytes({key});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].bytes, "line\n");

  // Both kinds of request pass through this loop. Service routes need the bearer token, while the
  // store is reached by signed URLs that carry their own permission, so the token has no business
  // there.
  for (const auto& seen : s.fake.seen()) {
    SCOPED_TRACE(seen.path);
    if (seen.path.rfind("/v1/", 0) == 0) {
      EXPECT_EQ(seen.authorization, "Bearer tok-alice");
      EXPECT_EQ(seen.headers.at("user-agent"), std::string("tallowreach-memory/") + tr_core::kVersion);
    } else {
      EXPECT_EQ(seen.authorization, std::nullopt);
      EXPECT_EQ(s.fake.received().find("tok-alice"), std::string::npos) << "the token reached a URL or body";
    }
  }
  // The upload carries the answer's headers but takes its length from the body.
  const auto upload = s.fake.seen("PUT", "/store/object").at(0);
  // "line\n" is five bytes. The same number has to appear as size in the /v1/put request, in this
  // header from the answer and in content-length.
  EXPECT_EQ(upload.headers.at("x-amz-meta-size"), "5");
  EXPECT_EQ(upload.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(upload.headers.at("content-length"), "5");
  EXPECT_EQ(tr_core::json::parse(s.fake.seen("POST", "/v1/put").at(0).body),
            (nlohmann::json{{"kind", "episodes"}, {"name", "2026-01-01-x.jsonl"}, {"size", 5}}));
}

TEST(TeamService, AnUploadOfAnObjectAlreadyThereIsDone) {
  Service s;
  s.fake.put("team/blue/snapshots/alice/a.jsonl", "old");
  // Objects are not overwritten: put returns the key as for a fresh upload, yet the stored bytes
  // stay "old". Reusing a name with other content therefore drops the new content silently.
  EXPECT_EQ(s.worker().put("snapshots", "a.jsonl", "new"), "team/blue/snapshots/alice/a.jsonl");
  EXPECT_EQ(s.fake.objects().at("team/blue/snapshots/alice/a.jsonl").bytes, "old");
  // The store's refusal counts as done at once, so there is no second PUT.
  EXPECT_EQ(s.fake.seen("PUT", "/store/object").size(), 1u);
}

TEST(TeamService, RetryOncePausedUnlessTheServiceSaidNo) {
  // The number of requests expected for a status. 408, 429 and the 5xx codes may pass with time
  // and get a second try; the other 4xx codes here are final.
  struct Case {
    int status;
    std::size_t tries;
  };
  for (const Case c :
       {Case{401, 1}, Case{403, 1}, Case{404, 1}, Case{408, 2}, Case{429, 2}, Case{500, 2}, Case{503, 2}}) {
    SCOPED_TRACE(c.status);
    Service s;
    // The last number is how many requests fail. Two covers both tries, and a third try would show
    // up in the count of requests below.
    s.fake.fail({"POST", "/v1/put", c.status, 2});
    const std::string error = error_of([&] { s.worker().put("episodes", "n.jsonl", "x"); });
    EXPECT_EQ(s.fake.seen("POST", "/v1/put").size(), c.tries);
    const std::string one = fmt::format("worker /v1/put: HTTP {}: try later", tr_memory::net::status_text(c.status));
    if (c.tries == 1)
      EXPECT_EQ(error, one);
    else
      EXPECT_EQ(error, fmt::format("worker /v1/put failed twice: {} (first: {})", one, one));
  }
}

TEST(TeamService, ASecondTryThatWorksIsTheAnswer) {
  Service s;
  // A single failure, so the second PUT gets through and put returns the key with no trace of the
  // first error.
  s.fake.fail({"PUT", "/store/object", 500, 1});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.worker().put("episodes", "n.jsonl", "x"), "team/blue/episodes/alice/n.jsonl");
  // The whole call is timed, so it must last at least the pause between the tries. A steady clock
  // keeps changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, tr_memory::net::kRetryPause);
  EXPECT_EQ(s.fake.seen("PUT", "/store/object").size(), 2u);
  EXPECT_EQ(s.fake.objects().at("team/blue/episodes/alice/n.jsonl").bytes, "x");
}

TEST(TeamService, AServiceOutOfReachIsUnreachable) {
  tr_test::TempDir dir;
  // A port held bound but not listening refuses every connection while the test runs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system picks a free one; getsockname then reads back
  // which one it was, in network byte order.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const Worker w = Worker::make(settings_for(
      dir,
      {{"TR_MEMORY_WORKER_URL", fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port))}, {"TR_MEMORY_TOKEN", "t"}}));
  // The socket has to stay open until this call has returned, or another process could take the
  // port and answer on it.
  const std::string error = error_of([&] { w.whoami(); });
  ::close(fd);
  // A connection that fails counts as passing trouble, like a 5xx, so it is tried twice and both
  // errors are reported.
  EXPECT_THAT(error, testing::StartsWith("worker /v1/whoami failed twice: worker unreachable: "));
  EXPECT_THAT(error, HasSubstr("(first: worker unreachable: "));
}

TEST(TeamService, DownloadsGoFiftyKeysARequestAndARefusedKeyFailsAlone) {
  Service s;
  std::vector<std::string> keys;
  for (int i = 0; i < 120; ++i) {
    keys.push_back(fmt::format("team/blue/episodes/bob/{:03}.jsonl", i));
    if (i != 7) s.fake.put(keys.back(), fmt::format("body {}", i));
  }
  // The insertion shifts the later keys by one: the key numbered 7, which was not stored, ends up
  // at index 8, and number 119 at index 120.
  keys.insert(keys.begin() + 3, "team/red/episodes/eve/x.jsonl");  // another team's: refused
  const auto entries = s.worker().get_bytes(keys);
  const auto gets = s.fake.seen("POST", "/v1/get");
  // 120 keys and the foreign one make 121, asked for as 50, 50 and 21.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(tr_core::json::parse(gets[0].body)["keys"].size(), 50u);
  EXPECT_EQ(tr_core::json::parse(gets[1].body)["keys"].size(), 50u);
  EXPECT_EQ(tr_core::json::parse(gets[2].body)["keys"].size(), 21u);
  ASSERT_EQ(entries.size(), keys.size());
  // Entries come back in the order of the keys, across request borders and with failed ones in
  // place, so a caller can match them by index.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(entries[i].key, keys[i]);
  EXPECT_EQ(entries[0].bytes, "body 0");
  // A refusal is kept in the entry of its key, with no bytes, and the other 120 keys are not held
  // up by it.
  EXPECT_EQ(entries[3].error->message(), "worker refused team/red/episodes/eve/x.jsonl");
  EXPECT_FALSE(entries[3].bytes);
  EXPECT_EQ(entries[8].error->message(), "download: HTTP 404 Not Found: ");  // a 4xx is not tried again
  EXPECT_EQ(entries[120].bytes, "body 119");

  s.fake.clear_seen();
  // An empty list returns before any request is made, to the service or to the store.
  EXPECT_TRUE(s.worker().get_bytes({}).empty());
  EXPECT_TRUE(s.worker().existing({}).empty());
  EXPECT_TRUE(s.fake.seen().empty());
}

TEST(TeamService, ExistenceAsksWithHead) {
  Service s;
  s.fake.put("team/blue/blobs/a", "a");
  const auto found = s.worker().existing({"team/blue/blobs/a", "team/blue/blobs/b", "team/red/blobs/c"});
  EXPECT_THAT(found, ElementsAre("team/blue/blobs/a"));
  EXPECT_EQ(tr_core::json::parse(s.fake.seen("POST", "/v1/get").at(0).body)["method"], "HEAD");
  // Three keys were asked about, but the one of team red is refused before a URL is signed, so two
  // HEAD requests go out. Absent and refused keys are both left out of the result.
  EXPECT_EQ(s.fake.seen("HEAD", "/store/object").size(), 2u);

  // A store that refuses the test is tried twice, then fails the whole call.
  s.fake.clear_seen();
  // A 403 is final on /v1/put but gets a second try here. It then has to throw, because leaving
  // the key out would read as "not there".
  s.fake.fail({"HEAD", "/store/object", 403, 2});
  EXPECT_EQ(error_of([&] { s.worker().existing({"team/blue/blobs/a"}); }),
            "head failed twice: head team/blue/blobs/a: HTTP 403 Forbidden (first: head team/blue/blobs/a: HTTP 403 "
            "Forbidden)");
  EXPECT_EQ(s.fake.seen("HEAD", "/store/object").size(), 2u);
}

TEST(TeamService, ListingFollowsEveryPage) {
  Service s;  // two objects a page
  for (const char* key : {"team/blue/episodes/bob/1.jsonl", "team/blue/episodes/bob/2.jsonl",
                          "team/blue/library/a&b<c>.bin", "team/blue/snapshots/bob/3.jsonl", "team/red/x"})
    s.fake.put(key, "x");
  std::vector<std::string> keys;
  for (const auto& o : s.worker().list()) {
    keys.push_back(o.key);
    EXPECT_THAT(o.last_modified, testing::StartsWith("2026-01-01T00:"));
  }
  EXPECT_THAT(keys, ElementsAre("team/blue/episodes/bob/1.jsonl", "team/blue/episodes/bob/2.jsonl",
                                "team/blue/library/a&b<c>.bin", "team/blue/snapshots/bob/3.jsonl"));
  const auto lists = s.fake.seen("POST", "/v1/list");
  // Four objects of team blue at two a page make two requests; the object of team red is not
  // listed. The key with & and < shows that the XML escapes are undone.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(tr_core::json::parse(lists[0].body), (nlohmann::json{{"area", nullptr}, {"continuation_token", nullptr}}));
  EXPECT_EQ(tr_core::json::parse(lists[1].body)["continuation_token"], "team/blue/episodes/bob/2.jsonl");

  const auto library = s.worker().list_library();
  ASSERT_EQ(library.size(), 1u);
  EXPECT_EQ(library[0].key, "team/blue/library/a&b<c>.bin");
}

TEST(TeamService, AFailedPageFailsTheListing) {
  Service s;
  for (int i = 0; i < 5; ++i) s.fake.put(fmt::format("team/blue/episodes/bob/{}.jsonl", i), "x");
  // The fifth number lets that many requests pass first. Page one of three arrives, page two fails
  // on both tries, and the call throws instead of returning the two objects it already has.
  s.fake.fail({"GET", "/store/list", 500, 2, 1});
  EXPECT_THAT(error_of([&] { s.worker().list(); }),
              testing::StartsWith("list objects failed twice: list objects: HTTP 500 Internal Server Error"));
}

TEST(TeamServicePages, ElementsAndTruncation) {
  using tr_memory::sync::worker::read_page;
  using tr_memory::sync::worker::tag;
  // Escapes are undone once: &amp; gives &, and the "lt;" behind it stays text. Decoding the
  // result again would turn it into "<" and change the key.
  EXPECT_EQ(tag("<K>a&amp;lt;b</K>", "K"), "a&lt;b");
  EXPECT_EQ(tag("<K>a&lt;b &gt; &quot;&apos;</K>", "K"), "a<b > \"'");
  EXPECT_EQ(tag("<K>open", "K"), std::nullopt);
  EXPECT_EQ(tag("x", "K"), std::nullopt);

  const auto page = read_page(
      "<IsTruncated>true</IsTruncated><NextContinuationToken>n&amp;1</NextContinuationToken>"
      "<Contents><Key>a</Key><LastModified>t1</LastModified></Contents>"
      "<Contents><Size>1</Size></Contents>"
      "<Contents><Key>b</Key></Contents><Contents><Key>c</Key>");
  // An entry without a Key is dropped, one without LastModified gets an empty time, and the last
  // entry counts although its Contents element is not closed.
  EXPECT_EQ(page.objects, (std::vector<RemoteObject>{{"a", "t1"}, {"b", ""}, {"c", ""}}));
  EXPECT_EQ(page.next, "n&1");
  // Just the exact word "true" means that more follows, even when a token is present.
  for (const char* truncated : {"True", "1", ""})
    EXPECT_EQ(read_page(fmt::format("<IsTruncated>{}</IsTruncated><NextContinuationToken>n</NextContinuationToken>",
                                    truncated))
                  .next,
              std::nullopt)
        << truncated;
  // Truncated but without a token leaves nothing to ask the next page with, so there is no next
  // page.
  EXPECT_EQ(read_page("<IsTruncated>true</IsTruncated>").next, std::nullopt);
}

}  // namespace
