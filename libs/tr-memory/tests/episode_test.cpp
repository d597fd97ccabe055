#include "tr_memory/ledger/episode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Reason;
using tr_memory::Space;
using tr_memory::procedure::Procedure;

Episode sample() {
  Episode e;
  e.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.author = "dev";
  e.created_at = "2025-03-01T09:30:00Z";
  e.space = Space::team;
  e.text = "Use pnpm";
  e.kind = Kind::failed;
  e.project = "web";
  e.why = "npm broke the lockfile";
  e.instead = "run pnpm install";
  e.team = "blue";
  e.by = "device-1";
  return e;
}

// Text of the given shape: '9' any decimal digit, 'x' a lower-case hex digit, others literal.
bool shaped(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    if (shape[i] == '9' ? !digit : shape[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f')) : c != shape[i]) return false;
  }
  return true;
}

using tr_test::message_of;

TEST(Learning, MakeTrimsTheTextButNotTheAuthor) {
  Episode e = Episode::make("  dev ", Space::private_, Kind::worked, std::nullopt, "  Use pnpm here \n");
  EXPECT_EQ(e.text, "Use pnpm here");
  EXPECT_EQ(e.author, "  dev ");
  EXPECT_TRUE(shaped(e.uuid, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << e.uuid;
  EXPECT_NE(std::string_view("89ab").find(e.uuid[19]), std::string_view::npos) << e.uuid;
  EXPECT_TRUE(shaped(e.created_at, "9999-99-99T99:99:99Z")) << e.created_at;
  EXPECT_NE(e.uuid, Episode::make("dev", Space::private_, Kind::note, std::nullopt, "x").uuid);
  EXPECT_FALSE(e.why || e.instead || e.team || e.by || e.sig || e.agent || e.procedure);
  EXPECT_NO_THROW(e.validate());
}

TEST(Learning, FullText) {
  struct Case {
    const char* text;
    std::optional<std::string> why, instead;
    const char* full;
  };
  const Case cases[] = {
      {"Use pnpm", "npm broke the lockfile", "run pnpm install",
       "Use pnpm. Why it failed: npm broke the lockfile. Instead: run pnpm install"},
      {"It broke!", "cache was stale.", "clear it", "It broke! Why it failed: cache was stale. Instead: clear it"},
      {"Use pnpm", std::nullopt, "run pnpm install", "Use pnpm. Instead: run pnpm install"},
      {"Use pnpm", std::nullopt, std::nullopt, "Use pnpm"},
      {"", "x", std::nullopt, ". Why it failed: x"},
      {"Done?", std::nullopt, "go", "Done? Instead: go"},
  };
  for (const auto& c : cases) {
    Episode e = sample();
    e.text = c.text;
    e.why = c.why;
    e.instead = c.instead;
    EXPECT_EQ(e.full_text(), c.full) << c.text;
  }
}

TEST(Learning, GraphBody) {
  Episode e = sample();
  e.why.reset();
  e.instead.reset();
  e.project.reset();
  EXPECT_EQ(e.graph_body(), "[failed] dev noted: Use pnpm");
  e.project = "web";
  EXPECT_EQ(e.graph_body(), "[failed] In project web, dev noted: Use pnpm");
}

TEST(Learning, SignedBytesLayout) {
  Episode e = sample();
  e.text = "line one\nback\\slash\ttab\r";
  EXPECT_EQ(e.signed_bytes(),
            "emberglade-episode-v1\n0f8fad5b-d9cb-469f-a165-70867728950e\nblue\ndevice-1\n2025-03-01T09:30:00Z\n"
            "failed\nweb\nline one\\nback\\\\slash\ttab\r\nnpm broke the lockfile\nrun pnpm install");
  auto [emberglade, tallowreach] = e.accepted_bytes();
  EXPECT_EQ(emberglade, e.signed_bytes());
  EXPECT_EQ(tallowreach.substr(0, tallowreach.find('\n')), "tallowreach-episode-v1");
  EXPECT_EQ(emberglade.substr(emberglade.find('\n')), tallowreach.substr(tallowreach.find('\n')));
}

TEST(Learning, SignedBytesTellEscapesApartAndIgnoreAbsence) {
  Episode a = sample(), b = sample();
  a.text = "a\nb";
  b.text = "a\\nb";
  EXPECT_NE(a.signed_bytes(), b.signed_bytes());
  Episode absent = sample(), empty = sample();
  absent.team.reset();
  empty.team = "";
  EXPECT_EQ(absent.signed_bytes(), empty.signed_bytes());
}

// A signature over the signed bytes verifies until a covered field changes;
// fields outside the bytes can change freely.
TEST(Learning, Ed25519SignatureCoversExactlyTheSignedFields) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const Episode signed_one = sample();
  unsigned char sig[crypto_sign_BYTES];
  std::string bytes = signed_one.signed_bytes();
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
  auto verifies = [&](const std::string& msg) {
    return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), pk) == 0;
  };
  auto verifies_accepted = [&](const Episode& e) {
    auto [first, second] = e.accepted_bytes();
    return verifies(first) || verifies(second);
  };
  EXPECT_TRUE(verifies(signed_one.signed_bytes()));
  EXPECT_TRUE(verifies_accepted(signed_one));

  const std::vector<std::pair<const char*, std::function<void(Episode&)>>> covered = {
      {"uuid", [](Episode& e) { e.uuid = "1f8fad5b-d9cb-469f-a165-70867728950e"; }},
      {"team", [](Episode& e) { e.team = "red"; }},
      {"by", [](Episode& e) { e.by = "device-2"; }},
      {"created_at", [](Episode& e) { e.created_at = "2025-03-01T09:30:01Z"; }},
      {"kind", [](Episode& e) { e.kind = Kind::worked; }},
      {"project", [](Episode& e) { e.project.reset(); }},
      {"text", [](Episode& e) { e.text += "."; }},
      {"why", [](Episode& e) { e.why = "other"; }},
      {"instead", [](Episode& e) { e.instead.reset(); }},
  };
  for (const auto& [name, change] : covered) {
    Episode e = signed_one;
    change(e);
    EXPECT_FALSE(verifies_accepted(e)) << name;
  }
  const std::vector<std::pair<const char*, std::function<void(Episode&)>>> uncovered = {
      {"author", [](Episode& e) { e.author = "someone else"; }},
      {"space", [](Episode& e) { e.space = Space::private_; }},
      {"sig", [](Episode& e) { e.sig = "AAAA"; }},
      {"agent", [](Episode& e) { e.agent = "codex"; }},
      {"procedure",
       [](Episode& e) {
         e.procedure = Procedure{"r", "f", "e", {"s"}, std::nullopt};
       }},
  };
  for (const auto& [name, change] : uncovered) {
    Episode e = signed_one;
    change(e);
    EXPECT_TRUE(verifies(e.signed_bytes())) << name;
  }

  // A signature made over the newer domain is accepted too, through the second form.
  std::string newer = signed_one.accepted_bytes().second;
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(newer.data()), newer.size(), sk);
  EXPECT_FALSE(verifies(signed_one.signed_bytes()));
  EXPECT_TRUE(verifies_accepted(signed_one));
}

