// What team backups are made of, against the vectors of an independent implementation.
#include "tr_team/backup/services.hpp"

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "tr_test.hpp"

namespace {

namespace backup = tr_team::backup;
namespace fs = std::filesystem;

// Checks the backup code from the bottom up: the hash and the sealed file against fixed expected
// values, encryption by a round trip, then recovery keys, folder names, key choice and the search
// for a backup on disk. The team id, key id and key text below are shared by most of the tests,
// and the expected sealed bytes depend on them, so changing one means making that vector again.
// The tests keep no state between them; the one that needs files builds them in its own temporary
// folder.
constexpr const char* kBackupTeam = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427";
constexpr const char* kKeyId = "5d7e3a40-8c1b-4f2a-9e6d-7b0c1a2f3e4d";
constexpr const char* kKeyText = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI";

TEST(TeamBackupVectors, TheDigestIsSipHash13OverTheTextAndFF) {
  EXPECT_EQ(backup::digest(""), "30406ea523c53def");
  // A digest is written as 16 lower-case hex digits, which is the whole 64-bit hash.
  EXPECT_EQ(backup::digest("a"), "719b50b9a4f0e9f3");
  EXPECT_EQ(backup::digest("11111111-1111-4111-8111-111111111111,22222222-2222-4222-8222-222222222222,"
                           "33333333-3333-4333-8333-333333333333"),
            "2b35dd1efffed2f5");
}

// backup::siphash takes its round counts as arguments, so libsodium's SipHash-2-4 can check the
// block and tail handling that other round counts also use.
TEST(TeamBackupVectors, TheSameCodeWithTwoAndFourRoundsIsSipHash24) {
  std::mt19937 rng(7);  // NOLINT(bugprone-random-generator-seed): the same inputs every run, for both sides
  // SipHash reads 8-byte words, so lengths 0 to 69 cover the empty input, each possible tail of 0
  // to 7 bytes and inputs of several words.
  for (std::size_t len = 0; len < 70; ++len) {
    std::vector<std::uint8_t> data(len);
    std::array<std::uint8_t, 16> key{};
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 8> want{};
    crypto_shorthash_siphash24(want.data(), data.data(), data.size(), key.data());
    std::uint64_t w = 0;
    // libsodium writes the hash as bytes with the lowest first, while siphash returns a number.
    // Bytes 01 02 followed by zeros become 0x0201.
    for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{want[i]} << (8 * i);
    EXPECT_EQ(backup::siphash(data, key, 2, 4), w) << len;
  }
}

TEST(TeamBackupVectors, TheBackupFileIsSealedByteForByte) {
  std::array<std::uint8_t, 24> nonce{};
  // The nonce is passed in, so a fixed one makes the sealed file the same on every run and lets it
  // be compared whole.
  nonce.fill(0x24);
  const backup::BackupKey key{kKeyText, "", {}, 0};
  const std::string file = backup::seal_file(
      kBackupTeam, kKeyId, nonce, key,
      R"({"team":"1b4e28ba-2fa1-4d2e-883f-0016d3cca427","name":"Web Team","entries":[],"episodes":[]})");
  const std::string want = tr_test::base64_decode(
      "VFJCSzEKeyJ0ZWFtIjoiMWI0ZTI4YmEtMmZhMS00ZDJlLTg4M2YtMDAxNmQzY2NhNDI3Iiwia2V5IjoiNWQ3ZTNhNDAtOGMxYi00ZjJhLTllNmQt"
      "N2IwYzFhMmYzZTRkIiwibm9uY2UiOiJKQ1FrSkNRa0pDUWtKQ1FrSkNRa0pDUWtKQ1FrSkNRayJ9Ct58owAPSW6cgB5dDmu6NahT3LzcHS5ZqUVT"
      "g2"
      "BTKOirOaG46QL/aP8f1IWJzv8ErjksQpsFcqOLd1iph/R+2drCtldKckOyZb+0V2VoCHifzvIDr8JdHYY55G6Nt5Chxc66pfly0OWcRekk4w==");
  EXPECT_EQ(file, want);
}

TEST(TeamBackup, SealedTextOpensOnlyWithItsKeyAndTeam) {
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 32> key{};
  key.fill(1);
  const std::string plain = "snapshot";
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const auto sealed = backup::encrypt(bytes(plain), nonce, key, bytes(kBackupTeam));
  // The sealed text carries a 16-byte authentication tag, so the 8 bytes of "snapshot" become 24.
  EXPECT_EQ(sealed.size(), plain.size() + 16);
  const auto opened = backup::decrypt(sealed, nonce, key, bytes(kBackupTeam));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  // The team id is authenticated along with the text but is not part of it: the right key with
  // another team's id yields no plaintext.
  EXPECT_FALSE(backup::decrypt(sealed, nonce, key, bytes("3f2a9c10-aaaa-4bbb-8ccc-0123456789ab")));
  std::array<std::uint8_t, 32> other = key;
  other[0] = 2;
  EXPECT_FALSE(backup::decrypt(sealed, nonce, other, bytes(kBackupTeam)));
  // Fifteen bytes cannot even hold the tag. The length has to be checked before the tag is split
  // off, or the subtraction would wrap around.
  EXPECT_FALSE(backup::decrypt(std::span(sealed).first(15), nonce, key, bytes(kBackupTeam)));
}

TEST(TeamBackup, RecoveryKeysReadBackOrSayWhatIsWrong) {
  const std::string text = fmt::format("trkey1.{}.{}.{}", kBackupTeam, kKeyId, kKeyText);
  // 7 characters of prefix, two ids of 36, two dots and 43 characters of key text: 7 + 36 + 1 + 36
  // + 1 + 43 = 124.
  EXPECT_EQ(text.size(), 124U);
  // Spaces and line feeds around a pasted key are ignored.
  const auto parsed = backup::parse_recovery_key("  " + text + "\n");
  EXPECT_EQ(parsed.team, kBackupTeam);
  EXPECT_EQ(parsed.key_id, kKeyId);
  EXPECT_EQ(parsed.key, (backup::BackupKey{kKeyText, "", {}, 0}));
  EXPECT_EQ(backup::recovery_key_text(parsed.team, parsed.key_id, parsed.key), text);
  // The egkey1. prefix is read as well, though recovery_key_text writes trkey1. Both are 7
  // characters long, so substr(7) leaves the same rest.
  EXPECT_EQ(backup::parse_recovery_key("egkey1." + text.substr(7)).key_id, kKeyId);
  struct Case {
    std::string text;
    const char* error;
  };
  // The cases follow the parts of the key: first the prefix, in lower case and with its dot, then
  // the number of parts, then the ids, then the key text. A bad id and a bad key text give
  // different messages, and base64 padding counts as damage.
  const std::vector<Case> cases = {
      {"trkey", "not a Tallowreach recovery key (it starts with trkey1.)"},
      {"TRKEY1." + text.substr(7), "not a Tallowreach recovery key (it starts with trkey1.)"},
      {"trkey1.abc", "the recovery key is incomplete"},
      {fmt::format("trkey1.{}.{}", kBackupTeam, kKeyId), "the recovery key is incomplete"},
      {fmt::format("trkey1.team-1.{}.{}", kKeyId, kKeyText), "the recovery key is damaged"},
      {text + "=", "backup key is damaged"},
      {text.substr(0, text.size() - 2), "backup key is damaged"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tr_test::message_of([&] { backup::parse_recovery_key(c.text); }), c.error) << c.text;
}

TEST(TeamBackup, TeamFolderNamesKeepLettersAndDigitsOfAnyScript) {
  // Each character that is not kept becomes one dash, runs are not merged, and dashes at the end
  // go before the first 8 characters of the id are added. So " & " gives three dashes, "!!!"
  // leaves nothing but the id part, and an underscore stays.
  EXPECT_EQ(backup::slug("Web Team!", kBackupTeam), "Web-Team-1b4e28ba");
  EXPECT_EQ(backup::slug("Ops & Research!", "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab"), "Ops---Research-3f2a9c10");
  EXPECT_EQ(backup::slug("!!!", "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab"), "-3f2a9c10");
  EXPECT_EQ(backup::slug("\xC3\x9C"
                         "ber_team \xE6\x97\xA5\xE6\x9C\xAC",
                         kBackupTeam),
            "\xC3\x9C"
            "ber_team-\xE6\x97\xA5\xE6\x9C\xAC-1b4e28ba");
}

TEST(TeamBackup, NewestKeyIsTheHighestGenerationThenTheGreatestId) {
  using Keys = std::map<std::string, backup::BackupKey>;
  EXPECT_EQ(backup::newest_key({}), std::nullopt);
  // "c" has the greatest id but generation 1, so it loses; "a" and "b" share generation 2, and the
  // greater id wins.
  const Keys keys = {{"b", {"1", "", {}, 2}}, {"c", {"2", "", {}, 1}}, {"a", {"3", "", {}, 2}}};
  EXPECT_EQ(backup::newest_key(keys)->first, "b");
}

TEST(TeamBackup, TheNewestBackupOfATeamAndKeyIsFoundInTheBackupFolders) {
  tr_test::TempDir dir;
  const std::string header = fmt::format(R"({{"team":"{}","key":"{}","nonce":"x"}})", kBackupTeam, kKeyId);
  // A first line with the format, a line of JSON, then the sealed bytes. The search reads no
  // further than the header, so neither the nonce nor the body has to be real here.
  const std::string good = "TRBK1\n" + header + "\nsealed";
  const fs::path team_dir = dir / "cloud" / "Tallowreach backups" / "Web-1b4e28ba";
  fs::create_directories(team_dir);
  tr_test::write_file(team_dir / "20260101T000000.000Z-aaaaaaaa.trbackup", good);
  tr_test::write_file(team_dir / "20260102T000000.000Z-aaaaaaaa.egbackup", "EGBK1\n" + header + "\nsealed");
  tr_test::write_file(team_dir / "20260103T000000.000Z-aaaaaaaa.trbackup", "TRBK1\n" + header);  // no line feed
  tr_test::write_file(team_dir / "20260104T000000.000Z-aaaaaaaa.tmp", good);
  // The latest name of all, but its header names another key. Falling back past it, the .tmp file
  // and the unfinished header leaves the file of 2 January, whose older extension and first line
  // count too.
  tr_test::write_file(team_dir / "20260105T000000.000Z-aaaaaaaa.trbackup",
                      "TRBK1\n" + fmt::format(R"({{"team":"{}","key":"other","nonce":"x"}})", kBackupTeam) + "\nx");
  EXPECT_EQ(backup::newest_for(dir / "cloud", kBackupTeam, kKeyId),
            team_dir / "20260102T000000.000Z-aaaaaaaa.egbackup");
  const fs::path file = team_dir / "20260101T000000.000Z-aaaaaaaa.trbackup";
  // A path to a file is taken as the user's choice and returned without comparing its key id.
  EXPECT_EQ(backup::newest_for(file, kBackupTeam, "anything"), file);
  // The backups lie one level further down, under "cloud", and the search does not go looking
  // through other folders for them.
  EXPECT_EQ(tr_test::message_of([&] { backup::newest_for(dir.path(), kBackupTeam, kKeyId); }),
            fmt::format("no backup for this team and key in {}", dir.path().string()));
  EXPECT_EQ(backup::expand_home("~/x/y", fs::path("/home/u")), fs::path("/home/u/x/y"));
  // With no home folder known the path stays as written, tilde included.
  EXPECT_EQ(backup::expand_home("~/x", std::nullopt), fs::path("~/x"));
  EXPECT_EQ(backup::expand_home("/abs", fs::path("/home/u")), fs::path("/abs"));
}

}  // namespace
