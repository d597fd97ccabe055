// The front end carried in the executable: its table, how request paths
// resolve, and the policy sent with the index page.
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page/page.hpp"
#include "window/context.hpp"

namespace {
namespace page_test {

namespace page = tr_desktop_lib::page;

// Checks the embedded front-end table by comparing what page's lookup functions return with values
// worked out here from the raw bytes. hash_source, asset_key and inline_scripts rebuild a policy
// source, the key pattern and the inline script text on their own, so a mistake in page's own
// hashing can't confirm itself. Tests that serve a file pass kBase in as the starting policy and
// look for it at the front of the result. The table is only read, so no test depends on another
// having run.
std::string hash_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // For the 32-byte digest this is 44 characters of padded base64 plus the terminating zero, which
  // the macro already counts.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof(b64), digest, sizeof(digest), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The hyphen is itself a hash character, which is why asset_key finds the separator by its
// position and not by searching for the last hyphen.
bool hash_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "/assets/<name>-<8 hash characters>.js|css"
bool asset_key(std::string_view key) {
  if (!key.starts_with("/assets/")) return false;
  std::string_view ext = key.ends_with(".js") ? ".js" : key.ends_with(".css") ? ".css" : "";
  if (ext.empty()) return false;
  // The 8 is the length of "/assets/". For "/assets/index-AbC_12-9.js" the stem is
  // "index-AbC_12-9", 14 characters: index 14 - 9 = 5 is the separator and the last 8 are the
  // hash.
  std::string_view stem = key.substr(8, key.size() - 8 - ext.size());
  // At least one name character, the hyphen and 8 hash characters make 10. The size test must come
  // first, or the unsigned index would wrap on a short stem.
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  return std::all_of(stem.end() - 8, stem.end(), hash_char);
}

// The script elements of the page without a src attribute: their text as stored.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  // A closing tag has a slash after the "<", so this search stops at opening tags only.
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    size_t open_end = html.find('>', at);
    std::string tag = html.substr(at, open_end - at);
    size_t close = html.find("</script>", open_end);
    // The text is taken byte for byte, blanks and line breaks included, because a browser hashes
    // just what stands between the tags; trimming it would give another hash.
    if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(open_end + 1, close - open_end - 1));
  }
  return out;
}

const std::string kBase = tr_desktop_lib::content_security_policy("https://collect.test");

TEST(PageTest, TableHoldsOneIndexAndHashedScriptsAndStyles) {
  auto keys = page::keys();
  ASSERT_FALSE(keys.empty());
  // string_view orders by byte value, so an uppercase hash character comes before a lowercase one;
  // a table sorted without regard to case fails here.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  size_t html = 0, js = 0, css = 0;
  for (std::string_view key : keys) {
    if (key == "/index.html") {
      ++html;
      continue;
    }
    EXPECT_TRUE(asset_key(key)) << key;
    (key.ends_with(".js") ? js : css) += 1;
  }
  EXPECT_EQ(html, 1u);
  EXPECT_GE(js, 1u);
  EXPECT_GE(css, 1u);
}

// get supplies the reference bytes that both serve and hold must match for each key.
TEST(PageTest, EveryFileIsServedByItsExactPathWithItsType) {
  for (std::string_view key : page::keys()) {
    SCOPED_TRACE(std::string(key));
    auto served = page::serve(key, kBase);
    ASSERT_TRUE(served);
    auto bytes = page::get(key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(served->body, *bytes);
    std::string_view want = key.ends_with(".html") ? "text/html"
                            : key.ends_with(".js") ? "text/javascript"
                                                   : "text/css";
    EXPECT_EQ(served->mime, want);
    // Only HTML carries a policy.
    EXPECT_EQ(served->policy.empty(), !key.ends_with(".html"));
    // The shell's copy is the same bytes.
    auto held = page::hold(key);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, *bytes);
    EXPECT_EQ(held->mime, want);
  }
}

// The window shell gives each copy back once the web view has read it; a
// reload, or a second view reading at the same time, still gets the file.
TEST(PageTest, AFileIsServedAgainAfterTheShellGaveItsCopyBack) {
  for (std::string_view path : {"/", "/index.html"}) {
    SCOPED_TRACE(std::string(path));
    auto want = page::get("/index.html");
    ASSERT_TRUE(want);
    auto first = page::hold(path);
    auto second = page::hold(path);
    ASSERT_TRUE(first && second);
    // The pointer is read again after its holder is released, so the type must be zero-terminated
    // text that outlives the held copy.
    const char* mime = first->mime.data();
    first.reset();
    // The second copy must stay readable once the first is gone: releasing one holder may not free
    // what another still reads.
    EXPECT_EQ(second->body, *want);
    EXPECT_STREQ(mime, "text/html");
    second.reset();
    auto reload = page::hold(path);
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload->body, *want);
  }
}

