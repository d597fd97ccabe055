// Selenium IDE project files: ids, reading with defaults, the byte-exact text form and the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "tr_browser/side.hpp"
#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace {

namespace side = tr_browser::side;
namespace fs = std::filesystem;

// Writes small project files into a temporary folder of each test's own, loads them with
// SideProject::load and checks the fields, the saved bytes or the error text. The helpers here
// write and read in binary mode, so comparisons are byte for byte, and side_chain turns a load
// into one string that a test can compare. Loading and saving are also run against each other: a
// saved project must load back equal, and a loaded one must save in the fixed form. The later
// tests cover input that has to be refused before or during parsing, and paths that can't be
// written.
void side_write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string side_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the full error chain of a failed load, or "loaded" when nothing was thrown. Only
// tr_core::Error is caught; another exception type escapes and fails the calling test.
std::string side_chain(const fs::path& p) {
  try {
    (void)side::SideProject::load(p);
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
  return "loaded";
}

TEST(SideProject, IdsAreVersionFourUuidsInLowerCase) {
  // The fixed 4 is the version digit and [89ab] the variant digit. 32 hex digits and 4 hyphens
  // make the 36 characters that the reading test expects of a generated id.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = side::uuid();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so it holds 200 entries only if no id came up twice.
  EXPECT_EQ(seen.size(), 200U);
}

TEST(SideProject, SingleSavesTheWholeTextFormByteForByte) {
  tr_test::TempDir dir;
  side::SideCommand open = side::SideCommand::make("open", "/", "");
  // The value mixes characters that JSON must escape (tab, backslash, 0x1b, quotes) with two that
  // have to stay as they are, the slash and é.
  side::SideCommand type = side::SideCommand::make("type", "id=q", "tab\there \\ \x1b / é \"q\"");
  type.targets = {{"css=#q", "css:finder"}};
  side::SideProject p = side::SideProject::single("Login", "http://127.0.0.1:8080", {open, type});
  // A reference into p, so p must stay alive and its tests unchanged while t is used.
  const side::SideTest& t = p.tests.at(0);
  EXPECT_EQ(p.suites.at(0).tests, std::vector<std::string>{t.id});
  EXPECT_NE(p.id, t.id);
  EXPECT_NE(p.suites.at(0).id, t.id);
  // Nothing here creates a or b; save has to make the missing parent folders itself.
  const fs::path file = dir / "a" / "b" / "login.side";
  p.save(file);
  const std::string expected =
      "{\n"
      "  \"id\": \"" +
      p.id +
      "\",\n"
      "  \"version\": \"2.0\",\n"
      "  \"name\": \"Login\",\n"
      "  \"url\": \"http://127.0.0.1:8080\",\n"
      "  \"tests\": [\n"
      "    {\n"
      "      \"id\": \"" +
      t.id +
      "\",\n"
      "      \"name\": \"Login\",\n"
      "      \"commands\": [\n"
      "        {\n"
      "          \"id\": \"" +
      open.id +
      "\",\n"
      "          \"comment\": \"\",\n"
      "          \"command\": \"open\",\n"
      "          \"target\": \"/\",\n"
      "          \"targets\": [],\n"
      "          \"value\": \"\"\n"
      "        },\n"
      "        {\n"
      "          \"id\": \"" +
      type.id +
      "\",\n"
      "          \"comment\": \"\",\n"
      "          \"command\": \"type\",\n"
      "          \"target\": \"id=q\",\n"
      "          \"targets\": [\n"
      "            [\n"
      "              \"css=#q\",\n"
      "              \"css:finder\"\n"
      "            ]\n"
      "          ],\n"
      "          \"value\": \"tab\\there \\\\ \\u001b / é \\\"q\\\"\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"suites\": [\n"
      "    {\n"
      "      \"id\": \"" +
      p.suites[0].id +
      "\",\n"
      "      \"name\": \"Default Suite\",\n"
      "      \"persistSession\": false,\n"
      "      \"parallel\": false,\n"
      "      \"timeout\": 300,\n"
      "      \"tests\": [\n"
      "        \"" +
      t.id +
      "\"\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"urls\": [\n"
      "    \"http://127.0.0.1:8080\"\n"
      "  ],\n"
      "  \"plugins\": []\n"
      "}\n";
  EXPECT_EQ(side_read(file), expected);
  // save ends the file with one newline that to_text leaves out.
  EXPECT_EQ(side::to_text(p) + "\n", expected);
  EXPECT_EQ(side::SideProject::load(file), p);
}

TEST(SideProject, ReadingFillsDefaultsDropsUnknownKeysAndSortsPluginObjects) {
  tr_test::TempDir dir;
  const fs::path file = dir / "other.side";
  // The second command is in array form, read by position: id, comment, command, target, targets,
  // value. The blank lines after the closing brace must be accepted.
  side_write(file, R"({"settings":{"x":[1,2]},"version":"3.1","tests":[{"name":"t","commands":[{"command":"open"},)"
                   R"(["c1","note","click","#b",[["id=b","id"]],"v"]]}],"suites":[{"name":"s"}],)"
                   R"("plugins":[{"b":1,"a":2.5,"c":10000000000}]}

)");
  const side::SideProject p = side::SideProject::load(file);
  EXPECT_EQ(p.version, "3.1");
  EXPECT_EQ(p.id.size(), 36U);
  ASSERT_EQ(p.tests.size(), 1U);
  EXPECT_EQ(p.tests[0].id.size(), 36U);
  ASSERT_EQ(p.tests[0].commands.size(), 2U);
  // Unlike a project or a test, a command without an id keeps an empty one.
  EXPECT_EQ(p.tests[0].commands[0].id, "");
  EXPECT_EQ(p.tests[0].commands[0].command, "open");
  const side::SideCommand& c = p.tests[0].commands[1];
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.comment, "note");
  EXPECT_EQ(c.target, "#b");
  EXPECT_EQ(c.targets, (std::vector<std::pair<std::string, std::string>>{{"id=b", "id"}}));
  EXPECT_EQ(c.value, "v");
  EXPECT_EQ(p.suites.at(0).timeout, 300U);
  p.save(file);
  const std::string text = side_read(file);
  EXPECT_EQ(text.find("settings"), std::string::npos);
  // The plugin keys went in as b, a, c and come out sorted. 10000000000 doesn't fit in 32 bits and
  // must still be written as a plain integer.
  EXPECT_NE(
      text.find(
          "  \"plugins\": [\n    {\n      \"a\": 2.5,\n      \"b\": 1,\n      \"c\": 10000000000\n    }\n  ]\n}\n"),
      std::string::npos)
      << text;
  // Id-less records get new ids at every load.
  side_write(file, "[]");
  // An empty array is the positional form of a project with every field left out, so it loads with
  // defaults just as {} does.
  EXPECT_NE(side::SideProject::load(file).id, side::SideProject::load(file).id);
  side_write(file, "{}");
  const side::SideProject empty = side::SideProject::load(file);
  EXPECT_EQ(empty.version, "2.0");
  EXPECT_TRUE(empty.tests.empty() && empty.suites.empty() && empty.urls.empty() && empty.plugins.empty());
}

