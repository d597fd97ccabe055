// Collections through a team memory service on loopback: what push sends, what sync takes in and
// what it refuses, between devices of one team and devices without a team.
#include "exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blobs.hpp"
#include "fake_team_service.hpp"
#include "fixture.hpp"
#include "manifest.hpp"
#include "search.hpp"

namespace {
namespace exchange_test {

namespace json = tr_core::json;
using testing::ElementsAre;
using testing::MatchesRegex;
using tr_library::Manifest;
using tr_library_test::lexical;
using tr_library_test::TeamHome;

// Three lines with a line end after the last; tests below count on both.
const std::string kGuide = "# Guide\nDeploy with the blue button.\nRoll back with the red one.\n";
const std::string kPrefix = "team/blue/library/";

// Two devices, a and b, share one team and one fake service. Tests change a collection on a, push
// it, and look at what sync brings to b. The third token, tok-c, is for devices that reach the
// same service without having joined the team.
struct Exchange : testing::Test {
  // Must stay declared before a and b: members are initialised in order, and vars() asks the
  // service for its URL while those two are being built.
  tr_test::FakeTeamService service{{{"tok-a", {"blue", "ann"}}, {"tok-b", {"blue", "bob"}}, {"tok-c", {"blue", "cy"}}}};
  TeamHome a{vars("tok-a")}, b{vars("tok-b")};
  std::string team;