TEST(PageTest, IndexReferencesItsFilesRelativelyAndCarriesTheEmptyToken) {
  auto index = page::get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find(R"(<meta name="tr-token" content="">)"), std::string::npos);
  EXPECT_NE(index->find("<title>Tallowreach</title>"), std::string::npos);
  EXPECT_NE(index->find(R"(<div id="root"></div>)"), std::string::npos);
  // The main script and stylesheet, each named relative to the page, each in the table.
  for (std::string attr : {"src=\"", "href=\""}) {
    size_t at = index->find(attr + "./assets/index-");
    ASSERT_NE(at, std::string::npos) << attr;
    // The extra 1 skips the dot, so the reference "./assets/index-..." becomes the key
    // "/assets/index-..." of the table.
    size_t start = at + attr.size() + 1;
    std::string key = index->substr(start, index->find('"', start) - start);
    EXPECT_TRUE(page::get(key)) << key;
  }
  EXPECT_EQ(index->find("src=\"/"), std::string::npos);
  EXPECT_EQ(index->find("href=\"/"), std::string::npos);
}

TEST(PageTest, IndexPolicyAllowsExactlyItsOwnScripts) {
  auto served = page::serve("/index.html", kBase);
  ASSERT_TRUE(served);
  // The configured policy stays in front, script-src is added after it.
  ASSERT_EQ(served->policy.rfind(kBase + "; script-src 'self' ", 0), 0u) << served->policy;
  std::vector<std::string> listed;
  std::string rest = served->policy.substr(kBase.size() + std::string("; script-src 'self' ").size());
  // The bound includes rest.size() so that a trailing blank adds an empty entry and fails the
  // comparison below: "a b" gives two entries, "a b " gives three.
  for (size_t at = 0; at <= rest.size();) {
    size_t blank = rest.find(' ', at);
    if (blank == std::string::npos) blank = rest.size();
    listed.push_back(rest.substr(at, blank - at));
    at = blank + 1;
  }
  // Every script file's hash, in byte order, then the inline theme script's.
  std::vector<std::string> expected;
  for (std::string_view key : page::keys())
    if (key.ends_with(".js")) expected.push_back(hash_source(*page::get(key)));
  // The order is that of the finished 'sha256-...' texts, not of the file keys, so it can't be
  // taken from the table's order.
  std::sort(expected.begin(), expected.end());
  auto scripts = inline_scripts(served->body);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("tr.theme"), std::string::npos);
  expected.push_back(hash_source(scripts[0]));
  EXPECT_EQ(listed, expected);
  // A changed inline script would not match.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), hash_source(scripts[0] + " ")), 0);
}

TEST(PageTest, RequestPathsResolveToExactKeysOrNothing) {
  auto keys = page::keys();
  auto asset = std::find_if(keys.begin(), keys.end(), [](std::string_view k) { return k.ends_with(".js"); });
  ASSERT_NE(asset, keys.end());
  std::string js(*asset);
  std::string encoded = js;
  encoded.replace(encoded.find('-'), 1, "%2D");  // an encoded hyphen finds the plain one
  // A missing leading slash, a trailing slash and the bare name "index" are accepted. An unknown
  // name such as "settings" resolves to nothing; there is no fallback to the index page.
  struct Case {
    std::string path;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"index", "/index.html"},
      {js, js},
      {js.substr(1), js},
      {encoded, js},
      {"settings", std::nullopt},
      {"/assets/missing-00000000.js", std::nullopt},
      {"/../index.html", std::nullopt},
      {"//index.html", std::nullopt},
      {js + "/x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page::resolve(c.path), c.key) << c.path;
    // serve must find a file for the same paths that resolve accepts, so the two can't drift
    // apart.
    EXPECT_EQ(page::serve(c.path, kBase).has_value(), c.key.has_value()) << c.path;
  }
  EXPECT_FALSE(page::hold("settings"));
}

TEST(PageTest, SourcesJoinTheirDirectiveOnce) {
  // An existing directive keeps its sources in their order and gains only those it lacks; an
  // absent one is appended at the end. Repeats among the new sources collapse too, and spare
  // blanks and an empty last directive disappear from the result.
  struct Case {
    std::string policy, directive;
    std::vector<std::string_view> sources;
    std::string want;
  };
  const Case cases[] = {
      {"default-src 'self'",
       "script-src",
       {"'self'", "'sha256-a'"},
       "default-src 'self'; script-src 'self' 'sha256-a'"},
      {"script-src 'sha256-a'; img-src data:",
       "script-src",
       {"'self'", "'sha256-a'"},
       "script-src 'sha256-a' 'self'; img-src data:"},
      {"connect-src ipc:  http://x ;", "connect-src", {"'self'"}, "connect-src ipc: http://x 'self'"},
      {"connect-src 'self'", "connect-src", {"'self'"}, "connect-src 'self'"},
      {"", "script-src", {"'self'", "'self'"}, "script-src 'self'"},
      // A directive whose name only begins like the wanted one is another directive.
      {"script-src-elem 'none'", "script-src", {"'self'"}, "script-src-elem 'none'; script-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(page::add_sources(c.policy, c.directive, c.sources), c.want) << c.policy;
}

}  // namespace page_test
}  // namespace