TEST(SideProject, BadFilesAreRefusedNamingThePathAndTheReadersCause) {
  tr_test::TempDir dir;
  const fs::path file = dir / "bad.side";
  const std::string invalid = file.string() + " is not a valid .side file: ";
  struct Case {
    const char* text;
    // Only the start of the chain is compared; most cases pin the path and the fixed sentence, two
    // also the reader's own cause. The positional project has eight fields, so the ninth element
    // in the last case is refused.
    std::string chain_starts;
  } cases[] = {
      {R"({"suites":[{"timeout":-1}]})", invalid},
      {R"({"suites":[{"timeout":1.5}]})", invalid},
      {R"({"suites":[{"timeout":"300"}]})", invalid},
      {R"({"tests":[{"commands":[{"targets":[["a"]]}]}]})", invalid},
      {R"({"tests":[{"commands":[{"targets":[["a","b","c"]]}]}]})", invalid},
      {R"({"name":"a","name":"b"})", invalid + "duplicate field `name`"},
      {R"({"url":null})", invalid},
      {R"({} {})", invalid},
      {R"({}x)", invalid},
      {R"("text")", invalid + "invalid type: string \"text\", expected struct SideProject"},
      {R"(["id","2.0","n","u",[],[],[],[],"extra"])", invalid},
  };
  for (const auto& c : cases) {
    side_write(file, c.text);
    const std::string got = side_chain(file);
    EXPECT_TRUE(got.starts_with(c.chain_starts)) << c.text << " -> " << got;
    EXPECT_NE(got, "loaded") << c.text;
  }
  // Zero is the lowest timeout accepted, next to the refused -1.
  side_write(file, R"({"suites":[{"timeout":0}]})");
  EXPECT_EQ(side::SideProject::load(file).suites.at(0).timeout, 0U);
  // The byte 0xff never occurs in UTF-8. The failure is reported as one of reading, not as an
  // invalid .side file, so the encoding is checked ahead of the JSON.
  side_write(file, "{\"name\":\"\xff\"}");
  EXPECT_EQ(side_chain(file), "reading " + file.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(side_chain(dir / "missing.side"),
            "reading " + (dir / "missing.side").string() + ": No such file or directory");
}

TEST(SideProject, OnlyARegularFileWithinTheSizeCapIsRead) {
  tr_test::TempDir dir;
  // Opening a FIFO for plain reading blocks until a writer appears, and /dev/zero never ends, so a
  // load that skipped the file type check could hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.side").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.side");
  fs::create_directory(dir / "folder.side");
  // Past the cap with white space only, which would read as nothing but an empty object.
  side_write(dir / "large.side", "{}" + std::string(side::kMaxFileBytes, ' '));
  // Two braces plus the cap minus 2 spaces is exactly the cap, which still loads; the file above
  // is 2 bytes over it.
  side_write(dir / "at-cap.side", "{}" + std::string(side::kMaxFileBytes - 2, ' '));
  const std::pair<const char*, std::string> cases[] = {
      {"fifo.side", " isn't a regular file"},
      {"zero.side", " isn't a regular file"},
      {"folder.side", " isn't a regular file"},
      {"large.side", " is larger than 8 MiB, the most read here"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(side_chain(dir / name), (dir / name).string() + message) << name;
  }
  EXPECT_EQ(side_chain(dir / "at-cap.side"), "loaded");
}

TEST(SideProject, SavingTruncatesALongerFileAndReportsAnUnwritablePath) {
  tr_test::TempDir dir;
  const fs::path file = dir / "p.side";
  // 10000 bytes is far longer than the text of an empty project, so any x left behind would show
  // up in the comparison.
  side_write(file, std::string(10000, 'x'));
  const side::SideProject p = side::SideProject::single("n", "u", {});
  p.save(file);
  EXPECT_EQ(side_read(file), side::to_text(p) + "\n");
  EXPECT_TRUE(p.tests.at(0).commands.empty());
  fs::create_directory(dir / "folder.side");
  try {
    p.save(dir / "folder.side");
    // Reached only if save didn't throw; without it a silent success would pass the test.
    ADD_FAILURE() << "saved over a folder";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.chain(), "writing " + (dir / "folder.side").string() + ": Is a directory");
  }
  side_write(dir / "file", "x");
  try {
    p.save(dir / "file" / "p.side");
    ADD_FAILURE() << "saved below a file";
  } catch (const tr_core::Error& e) {
    // The parent of this path is a regular file. This chain is the bare system message, without
    // the "writing" prefix and path seen for the folder above.
    EXPECT_EQ(e.chain(), "Not a directory");
  }
}

}  // namespace