TEST(LearningKind, ParseIsLenientForPeople) {
  const std::pair<const char*, Kind> cases[] = {
      {"  FAILURE ", Kind::failed}, {"Success", Kind::worked},      {"env", Kind::environment},
      {"decision", Kind::decision}, {"Procedure", Kind::procedure}, {"notes", Kind::note},
      {"Note", Kind::note},         {"procedures", Kind::note},     {"", Kind::note},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(Kind::parse(text), kind) << text;
}

TEST(LearningSpace, ParseIsExact) {
  EXPECT_EQ(Space::parse(" team "), Space::team);
  EXPECT_EQ(Space::parse("private"), Space::private_);
  EXPECT_EQ(message_of([] { Space::parse(" Team "); }), "unknown memory space `Team` (use private or team)");
}

TEST(LearningReason, TrimsAndDropsBlanks) {
  Reason r = Reason::make("   ", " use make ");
  EXPECT_FALSE(r.why);
  EXPECT_EQ(r.instead, "use make");
  Episode e = sample();
  e = std::move(e).with_reason(Reason::make(std::nullopt, "x"));
  EXPECT_FALSE(e.why);
  EXPECT_EQ(e.instead, "x");
  EXPECT_EQ(e.text, "Use pnpm");
}

TEST(Learning, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    std::function<void(Episode&)> change;
    const char* message;
  };
  const Case cases[] = {
      {[](Episode& e) {
         e.uuid = "nope";
         e.text = "";
       },
       "episode uuid is not a UUID: nope"},
      {[](Episode& e) { e.author = "  "; }, "episode 0f8fad5b-d9cb-469f-a165-70867728950e has no author"},
      {[](Episode& e) { e.created_at = "yesterday"; },
       "episode 0f8fad5b-d9cb-469f-a165-70867728950e has a bad timestamp"},
      {[](Episode& e) { e.text = " \n"; }, "episode 0f8fad5b-d9cb-469f-a165-70867728950e is empty"},
  };
  for (const auto& c : cases) {
    Episode e = sample();
    c.change(e);
    EXPECT_EQ(message_of([&] { e.validate(); }), c.message);
  }
  Episode ok = sample();
  for (const char* uuid : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    ok.uuid = uuid;
    EXPECT_NO_THROW(ok.validate()) << uuid;
  }
  ok.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* at : {"2025-03-01T09:30:00+02:00", "2025-03-01t09:30:00.123z", "2025-03-01 09:30:00Z"}) {
    ok.created_at = at;
    EXPECT_NO_THROW(ok.validate()) << at;
  }
}