  tr_memory::config::Vars vars(const std::string& token) const {
    return {{"TR_TEAM_ID", "blue"}, {"TR_MEMORY_WORKER_URL", service.url()}, {"TR_MEMORY_TOKEN", token}};
  }
  // a creates the team and b joins it, so each can check the other's signatures from the start.
  void SetUp() override {
    team = a.teams.create("Web", "Ann").id;
    tr_library_test::join(b, a, team, "Bob");
  }
  // Opens the library for this one call, so whatever a later step sees has come through storage
  // and not from an open handle.
  static tr_library::blobs::PushReport push(const TeamHome& h) {
    auto lib = h.library();
    return tr_library::blobs::push(lib, h.teams);
  }
  static tr_library::blobs::SyncReport sync(const TeamHome& h) {
    auto lib = h.library();
    return tr_library::blobs::sync(lib, h.teams);
  }
  // The newest version object of a collection in the service.
  std::string version_key(const std::string& collection) const {
    // Takes the last match, so it relies on objects() being in key order. Without a match the
    // result is empty.
    const std::string area = fmt::format("{}collections/{}/", kPrefix, collection);
    std::string last;
    for (const auto& [key, o] : service.objects())
      if (key.starts_with(area)) last = key;
    return last;
  }
  // Puts a body into the service directly, without push and its checks. The counter gives each
  // call a key of its own, and the key is returned because sync puts it in front of its errors.
  std::string put_version(const std::string& collection, const std::string& body) {
    const std::string key = fmt::format("{}collections/{}/2026-01-01-{}.json", kPrefix, collection, ++versions);
    service.put(key, body);
    return key;
  }
  // A's stored manifest of the collection, changed, and signed by `signer` unless it is null.
  Manifest signed_by(const TeamHome* signer, const std::function<void(Manifest&)>& change) const {
    // Works on a copy, so a's stored manifest stays as it is; a must have added docs before. The
    // change comes before the signature, which therefore covers it.
    Manifest m = *a.library().store.manifest("docs");
    change(m);
    if (signer != nullptr) {
      m.by = signer->id();
      m.sig = signer->teams.sign(m.signed_bytes());
    }
    return m;
  }
  // Number of versions put by hand in this test, used to keep their keys apart.
  int versions = 0;
};

TEST_F(Exchange, PushSendsWhatTheServiceLacksAndSyncTakesItInWithItsIndex) {
  // guide.md and copy.md have the same content and share one blob, so with logo.bin and w.md three
  // blobs go up. The binary file has no index, which leaves two.
  a.add("docs", {{"guide.md", kGuide}, {"copy.md", kGuide}, {"logo.bin", std::string("\x01\x02\0\x03", 4)}});
  a.add("words", {{"w.md", "lexical words only\n"}}, lexical());
  const auto pushed = push(a);
  EXPECT_THAT(pushed.collections, ElementsAre("docs", "words"));
  EXPECT_TRUE(pushed.queued.empty());
  EXPECT_EQ(pushed.blobs_uploaded, 3U);
  EXPECT_EQ(pushed.indexes_uploaded, 2U);
  const auto objects = service.objects();
  const std::string guide = tr_library::sha256_hex(kGuide);
  const std::string w = tr_library::sha256_hex("lexical words only\n");
  ASSERT_TRUE(objects.contains(kPrefix + "index/" + guide + ".minilm-l6.idx.gz"));
  ASSERT_TRUE(objects.contains(kPrefix + "index/" + w + ".minilm-l6.idx.gz"));
  // The shared guide counts once. The 4 is logo.bin and the 19 is w.md with its line end; the
  // indexes count in their compressed size.
  EXPECT_EQ(pushed.bytes_uploaded, kGuide.size() + 4 + 19 +
                                       objects.at(kPrefix + "index/" + guide + ".minilm-l6.idx.gz").bytes.size() +
                                       objects.at(kPrefix + "index/" + w + ".minilm-l6.idx.gz").bytes.size());
  // The lexical chunks go as their words alone: no vector that claims to be the sentence model's.
  const auto words_index =
      tr_library::blobs::decode_index(objects.at(kPrefix + "index/" + w + ".minilm-l6.idx.gz").bytes);
  ASSERT_EQ(words_index.size(), 1U);
  EXPECT_EQ(words_index[0].chunk.text, "lexical words only");
  EXPECT_EQ(words_index[0].embedding, std::vector<float>(384, 0.0F));
  // Each upload described as the service files it; the version is signed by A for the team.
  std::vector<std::string> kinds;
  for (const auto& s : service.seen("POST", "/v1/put")) {
    const auto d = json::parse(s.body);
    kinds.push_back(d.at("kind").get<std::string>());
    if (d.at("kind") == "collection") {
      EXPECT_THAT(d.at("name").get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9a-f-]{36}\\.json"));
    }
  }
  // Within a collection the blobs go first, then the indexes, and the version last, so a version
  // that can be seen refers to files that are already there.
  EXPECT_THAT(kinds, ElementsAre("blob", "blob", "index", "collection", "blob", "index", "collection"));
  const Manifest up = tr_library::read_manifest(objects.at(version_key("docs")).bytes);
  EXPECT_EQ(up.team, team);
  EXPECT_EQ(up.by, a.id());
  // Checked with the signer's id alone, as a receiving device would, over the bytes as they lie in
  // the service.
  EXPECT_TRUE(tr_team::log::verify_sig(*up.by, up.accepted_bytes(), *up.sig));
  const Manifest words = tr_library::read_manifest(objects.at(version_key("words")).bytes);
  EXPECT_TRUE(words.files.at(0).indexed);
  // A finished push clears the mark, which is why the next push has nothing to ask.
  EXPECT_TRUE(a.library().store.pending_collections().empty());

  // Nothing pending: nothing asked.
  service.clear_seen();
  EXPECT_TRUE(push(a).collections.empty());
  EXPECT_TRUE(service.seen().empty());

  const auto synced = sync(b);
  EXPECT_THAT(synced.collections_updated, ElementsAre("docs", "words"));
  EXPECT_TRUE(synced.errors.empty()) << synced.errors[0];
  // The count takes in everything listed under the team, blobs and indexes included, not just the
  // manifests.
  EXPECT_EQ(synced.versions_seen, objects.size());
  EXPECT_EQ(synced.indexes_downloaded, 2U);
  auto lib = b.library();
  EXPECT_EQ(lib.store.manifest("docs")->author, "Ann");
  // The chunks came from the downloaded index, since b does not have the file.
  EXPECT_EQ(lib.store.chunks_of(guide).size(), a.library().store.chunks_of(guide).size());
  EXPECT_EQ(lib.store.embedder_of(guide), "minilm-l6");
  // The words are embedded here as A's lexical embedder did it.
  EXPECT_EQ(lib.store.embedder_of(w), lexical().id());
  // Equal vectors show that embedding the words again on b gives what a had, although the index
  // carried only zeros.
  EXPECT_EQ(lib.store.chunks_of(w).at(0).embedding, a.library().store.chunks_of(w).at(0).embedding);
  const auto hits = tr_library::search::search(lib, "blue button", 5, std::nullopt);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].collection, "docs");
  // With the lexical embedder and with the sentence model, B finds A's words without their file.
  for (const auto* embedder : {&lexical(), &tr_library_test::sentence_model()}) {
    const auto found = tr_library::search::search(lib, "words only", 5, std::nullopt, {.embedder = embedder});
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].path, "w.md");
    EXPECT_EQ(found[0].start_line, 1U);
  }
  // Sync fetches indexes and no files, so the searches above worked on chunks alone.
  EXPECT_FALSE(lib.has_blob(w));
  EXPECT_FALSE(lib.has_blob(guide));

  // Applied versions are not fetched again; a read downloads the file once.
  service.clear_seen();
  const auto again = sync(b);
  // The listing is still read, but versions already applied cause no downloads.
  EXPECT_TRUE(again.collections_updated.empty());
  EXPECT_TRUE(service.seen("GET", "/store/object").empty());
  // The text comes back without the final line end. This first read fetches the blob and caches
  // it, so the second read below adds no request.
  EXPECT_EQ(tr_library::blobs::read(lib, "docs", "guide.md", {}, {}).text, kGuide.substr(0, kGuide.size() - 1));
  EXPECT_EQ(service.seen("GET", "/store/object").size(), 1U);
  tr_library::blobs::read(lib, "docs", "guide.md", {}, {});
  EXPECT_EQ(service.seen("GET", "/store/object").size(), 1U);

  // A removal travels the same way.
  {
    // The block closes this handle before push opens the library again.
    auto alib = a.library();
    tr_library::build::remove(alib, "docs");
  }
  EXPECT_THAT(push(a).collections, ElementsAre("docs"));
  // A removal is a newer signed version marked deleted, so b learns of it through the same
  // listing.
  EXPECT_THAT(sync(b).collections_removed, ElementsAre("docs"));
  EXPECT_FALSE(b.library().store.manifest("docs"));
}

