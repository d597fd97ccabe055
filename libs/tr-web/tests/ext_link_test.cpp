// The extension link's small rules, and a link to a browser that is not there.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <set>
#include <string>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_net/keys.hpp"
#include "tr_test.hpp"
#include "tr_web/ext_link.hpp"

namespace {

using namespace std::chrono_literals;

// Checks the text rules of the extension link by exact value: which browser code is taken, and how
// run labels, nonces and detach reasons look. The last test goes further and tries to connect
// through a code whose relay is a free port on this computer, expecting an error that names that
// case. The codes are built here around newly generated keys.
const std::string kWhich =
    "which browser? In that Chrome, install the Tallowreach Browser Link extension, click its icon, copy the "
    "connection code, and pass it with --browser <code> (or set TALLOWREACH_BROWSER_CODE)";

// The relay is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
std::string code_with_relay(const std::string& relay) {
  const std::string id = tr_net::SecretKey::generate().public_key().to_string();
  return "trb1." + tr_core::base64::encode_url(R"({"addr":{"id":")" + id + R"(","addrs":[{"Relay":")" + relay +
                                               R"("}]},"token":"t","name":"Home Chrome"})");
}

TEST(ExtLink, BrowserCodeTakesTheGivenCodeElseTheVariable) {
  const std::string code = code_with_relay("https://relay.example.com");
  tr_core::Environment env;
  env.browser_code = "  " + code + "\n";
  EXPECT_EQ(tr_web::browser_code(std::nullopt, env), code);
  EXPECT_EQ(tr_web::browser_code(" " + code + " ", env), code);
  // An empty or blank code that was given explicitly is an error; it does not fall back to the
  // variable, which is set here.
  EXPECT_EQ(tr_test::error_of([&] { tr_web::browser_code(std::string(""), env); }), kWhich);
  EXPECT_EQ(tr_test::error_of([&] { tr_web::browser_code(std::string("   "), env); }), kWhich);
  // The prefix is right but the rest does not decode, so the decoder's error comes through instead
  // of the advice.
  EXPECT_TRUE(tr_test::error_of([&] {
                tr_web::browser_code(std::string("trb1.x"), env);
              }).starts_with("the connection code is damaged"));
  EXPECT_EQ(tr_test::error_of([] { tr_web::browser_code(std::nullopt, tr_core::Environment{}); }), kWhich);
}

TEST(ExtLink, RunLabelsNoncesAndReasons) {
  EXPECT_EQ(tr_web::run_label("  Checkout \n\t bug  "), "Checkout bug");
  EXPECT_EQ(tr_web::run_label(""), "Tallowreach test");
  EXPECT_EQ(tr_web::run_label(" \n "), "Tallowreach test");
  // With one "é" the label has 200 characters but 201 bytes and stays whole, so the limit counts
  // characters.
  const std::string full(199, 'a');
  EXPECT_EQ(tr_web::run_label(full + "\u00e9"), full + "\u00e9");
  // At 201 characters the label keeps its first 199 and gains an ellipsis, which makes 200 again.
  const std::string cut = tr_web::run_label(full + "\u00e9\u00e9");
  EXPECT_EQ(cut, full + "\u2026");
  EXPECT_EQ(tr_core::unicode::char_count(cut), 200U);

  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    const std::string n = tr_web::new_nonce();
    // 32 bytes in unpadded base64 take 43 characters.
    EXPECT_EQ(n.size(), 43U);
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    nonces.insert(n);
  }
  EXPECT_EQ(nonces.size(), 20U);

  EXPECT_EQ(tr_web::detached_reason("target_closed"),
            "target closed (Chrome detached the debugger; did the page crash?)");
  // Text after the semicolon moves into brackets behind the explanation.
  EXPECT_EQ(tr_web::detached_reason("tab_closed; by hand"), "tab closed (the test tab was closed) [by hand]");
  EXPECT_EQ(tr_web::detached_reason("not_running"), "the run is no longer active in the browser");
  EXPECT_EQ(tr_web::detached_reason(""), "detached ()");
  // Known reasons match by exact case; others are shown as they came.
  EXPECT_EQ(tr_web::detached_reason("Tab_Closed"), "detached (Tab_Closed)");
}

TEST(ExtLink, ABrowserThatIsNotThereOnThisComputerIsNamedSo) {
  // A free port: the link starts the local relay there, and nobody listens behind it.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  // The port must be released before connecting, or the relay could not listen on it.
  probe.close();
  const std::string code = code_with_relay("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(tr_test::error_of([&] { tr_web::connect(5s, "run", code, tr_core::Environment{}); }),
            "couldn't reach the browser in 30 s: is that Chrome open, with Browser Link on \"This computer\"?");
}

}  // namespace