TEST(ProjectName, FindsTheRepositoryFolder) {
  tr_test::TempDir dir;
  auto repo = dir / "webapp";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(repo / "src" / "deep");
  EXPECT_EQ(tr_memory::project_name(repo / "src" / "deep"), "webapp");
  EXPECT_EQ(tr_memory::project_name(repo), "webapp");
  auto worktree = dir / "wt";
  std::filesystem::create_directories(worktree / "pkg");
  tr_test::write_file(worktree / ".git", "gitdir: /elsewhere\n");
  EXPECT_EQ(tr_memory::project_name(worktree / "pkg"), "wt");
  auto plain = dir / "notes" / "inner";
  std::filesystem::create_directories(plain);
  EXPECT_EQ(tr_memory::project_name(plain), "inner");
  EXPECT_EQ(tr_memory::project_name("/"), "home");
  EXPECT_EQ(tr_memory::project_name(plain / ".."), "home");
}

TEST(ProcedureText, Text) {
  struct Case {
    Procedure p;
    const char* text;
  };
  const Case cases[] = {
      {{"", "npm test", "exit 1", {"pnpm install", "pnpm test"}, "pnpm test"},
       "In this project `npm test` fails (exit 1); run `pnpm install` then `pnpm test` instead. It passes when it "
       "works."},
      {{"", "npm test", "", {"pnpm install", "pnpm test"}, std::nullopt},
       "In this project `npm test` fails; run `pnpm install` then `pnpm test` instead."},
      {{"", "npm test", "exit 1", {"pnpm test"}, "pnpm lint"},
       "In this project `npm test` fails (exit 1); run `pnpm test` instead. Verify with `pnpm lint`."},
      {{"req", "", "ignored", {"make check"}, "whatever"},
       "In this project, run `make check` (it passed; the settings in front of it are needed)."},
      {{"", "npm test", "", {}, "npm test"}, "In this project `npm test` fails; run  instead. Verify with `npm test`."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.text(), c.text);
}

// ---- JSON forms ----

TEST(LearningJson, FreshNoteHasSixKeysInOrder) {
  Episode e = Episode::make("dev", Space::private_, Kind::note, std::nullopt, "a \"quoted\"\nline");
  EXPECT_EQ(e.to_json(), "{\"uuid\":\"" + e.uuid + "\",\"author\":\"dev\",\"created_at\":\"" + e.created_at +
                             "\",\"space\":\"private\",\"text\":\"a \\\"quoted\\\"\\nline\",\"kind\":\"note\"}");
}

TEST(LearningJson, FullRecordRoundTrips) {
  Episode e = sample();
  e.sig = "sig";
  e.agent = "codex";
  e.kind = Kind::procedure;
  e.procedure = Procedure{"fix tests", "npm test", "", {}, std::nullopt};
  std::string text = e.to_json();
  EXPECT_EQ(text,
            "{\"uuid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"author\":\"dev\",\"created_at\":\"2025-03-01T09:30:"
            "00Z\",\"space\":\"team\",\"text\":\"Use pnpm\",\"kind\":\"procedure\",\"project\":\"web\",\"why\":\"npm "
            "broke the lockfile\",\"instead\":\"run pnpm install\",\"team\":\"blue\",\"by\":\"device-1\",\"sig\":"
            "\"sig\",\"agent\":\"codex\",\"procedure\":{\"request\":\"fix tests\",\"failed\":\"npm test\",\"error\":"
            "\"\",\"steps\":[]}}");
  EXPECT_EQ(Episode::from_json(text), e);
  EXPECT_EQ(Episode::from_value(e.to_value()), e);
  // The value tree holds the same content with its keys sorted.
  EXPECT_EQ(e.to_value().begin().key(), "agent");
  EXPECT_EQ(e.to_value()["procedure"]["steps"], nlohmann::json::array());
}

TEST(LearningJson, ReadingRules) {
  const std::string base = R"("uuid":"u","author":"a","created_at":"not a time","space":"private","text":"t")";
  Episode e = Episode::from_json("{" + base + "}");
  EXPECT_EQ(e.kind, Kind::note);
  EXPECT_EQ(e.created_at, "not a time");
  EXPECT_EQ(e.to_json(), "{" + base + R"(,"kind":"note"})");

  e = Episode::from_json("{" + base + R"(,"why":null,"score":[1,{"x":2}],"kind":{"decision":null}})");
  EXPECT_FALSE(e.why);
  EXPECT_EQ(e.kind, Kind::decision);
  EXPECT_EQ(e.to_json().find("why"), std::string::npos);
  EXPECT_EQ(e.to_json().find("score"), std::string::npos);

  e = Episode::from_json(R"(["u","a","c","team","t"])");
  EXPECT_EQ(e.space, Space::team);
  EXPECT_EQ(e.kind, Kind::note);

  e = Episode::from_json("{" + base + R"(,"procedure":{"request":"r","failed":"f","error":"e","steps":["a"]}})");
  ASSERT_TRUE(e.procedure);
  EXPECT_FALSE(e.procedure->verify);

  auto error = [](const std::string& text) {
    try {
      Episode::from_json(text);
    } catch (const tr_core::Error& err) {
      return err.message();
    }
    return std::string("(read)");
  };
  using testing::StartsWith;
  EXPECT_THAT(error(R"({"author":"a","created_at":"c","space":"private"})"), StartsWith("missing field `uuid`"));
  EXPECT_THAT(error(R"({"uuid":"u","author":"a","created_at":"c","text":"t"})"), StartsWith("missing field `space`"));
  EXPECT_THAT(error("{" + base + R"(,"kind":null})"), StartsWith("expected value"));
  EXPECT_THAT(error(R"({"uuid":"u","author":"a","created_at":"c","space":null,"text":"t"})"),
              StartsWith("expected value"));
  EXPECT_THAT(error(R"({"uuid":"u","author":"a","created_at":"c","space":1,"text":"t"})"),
              StartsWith("expected value"));
  EXPECT_THAT(error(R"({"uuid":"u","author":"a","created_at":"c","space":"Team","text":"t"})"),
              StartsWith("unknown variant `Team`, expected `private` or `team`"));
  EXPECT_THAT(error("{" + base + R"(,"kind":"work"})"),
              StartsWith("unknown variant `work`, expected one of `worked`, `failed`, `decision`, `environment`, "
                         "`note`, `procedure`"));
  EXPECT_THAT(error("{" + base + R"(,"kind":"success"})"), StartsWith("unknown variant `success`"));
  EXPECT_THAT(error("{" + base + R"(,"why":null,"why":"x"})"), StartsWith("duplicate field `why`"));
  EXPECT_THAT(error("{" + base + R"(,"procedure":{"request":"r","failed":"f","error":"e","steps":null}})"),
              StartsWith("invalid type: unit value"));
  EXPECT_THAT(error("{" + base + R"(,"procedure":{"request":"r","failed":"f","error":"e"}})"),
              StartsWith("missing field `steps`"));
  EXPECT_THAT(error(R"(["u","a","c","team"])"),
              StartsWith("invalid length 4, expected struct Episode with 14 elements"));
  EXPECT_THAT(error("\"text\""), StartsWith("invalid type: string \"text\", expected struct Episode"));
  EXPECT_THAT(error("{" + base + "} x"), StartsWith("trailing characters"));
}

}  // namespace
