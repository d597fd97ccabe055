// Collections and index files exchanged between team stores in separate homes, every message
// passed as JSON text, and files fetched from a teammate by hash.
#include "tr_library/team_library.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include "blobs.hpp"
#include "build.hpp"
#include "fixture.hpp"
#include "library.hpp"
#include "manifest.hpp"
#include "tr_team/lib/teams.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tr_core::json;
using tr_library::Library;
using tr_library::Manifest;
using tr_library_test::lexical;
using tr_library_test::put;
using Home = tr_library_test::TeamHome;
using tr_library_test::join;
using tr_library_test::sync;
using tr_team::Request;
using tr_team::Teams;
using tr_test::message_of;

std::string base64_decoded(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// The teammate file fetcher as the transport gives it: a blob request to `responder`, whose
// reply may be altered on its way.
struct Fetching {
  static inline const Home* asker = nullptr;
  static inline const Home* responder = nullptr;
  static inline std::string team;
  static inline std::function<std::string(const std::string&)> tamper = [](const std::string& b) { return b; };
  static void install() {
    tr_library::set_fetcher([](std::string_view sha256) {
      Request q = Request::empty(team);
      q.kind = tr_team::Kind::blob;
      q.blob = std::string(sha256);
      const auto reply = tr_team::Reply::parse(responder->teams.answer_json(asker->id(), q.json()));
      if (!reply.ok) throw tr_core::Error(reply.error.value_or("the member refused"));
      return tamper(base64_decoded(reply.blob.value_or("")));
    });
  }
};

const std::string kGuide = "# Guide\nDeploy with the blue button.\nRoll back with the red one.\n";

struct ThreeHomes : testing::Test {
  Home a, b, c;
  std::string team;
  void SetUp() override {
    team = a.teams.create("Web", "Ann").id;
    join(b, a, team, "Bob");
    join(c, a, team, "Cy");
    a.add("docs", {{"guide.md", kGuide}, {"logo.bin", std::string("\x01\x02\0\x03", 4)}});
  }
  tr_team::log::State state_of(const Home& h) const { return h.teams.load(team).log.state(); }
};

TEST_F(ThreeHomes, ACollectionTravelsWithItsIndexAndItsFilesAreFetchedAndVerified) {
  const auto ab = sync(b, a, team);
  EXPECT_EQ(ab.collections, 1U);
  EXPECT_EQ(ab.library_error, std::nullopt);

  // A claimed its collection for the team; B holds the signed manifest and the index.
  const auto mine = a.library().store.manifest("docs");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->team, team);
  EXPECT_EQ(mine->by, a.id());
  EXPECT_EQ(mine->author, "Ann");
  const auto got = b.library().store.manifest("docs");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sig, mine->sig);
  EXPECT_EQ(got->files, mine->files);
  const auto guide = std::find_if(got->files.begin(), got->files.end(), [](auto& f) { return f.path == "guide.md"; });
  ASSERT_NE(guide, got->files.end());
  ASSERT_TRUE(guide->indexed);
  const auto theirs = a.library().store.chunks_of(guide->sha256);
  const auto ours = b.library().store.chunks_of(guide->sha256);
  ASSERT_EQ(ours.size(), theirs.size());
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours[0].chunk, theirs[0].chunk);
  float dot = 0;
  for (std::size_t i = 0; i < ours[0].embedding.size(); ++i) dot += ours[0].embedding[i] * theirs[0].embedding[i];
  EXPECT_GT(dot, 0.99F);

  // The file itself comes from A on first read and is cached after its hash checked.
  EXPECT_FALSE(b.library().cached_blob(guide->sha256));
  Fetching::install();
  Fetching::asker = &b;
  Fetching::responder = &a;
  Fetching::team = team;
  EXPECT_EQ(tr_library::blobs::blob(b.library(), guide->sha256), kGuide);
  EXPECT_EQ(b.library().cached_blob(guide->sha256), kGuide);

  // C hears of the collection from B alone: A's signature still holds, the author is the name
  // in C's own log.
  const auto cb = sync(c, b, team);
  EXPECT_EQ(cb.collections, 1U);
  const auto at_c = c.library().store.manifest("docs");
  ASSERT_TRUE(at_c);
  EXPECT_EQ(at_c->by, a.id());
  EXPECT_EQ(at_c->author, "Ann");

  // Nothing newer: the next exchange stores nothing, either way.
  const auto again = sync(c, b, team);
  EXPECT_EQ(again.collections, 0U);
  EXPECT_EQ(again.collections_sent, 0U);
  // A newer version made at A travels; B's own collection travels to A in B's Final, and B's report counts it.
  a.add("docs", {{"guide.md", kGuide + "Call Ann first.\n"}});
  b.add("notes", {{"n.md", "Bob's notes\n"}});
  const auto both = sync(b, a, team);
  EXPECT_EQ(both.collections, 1U);
  EXPECT_EQ(both.collections_sent, 1U);
  EXPECT_EQ(b.library().store.manifest("docs")->files.size(), 1U);
  const auto notes = a.library().store.manifest("notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->by, b.id());
  EXPECT_EQ(notes->author, "Bob");
}

