// Frames a broken or hostile phone may send: nothing crashes, and the server answers a paired phone afterwards.
#include <gtest/gtest.h>

#include <random>

#include "server_fixture.hpp"

namespace remote_test {
namespace {

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24U), static_cast<char>(n >> 16U), static_cast<char>(n >> 8U),
                     static_cast<char>(n)};
}
std::string framed(const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

TEST_F(ServerTest, BrokenFramesOverManyConnectionsLeaveTheServerAnswering) {
  install(base().with_remote_browsers(tr_remote::browsers::RemoteBrowsers::create()));
  std::mt19937 random(20251230);
  auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xFFU);
    return out;
  };
  const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string nested_request = R"({"id":1,"name":"list","args":)" + std::string(5000, '{') + "}";
  std::vector<std::string> inputs = {
      header(tr_sync::kMaxJsonFrame + 1) + "xxxx",  // oversized
      header(0xFFFFFFFFU),                          // oversized, nothing after
      header(100) + "{\"id\":1,",                   // truncated body
      std::string("\x00\x00", 2),                   // truncated header
      framed(""),                                   // empty
      framed(nested),                               // deeply nested
      framed(nested_request),                       // deeply nested inside a request
      framed("{\"id\":1,\"name\":\"list\""),        // not JSON
      framed("\xff\xfe\"bad utf-8\""),
      framed("5") + framed("[]") + framed("\"remote_browser_ping\"") + framed("null"),  // not objects
      framed(R"({"id":1,"name":"remote_browser_result","args":{"call":18446744073709551615,"ok":true}})"),
      framed(R"({"id":1,"name":"remote_browser_attach","args":{"name":7,"features":{"a":1}}})") +
          framed(R"({"id":2,"name":"remote_browser_attach","args":[]})"),
      framed(R"({"id":1,"name":"set_settings","args":{"settings":{"theme":[[[]]]}}})"),
  };
  for (int i = 0; i < 24; ++i) {
    std::string input;
    const int frames = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < frames; ++f) {
      const std::size_t n = random() % 64;
      input += (random() % 2 == 0) ? framed(bytes(n)) : bytes(n);
    }
    inputs.push_back(std::move(input));
  }
  for (const auto& input : inputs) {
    auto phone = connect();
    phone.send_bytes(input);
    phone.finish();
    // Whatever comes back is read to the end: replies to what read as requests, then the end.
    try {
      while (auto text = phone.next_text()) {
        const Value frame = tr_core::json::parse(*text);
        EXPECT_TRUE(frame.contains("ok") || frame.contains("event")) << *text;
      }
    } catch (const std::exception&) {
      // the server closed the connection after a frame that did not read
    }
  }
  auto phone = connect();
  EXPECT_EQ(phone.request_text(Value{{"id", 1}, {"name", "remote_browser_ping"}}), R"({"id":1,"ok":true,"value":{}})");
  EXPECT_EQ(phone.request_text(Value{{"id", 2}, {"name", 5}}),
            R"({"error":"`` is not available from a phone","id":2,"ok":false})");
}

}  // namespace
}  // namespace remote_test