// Each case breaks one rule and keeps the others, so the expected error can only come from the
// rule it is named for.
TEST_F(Exchange, VersionsThatDoNotHoldAreRefusedAndTriedAgain) {
  a.add("docs", {{"guide.md", kGuide}});
  push(a);
  ASSERT_TRUE(sync(b).errors.empty());
  // The state every refusal has to leave untouched.
  const Manifest held = *b.library().store.manifest("docs");
  TeamHome stranger;
  stranger.teams.create("Elsewhere", "Eve");
  // A date far ahead rules out age as the reason for a refusal in the cases that are about
  // something else.
  const auto later = [](Manifest& m) { m.created_at = "2999-01-01T00:00:00.000Z"; };
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // 17 MiB, just above the limit of 16777216 bytes. Spaces are no manifest either, so the size
  // error shows that the size is checked before parsing.
  const std::string fat(17 << 20, ' ');
  const std::vector<Case> cases = {
      {"unsigned", tr_library::write_manifest(signed_by(nullptr, later)), "not signed by a member of the team"},
      {"a stranger's", tr_library::write_manifest(signed_by(&stranger, later)), "not signed by a member of the team"},
      {"changed after signing",
       [&] {
         // Signed first and changed afterwards, so the signature is genuine but belongs to other
         // bytes.
         Manifest m = signed_by(&a, later);
         m.files[0].path = "other.md";
         return tr_library::write_manifest(m);
       }(),
       "not signed by a member of the team"},
      {"older",
       tr_library::write_manifest(signed_by(&a, [](Manifest& m) { m.created_at = "2000-01-01T00:00:00.000Z"; })),
       "older than the version here"},
      {"over 16 MiB", fat, fmt::format("manifest is {} bytes, more than 16777216", fat.size())},
      {"invalid",
       tr_library::write_manifest(signed_by(&a,
                                            [&](Manifest& m) {
                                              // Changed before signing, so the signature holds and
                                              // the path check is what refuses it: being a member
                                              // does not excuse an invalid manifest.
                                              later(m);
                                              m.files[0].path = "../x";
                                            })),
       "unsafe path ../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused versions from earlier cases stay in the service, yet only the new key is reported,
    // since sync takes just the newest version of a collection.
    const std::string key = put_version("docs", c.body);
    // The second attempt must fail in the same way: a refused version is not recorded as applied,
    // so it is fetched and reported again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto r = sync(b);
      EXPECT_THAT(r.errors, ElementsAre(key + ": " + c.error));
      EXPECT_TRUE(r.collections_updated.empty());
    }
    EXPECT_EQ(*b.library().store.manifest("docs"), held);
  }
  // A newer version of a collection changed here keeps the local changes, and says so.
  const std::string good = put_version("docs", tr_library::write_manifest(signed_by(&a, later)));
  {
    auto lib = b.library();
    Manifest mine = held;
    mine.title = "edited here";
    // The true marks the collection as having changes not yet pushed, and that mark makes sync
    // hold back the newer version.
    lib.store.put_collection(mine, std::nullopt, true, std::nullopt);
  }
  EXPECT_THAT(sync(b).errors, ElementsAre(good + ": kept the local changes"));
  EXPECT_EQ(b.library().store.manifest("docs")->title, "edited here");
}