TEST_F(ThreeHomes, AFailedLibraryStepIsReportedWithoutFailingTheSync) {
  // A's store holds no team library in this process; B's learns of A's rename all the same.
  a.teams.set_library(nullptr);
  a.teams.rename(team, "Web team");
  const auto report = sync(b, a, team);
  EXPECT_EQ(report.library_error, "this device holds no team library");
  EXPECT_EQ(report.collections, 0U);
  EXPECT_EQ(state_of(b).name, "Web team");
  EXPECT_FALSE(b.library().store.any_manifest("docs"));
}

TEST_F(ThreeHomes, ALocalCollectionJoinsOnlyTheTeamItsDeviceSharesWith) {
  // In two teams B has no default team: its collection of no team stays its own.
  b.teams.create("Other", "Bob");
  b.add("drafts", {{"d.md", "draft\n"}});
  EXPECT_EQ(sync(b, a, team).collections, 1U);
  EXPECT_FALSE(a.library().store.any_manifest("drafts"));
  const auto kept = b.library().store.manifest("drafts");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->team, std::nullopt);
  EXPECT_EQ(kept->sig, std::nullopt);
}

TEST_F(ThreeHomes, ACollectionOfNoTeamSignedByAnotherDeviceIsNotClaimed) {
  // Taken in from the service while B was in no team: signed by its maker, in no team.
  Home maker;
  Manifest theirs{
      .collection = "theirs", .author = "Zed", .created_at = tr_library::now_millis(), .model = "minilm-l6"};
  theirs.by = maker.id();
  theirs.sig = maker.teams.sign(theirs.signed_bytes());
  b.library().store.put_collection(theirs, std::nullopt, false, std::nullopt);
  sync(b, a, team);
  EXPECT_FALSE(a.library().store.any_manifest("theirs"));
  EXPECT_EQ(b.library().store.manifest("theirs"), theirs);
}

TEST_F(ThreeHomes, ARemovedMemberGetsNoCollectionMadeAfterItsRemoval) {
  sync(c, a, team);
  ASSERT_TRUE(c.library().store.manifest("docs"));
  a.teams.remove(team, c.id());
  a.add("plans", {{"p.md", "the plan\n"}});
  sync(b, a, team);
  ASSERT_TRUE(b.library().store.manifest("plans"));

  EXPECT_EQ(message_of([&] { sync(c, a, team); }), "you are not a member of this team");
  EXPECT_EQ(message_of([&] { sync(c, b, team); }), "you are not a member of this team");
  Request lib = Request::empty(team);
  lib.kind = tr_team::Kind::library;
  EXPECT_EQ(tr_team::Reply::parse(a.teams.answer_json(c.id(), lib.json())).error, "you are not a member of this team");
  // A member that dials the removed device hands it nothing either.
  EXPECT_EQ(message_of([&] { sync(b, c, team); }), "this device is no longer in the team");
  EXPECT_FALSE(c.library().store.any_manifest("plans"));
}

