/*
 * Checks how a manifest is hashed, validated, ordered, signed and stored. The tests of validation,
 * order, signing and storage start from one valid sample and change a few fields of it. Two byte
 * forms are pinned character by character: the signed one, an array without field names, and the
 * stored one, an object that must read back to an equal manifest. Faults are thrown, and
 * message_of turns them into text to compare.
 */
#include "manifest.hpp"

#include <gtest/gtest.h>

#include "tr_test.hpp"

namespace {

using tr_library::FileEntry;
using tr_library::Manifest;
using tr_test::message_of;

// SHA-256 of the three bytes "abc", the standard's own example, so the hash function is held to an
// outside value.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Valid as it stands, with the optional team and signer unset; tests that need them set their own.
Manifest notes() {
  return Manifest{.version = 1,
                  .collection = "notes",
                  .title = "Notes",
                  .author = "alice",
                  .created_at = "2025-01-02T03:04:05.000Z",
                  .model = "minilm-l6",
                  .files = {FileEntry{.path = "a.md", .sha256 = kAbc, .size = 3, .indexed = true}}};
}

TEST(ManifestTest, HashesAndHashTexts) {
  EXPECT_EQ(tr_library::sha256_hex("abc"), kAbc);
  EXPECT_TRUE(tr_library::is_sha256(kAbc));
  // Position 3 holds '8', so 'F' leaves 64 hex digits and the letter's case is the sole fault. The
  // two checks after it try 63 and 65 digits.
  std::string upper = kAbc;
  upper[3] = 'F';
  EXPECT_FALSE(tr_library::is_sha256(upper));
  EXPECT_FALSE(tr_library::is_sha256(kAbc.substr(1)));
  EXPECT_FALSE(tr_library::is_sha256(kAbc + "0"));
}

TEST(ManifestTest, SafeRelativePaths) {
  // Leading dots are fine as long as the whole component isn't "." or "..".
  for (std::string_view ok : {"a/b.txt", "..a/b", "...", ".hidden/x", "é/ü.md"})
    EXPECT_TRUE(tr_library::safe_rel_path(ok)) << ok;
  // Empty components, backslashes and control characters are refused, and so is a component .git
  // in any letter case and at any depth, since some file systems ignore case.
  for (std::string_view bad : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", "a\\b", ".git/config",
                               "x/.GIT/hooks", "a/.Git", "a\tb", "a\x7f", "line\nbreak"})
    EXPECT_FALSE(tr_library::safe_rel_path(bad)) << bad;
  // The length is given because a plain literal would end at the NUL and test just "a".
  EXPECT_FALSE(tr_library::safe_rel_path(std::string("a\0b", 3)));
}

// A trailing slash on the root changes nothing, and the root itself has no relative path. A byte
// that isn't UTF-8 comes out as U+FFFD, so the result can still be written as JSON.
TEST(ManifestTest, RelPathBelowRootOnly) {
  EXPECT_EQ(tr_library::rel_path("/r/s", "/r/s/a/b.md"), "a/b.md");
  EXPECT_EQ(tr_library::rel_path("/r/s/", "/r/s/a"), "a");
  EXPECT_EQ(tr_library::rel_path("/r/s", "/r/other/a"), std::nullopt);
  EXPECT_EQ(tr_library::rel_path("/r/s", "/r/s"), std::nullopt);
  EXPECT_EQ(tr_library::rel_path("/r/s", "/r/s/\xff.md"), "\xef\xbf\xbd.md");
}

// Entries are checked in order, and within one entry the hash comes before the path: "../y" with
// the hash "nothex" is reported for its hash. A path given twice is a fault even when size and
// indexed differ.
TEST(ManifestTest, ValidateReportsTheFirstFault) {
  struct Case {
    std::string collection;
    std::vector<FileEntry> files;
    std::string error;
  };
  std::vector<Case> cases = {
      {"Notes", {}, "bad collection id"},
      {"", {}, "bad collection id"},
      {"notes", {{"x.md", "ABC", 1, false}, {"../y", kAbc, 1, false}}, "bad file hash for x.md"},
      {"notes", {{"../y", "nothex", 1, false}}, "bad file hash for ../y"},
      {"notes", {{"ok.md", kAbc, 1, false}, {"../y", kAbc, 1, false}}, "unsafe path ../y"},
      {"notes", {{".git/config", kAbc, 1, false}}, "unsafe path .git/config"},
      {"notes", {{"a.md", kAbc, 1, false}, {"a.md", kAbc, 2, true}}, "duplicate path a.md"},
      {"notes", {{"a.md", kAbc, 1, false}}, "(no error)"},
  };
  // The collection id is judged with an empty file list too, so a manifest without files isn't
  // exempt.
  for (const auto& c : cases) {
    Manifest m = notes();
    m.collection = c.collection;
    m.files = c.files;
    EXPECT_EQ(message_of([&] { m.validate(); }), c.error) << c.collection;
  }
}

// The signer decides between equal times, with an unset signer below a set one. Two equal
// manifests are not newer than each other, so neither would replace the other.
TEST(ManifestTest, NewerThanOrdersByTimeThenSigner) {
  Manifest a = notes(), b = notes();
  b.by = "dev";
  EXPECT_TRUE(b.newer_than(a));
  EXPECT_FALSE(a.newer_than(b));
  EXPECT_FALSE(a.newer_than(notes()));
  // Without its fraction the time is a prefix of "2025-01-02T03:04:05.000Z" and counts as the
  // older, as in a plain text comparison.
  a.created_at = "2025-01-02T03:04:05";
  b = notes();
  EXPECT_TRUE(b.newer_than(a));
  a.created_at = "2025-01-02T03:04:05.099Z";
  b.created_at = "2025-01-02T03:04:05.100Z";
  EXPECT_TRUE(b.newer_than(a));
  a = notes(), b = notes();
  a.by = "aa", b.by = "ab";
  EXPECT_TRUE(b.newer_than(a));
}