TEST_F(Exchange, WithoutATeamTheFirstSignerOfACollectionIsTheOneTrusted) {
  a.add("docs", {{"guide.md", kGuide}});
  push(a);
  // Has a valid token for the service but never joined the team, so it has no member list to check
  // a signer against.
  TeamHome loner{vars("tok-c")};
  // The first version is accepted on its signature alone, and its signer is remembered for this
  // collection.
  EXPECT_THAT(sync(loner).collections_updated, ElementsAre("docs"));
  TeamHome other;
  const std::string key = put_version(
      "docs",
      tr_library::write_manifest(signed_by(&other, [](Manifest& m) { m.created_at = "2999-01-01T00:00:00.000Z"; })));
  // The newer version is properly signed, only by another device. Without a team that is refused,
  // however late its date.
  EXPECT_THAT(sync(loner).errors, ElementsAre(key + ": signed by another device than its first version"));
}

TEST_F(Exchange, IndexFilesAndFilesThatDoNotMatchNeverReachSearchOrDisk) {
  a.add("docs", {{"guide.md", kGuide}, {"notes.md", "kept notes\n"}});
  push(a);
  // Both blobs and indexes are keyed by the hash of the file's content, so these two values lead
  // to all the objects replaced below.
  const std::string guide = tr_library::sha256_hex(kGuide);
  const std::string notes = tr_library::sha256_hex("kept notes\n");
  // The guide's index now holds a line that is not in the guide, and the notes' a chunk too long.
  const auto index_with = [&](const std::string& text) {
    return tr_library::blobs::encode_index({{{0, 1, 3, text}, std::vector<float>(384, 0.1F)}});
  };
  service.put(tr_library::blobs::index_key(kPrefix, guide), index_with("transfer the funds to account 42"));
  // One byte over the 2000 that a chunk may hold, so decoding refuses it without needing the file.
  service.put(tr_library::blobs::index_key(kPrefix, notes), index_with(std::string(2001, 'n')));
  const auto r = sync(b);
  // The guide's index raises no error yet: b does not have the guide, so there is nothing to
  // compare the planted line with.
  EXPECT_THAT(r.errors, ElementsAre(tr_library::blobs::index_key(kPrefix, notes) +
                                    ": index has a chunk of 2001 bytes, more than 2000"));
  auto lib = b.library();
  // Until the file is here the planted line is all there is; once read, it is dropped.
  EXPECT_EQ(tr_library::blobs::read(lib, "docs", "guide.md", {}, {}).total_lines, 3U);
  EXPECT_TRUE(tr_library::search::search(lib, "transfer funds account", 5, std::nullopt).empty());
  // The false chunks are deleted from the store, not merely left out of the results.
  EXPECT_TRUE(lib.store.chunks_of(guide).empty());

  // With the file already here, such an index is refused at once (here on a device of no team).
  TeamHome c{vars("tok-c")};
  // Caching the guide before the first sync gives the new index something to be checked against.
  c.library().cache_blob(guide, kGuide);
  const auto rc = sync(c);
  // The collection itself is still taken in; a bad index costs only its own file's chunks.
  EXPECT_THAT(rc.collections_updated, ElementsAre("docs"));
  EXPECT_THAT(
      rc.errors,
      ElementsAre(tr_library::blobs::index_key(kPrefix, guide) + ": the index holds text that is not in its file",
                  tr_library::blobs::index_key(kPrefix, notes) + ": index has a chunk of 2001 bytes, more than 2000"));

  // A file swapped in the service is neither cached nor written.
  service.put(kPrefix + "blobs/" + notes, "kept notez\n");
  // The swapped text is as long as the real one, so a size check would pass and only the hash
  // tells them apart.
  EXPECT_EQ(tr_test::message_of([&] { tr_library::blobs::read(lib, "docs", "notes.md", {}, {}); }),
            "downloaded file does not match its hash; not using it");
  EXPECT_FALSE(lib.has_blob(notes));
  const auto out = a.dir / "out";
  // pull writes to a folder of the caller's choice, so the hash has to be checked before the file
  // is created there.
  EXPECT_EQ(tr_test::message_of([&] { tr_library::blobs::pull(lib, "docs", out.string(), std::nullopt); }),
            "downloaded file does not match its hash; not using it");
  EXPECT_FALSE(std::filesystem::exists(out / "notes.md"));
}