std::string base64_encoded(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

TEST_F(ThreeHomes, ReceivedManifestsThatDoNotHoldAreNotStored) {
  const auto stranger = tr_net::SecretKey::generate();
  const std::string stranger_id = tr_team::log::member_id(stranger);
  const auto library = tr_library::team_library();
  const Manifest sound{.collection = "shared",
                       .title = "Shared",
                       .author = "anyone",
                       .created_at = "2030-01-01T00:00:00.000Z",
                       .model = "minilm-l6",
                       .files = {{.path = "a.md", .sha256 = tr_library::sha256_hex("a"), .size = 1, .indexed = true}},
                       .team = team,
                       .by = a.id()};
  struct Case {
    std::string name;
    std::function<void(Manifest&)> before_signing;
    std::function<void(Manifest&)> after_signing;
    bool by_stranger = false;
  };
  const auto none = [](Manifest&) {};
  const std::vector<Case> cases = {
      {"unsigned", none, [](Manifest& m) { m.sig.reset(); }},
      {"no signer", none, [](Manifest& m) { m.by.reset(); }},
      {"altered after signing", none, [](Manifest& m) { m.title = "Other"; }},
      {"another team", [](Manifest& m) { m.team = "7d1f3c9e-2b4a-4c6d-8e0f-1a2b3c4d5e6f"; }, none},
      {"signed by a device never in the team", none, none, true},
      {"an unsafe path", [](Manifest& m) { m.files[0].path = "../etc/passwd"; }, none},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Manifest m = sound;
    k.before_signing(m);
    if (k.by_stranger) m.by = stranger_id;
    m.sig = k.by_stranger ? tr_team::log::sign_text(stranger, m.signed_bytes()) : a.teams.sign(m.signed_bytes());
    k.after_signing(m);
    tr_team::LibraryOffer offer;
    offer.collections.push_back(json::parse(tr_library::write_manifest(m)));
    EXPECT_EQ(library->apply(b.teams, team, state_of(b), offer), 0U);
    EXPECT_FALSE(b.library().store.any_manifest("shared"));
  }

  // A sound one is stored once, under the signer's name in B's log; a well-formed index file
  // for a blob that no manifest of this call lists is not taken in.
  Manifest m = sound;
  m.sig = a.teams.sign(m.signed_bytes());
  const auto docs = a.library().store.manifest("docs");
  ASSERT_TRUE(docs);
  const auto chunks = a.library().store.chunks_of(docs->files[0].sha256);
  ASSERT_FALSE(chunks.empty());
  tr_team::LibraryOffer good;
  good.collections.push_back(json::parse(tr_library::write_manifest(m)));
  good.indexes = {{docs->files[0].sha256, base64_encoded(tr_library::blobs::encode_index(chunks))}};
  EXPECT_EQ(library->apply(b.teams, team, state_of(b), good), 1U);
  EXPECT_EQ(b.library().store.manifest("shared")->author, "Ann");
  EXPECT_EQ(b.library().store.index_state(docs->files[0].sha256), std::nullopt);
  EXPECT_EQ(library->apply(b.teams, team, state_of(b), good), 0U);
}

TEST_F(ThreeHomes, AForgedOrCutFileFromATeammateIsRefusedAndNotCached) {
  sync(b, a, team);
  const auto m = b.library().store.manifest("docs");
  ASSERT_TRUE(m);
  const auto& file = m->files[0];
  Fetching::install();
  Fetching::asker = &b;
  Fetching::responder = &a;
  Fetching::team = team;
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> cases = {
      {"forged",
       [](const std::string& s) {
         std::string out = s;
         out[0] = static_cast<char>(out[0] ^ 1);
         return out;
       }},
      {"cut short", [](const std::string& s) { return s.substr(0, s.size() - 1); }},
      {"too long", [](const std::string& s) { return s + "x"; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Fetching::tamper = change;
    EXPECT_EQ(message_of([&] { tr_library::blobs::blob(b.library(), file.sha256, file.size); }),
              "the file a teammate sent does not match its hash; not using it");
    EXPECT_FALSE(b.library().cached_blob(file.sha256));
  }
  Fetching::tamper = [](const std::string& s) { return s; };
}

TEST_F(ThreeHomes, BlobRequestsAreAnsweredOnlyForFilesOfThisTeamsLibraryThatVerify) {
  sync(b, a, team);
  const auto m = a.library().store.manifest("docs");
  ASSERT_TRUE(m);
  a.add("private", {{"secret.md", "not shared\n"}});
  const auto priv = a.library().store.manifest("private");
  ASSERT_TRUE(priv);
  // The private collection joined the team too (the team is A's only one); take it back out.
  auto lib = a.library();
  Manifest own = *priv;
  own.team = "0d6c2b1e-5a4f-4e3d-9c2b-1a0f9e8d7c6b";
  lib.store.put_collection(own, std::nullopt, false, std::nullopt);
  const auto guide = m->files[0].sha256;

  // A copy in the cache that no longer matches its hash is not sent.
  const auto logo = m->files[1].sha256;
  tr_test::write_file(a.library().blob_path(logo), "changed on disk");

  struct Case {
    std::optional<std::string> blob;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "which file?"},
      {"ABC", "bad hash"},
      {std::string(64, 'A'), "bad hash"},
      {tr_library::sha256_hex("nowhere"), "no such file in this team's library"},
      {own.files[0].sha256, "no such file in this team's library"},
      {logo, "this device doesn't have that file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    Request q = Request::empty(team);
    q.kind = tr_team::Kind::blob;
    q.blob = k.blob;
    EXPECT_EQ(tr_team::Reply::parse(a.teams.answer_json(b.id(), q.json())).error, k.error);
  }
  Request q = Request::empty(team);
  q.kind = tr_team::Kind::blob;
  q.blob = guide;
  const auto reply = tr_team::Reply::parse(a.teams.answer_json(b.id(), q.json()));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(base64_decoded(reply.blob.value_or("")), kGuide);
}

TEST_F(ThreeHomes, LexicalChunksTravelAsTheirWordsAndFilesThatMayHoldASecretStayOnTheirDevice) {
  a.add("words", {{"w.md", "lexical words only\n"}}, lexical());
  // A collection made before secrets were left out: its file's bytes and chunks are here.
  const std::string leaked = "token: ghp_" + std::string(36, 'b') + "\n";
  const std::string leaked_hash = tr_library::sha256_hex(leaked);
  {
    auto lib = a.library();
    lib.cache_blob(leaked_hash, leaked);
    lib.store.put_chunks(leaked_hash, {{tr_library::chunk::Chunk{0, 1, 1, leaked}, std::vector<float>(384, 0.05F)}},
                         "minilm:0011");
    Manifest old{.collection = "old",
                 .created_at = tr_library::now_millis(),
                 .model = "minilm-l6",
                 .files = {{"conf.yml", leaked_hash, leaked.size(), true}}};
    lib.store.put_collection(old, std::nullopt, false, std::nullopt);
  }
  const auto words = a.library().store.manifest("words");
  ASSERT_TRUE(words);
  EXPECT_FALSE(a.library().store.chunks_of(words->files[0].sha256).empty());

  EXPECT_EQ(sync(b, a, team).collections, 3U);
  // B embeds the words as A's lexical embedder did, without the file.
  const auto ours = b.library().store.chunks_of(words->files[0].sha256);
  const auto theirs = a.library().store.chunks_of(words->files[0].sha256);
  ASSERT_EQ(ours.size(), 1U);
  EXPECT_EQ(ours[0].chunk, theirs[0].chunk);
  EXPECT_EQ(ours[0].embedding, theirs[0].embedding);
  EXPECT_EQ(b.library().store.embedder_of(words->files[0].sha256), lexical().id());
  EXPECT_FALSE(b.library().has_blob(words->files[0].sha256));
  EXPECT_TRUE(b.library().store.chunks_of(leaked_hash).empty());
  Request q = Request::empty(team);
  q.kind = tr_team::Kind::blob;
  q.blob = leaked_hash;
  EXPECT_EQ(tr_team::Reply::parse(a.teams.answer_json(b.id(), q.json())).error,
            "that file may hold a secret; it stays on this device");
}

}  // namespace