// A signature covers exactly these bytes, so any change in spacing, order or number format would
// break signatures already made.
TEST(ManifestTest, SignedBytes) {
  Manifest m = notes();
  std::string bytes = m.signed_bytes();
  EXPECT_EQ(bytes,
            "[\"emberglade-collection-v1\",\"notes\",\"Notes\",\"2025-01-02T03:04:05.000Z\",\"minilm-l6\",false,"
            "[{\"path\":\"a.md\",\"sha256\":\"" +
                kAbc + "\",\"size\":3,\"indexed\":true}],null,null]");
  EXPECT_EQ(bytes.size(), 217u);
  Manifest other = m;
  // Author, version and signature are outside the signed bytes and can change without a new
  // signature; a file's indexed flag is inside.
  other.author = "bob", other.version = 7, other.sig = "s";
  EXPECT_EQ(other.signed_bytes(), bytes);
  other.files[0].indexed = false;
  EXPECT_NE(other.signed_bytes(), bytes);
  // Two forms are accepted, the one written now first. The second starts with another tag, so
  // signatures over that form can still match.
  auto accepted = m.accepted_bytes();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0], bytes);
  EXPECT_TRUE(accepted[1].starts_with("[\"tallowreach-collection-v1\","));
}

// Unset optional fields are left out of the text rather than written as null.
TEST(ManifestTest, StoredFormRoundTrips) {
  Manifest m = notes();
  std::string text = tr_library::write_manifest(m);
  EXPECT_EQ(text,
            "{\"version\":1,\"collection\":\"notes\",\"title\":\"Notes\",\"author\":\"alice\",\"created_at\":"
            "\"2025-01-02T03:04:05.000Z\",\"model\":\"minilm-l6\",\"deleted\":false,\"files\":[{\"path\":\"a.md\","
            "\"sha256\":\"" +
                kAbc + "\",\"size\":3,\"indexed\":true}]}");
  EXPECT_EQ(tr_library::read_manifest(text), m);
  EXPECT_EQ(tr_library::write_manifest(tr_library::read_manifest(text)), text);
  // An empty team is not an unset one: it is written as "" and must come back as "".
  m.team = "", m.by = "dev";
  EXPECT_EQ(tr_library::read_manifest(tr_library::write_manifest(m)), m);
  EXPECT_NE(tr_library::write_manifest(m).find(",\"team\":\"\",\"by\":\"dev\"}"), std::string::npos);
  m.title = "q\"b\\n\nt\t\x01/\xc3\xa9";
  EXPECT_NE(tr_library::write_manifest(m).find(R"("title":"q\"b\\n\nt\t\u0001/)"
                                               "\xc3\xa9\""),
            std::string::npos);
}

TEST(ManifestTest, ReaderRules) {
  // Left without its closing brace, so that each case can add fields and end the object itself.
  const std::string head = R"({"version":1,"collection":"c","title":"t","author":"a","created_at":"x","model":"m")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown fields are skipped and null means unset for team, but null for deleted is an error
  // although leaving it out is not. Sizes reach 2^64-1; a version of 2^32 is one too large, and
  // 1.0 is no integer.
  std::vector<Case> cases = {
      {head + R"(,"files":[]})", ""},
      {head + R"(,"files":[],"team":null})", ""},
      {head + R"(,"files":[],"note":{"a":[1,2]}})", ""},
      {head + "}", "missing field `files`"},
      {R"({"version":1,"collection":"c","created_at":"x","model":"m","files":[]})", "missing field `title`"},
      {head + R"(,"deleted":null,"files":[]})", "invalid type"},
      {head + R"(,"title":"again","files":[]})", "duplicate field `title`"},
      {head + R"(,"files":[]}x)", "trailing characters"},
      {head + R"(,"files":[]})" + "\n", ""},
      {head + R"(,"files":[{"path":"a","sha256":"h","size":-1,"indexed":true}]})", "invalid value"},
      {head + R"(,"files":[{"path":"a","sha256":"h","size":18446744073709551615,"indexed":true}]})", ""},
      {head + R"(,"files":[{"path":"a","sha256":"h","size":1}]})", "missing field `indexed`"},
      {R"({"version":4294967296,"collection":"c","title":"t","author":"a","created_at":"x","model":"m","files":[]})",
       "invalid value"},
      {R"({"version":1.0,"collection":"c","title":"t","author":"a","created_at":"x","model":"m","files":[]})",
       "invalid type"},
      {"[1]", "invalid length 1"},
  };
  // Errors are matched as parts of the message, since it may carry more, such as a position.
  for (const auto& c : cases) {
    std::string got = message_of([&] { tr_library::read_manifest(c.text); });
    if (c.error.empty())
      EXPECT_EQ(got, "(no error)") << c.text;
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " gave " << got;
  }
  Manifest m = tr_library::read_manifest(head + R"(,"files":[],"team":null})");
  EXPECT_FALSE(m.deleted);
  EXPECT_FALSE(m.team);
  EXPECT_EQ(tr_library::write_manifest(m).find("team"), std::string::npos);
}

}  // namespace