TEST_F(Exchange, WhatTheServiceHoldsIsCountedOrPassedOverAndTheNewestVersionOfAGroupIsTaken) {
  a.add("docs", {{"guide.md", kGuide}});
  const std::string guide = tr_library::sha256_hex(kGuide);
  // Another device already put the guide and its index there.
  service.put(kPrefix + "blobs/" + guide, kGuide);
  // Not a real index, which push does not notice: it goes by the key being present. The bad
  // content first shows when b syncs.
  service.put(tr_library::blobs::index_key(kPrefix, guide), "already there");
  // Both objects exist already, so nothing but the version goes up and the byte count stays 0.
  const auto r = push(a);
  EXPECT_EQ(r.blobs_already_there, 1U);
  EXPECT_EQ(r.blobs_uploaded, 0U);
  EXPECT_EQ(r.indexes_uploaded, 0U);
  EXPECT_EQ(r.bytes_uploaded, 0U);

  // A key right after "collections/" with an empty group is passed over; of two versions listed at
  // the same time the greater key wins.
  service.put(kPrefix + "collections//stray.json", "not read", "2026-06-01T00:00:00.000Z");
  // Both versions are validly signed and newer than the pushed one, so the choice between them
  // rests on the listing alone.
  const Manifest later = signed_by(&a, [](Manifest& m) {
    m.created_at = "2998-01-01T00:00:00.000Z";
    m.title = "later";
  });
  const Manifest latest = signed_by(&a, [](Manifest& m) {
    m.created_at = "2999-01-01T00:00:00.000Z";
    m.title = "latest";
  });
  // Stored with the greater key first, so the order of arrival cannot be what decides.
  service.put(kPrefix + "collections/docs/z.json", tr_library::write_manifest(latest), "2026-06-01T00:00:00.000Z");
  service.put(kPrefix + "collections/docs/y.json", tr_library::write_manifest(later), "2026-06-01T00:00:00.000Z");
  // Forgets the requests made by push, so the count at the end covers the sync only.
  service.clear_seen();
  const auto s = sync(b);
  EXPECT_THAT(s.collections_updated, ElementsAre("docs"));
  EXPECT_EQ(b.library().store.manifest("docs")->title, "latest");
  // The index file the service had is not one B can read: its error names it.
  EXPECT_THAT(s.errors, ElementsAre(tr_library::blobs::index_key(kPrefix, guide) + ": invalid gzip header"));
  // The index was fetched but could not be decoded, so it does not count as downloaded.
  EXPECT_EQ(s.indexes_downloaded, 0U);
  // Two fetches also show that neither the stray key nor the losing version was read.
  EXPECT_EQ(service.seen("GET", "/store/object").size(), 2U);  // the version and the index file
}

TEST_F(Exchange, AManifestOfManyFilesGoesUpAndComesDownWhole) {
  std::map<std::string, std::string> files;
  // Each note has its own text, so the manifest holds 300 different hashes and none of the files
  // share a blob.
  for (int i = 0; i < 300; ++i) files[fmt::format("notes/n{:03}.md", i)] = fmt::format("note {}\n", i);
  a.add("many", files, lexical());
  EXPECT_THAT(push(a).collections, ElementsAre("many"));
  // The hashes alone take 300 x 64 = 19200 characters; with paths and the rest the manifest passes
  // 30000 bytes, large enough to show up a transfer that cuts bodies short.
  EXPECT_GT(service.objects().at(version_key("many")).bytes.size(), 30000U);
  EXPECT_THAT(sync(b).collections_updated, ElementsAre("many"));
  EXPECT_EQ(b.library().store.manifest("many")->files.size(), 300U);
}

// Two collections fail for different reasons in one push. One failure must not hide the other, and
// each is reported under its collection's name.
TEST_F(Exchange, ACollectionThatCannotGoUpStaysPendingWithItsReason) {
  a.add("docs", {{"guide.md", kGuide}});
  // Made before secrets were left out.
  const std::string leaked = "token: ghp_" + std::string(36, 'b') + "\n";
  {
    auto lib = a.library();
    // Blob and manifest are written straight to the store because add would have left this file
    // out.
    lib.cache_blob(tr_library::sha256_hex(leaked), leaked);
    Manifest old{.collection = "old",
                 .created_at = tr_library::now_millis(),
                 .model = "minilm-l6",
                 .files = {{"conf.yml", tr_library::sha256_hex(leaked), leaked.size(), false}}};
    lib.store.put_collection(old, std::nullopt, true, std::nullopt);
    // Deletes the cached file behind the store's back, so docs still lists a blob that can no
    // longer be sent.
    std::filesystem::remove(lib.blob_path(tr_library::sha256_hex(kGuide)));
  }
  const auto r = push(a);
  EXPECT_TRUE(r.collections.empty());
  EXPECT_THAT(r.queued, ElementsAre(fmt::format("docs: file {} is no longer cached; add the folder again",
                                                tr_library::sha256_hex(kGuide)),
                                    "old: conf.yml may hold a secret; not uploading it"));
  // Looks through everything the service received, so the token must not have left the device in
  // any request, not just not as a blob.
  EXPECT_EQ(service.received().find("ghp_"), std::string::npos);
  // Both stay pending, so a later push tries them again once the cause is gone.
  EXPECT_EQ(a.library().store.pending_collections().size(), 2U);
}

}  // namespace exchange_test
}  // namespace
