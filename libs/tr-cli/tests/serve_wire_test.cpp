// The request framing of `tr serve`, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tr_cli/serve_wire.hpp"

namespace {

using namespace tr_cli::serve::wire;

TEST(ServeWire, HeadsAreTakenApartOrRefused) {
  struct Case {
    std::string head;
    int status;  // 0: accepted
  };
  // Heads are given without the empty line that would end them. A leading empty line and bare LF
  // line ends pass. A second Host is refused even with the same value, while Content-Length may
  // repeat as long as the values agree: 2 and 2 pass, 2 and 3 give 400.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0},
      {"\r\nGET /x?y HTTP/1.0\nHost: localhost\n", 0},
      {"POST /api/goals HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n", 400},
      {"GET / HTTP/1.1\r\nHOST: a\r\nhOsT: a\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n", 400},
      {"GET / HTTP/1.1\r\n: empty name\r\n", 400},
      {"GET /  HTTP/1.1\r\n", 400},
      {"GET / HTTP/1.1 x\r\n", 400},
      {"GET x HTTP/1.1\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n", 400},
      {"G(T / HTTP/1.1\r\n", 400},
      {"GET / HTTP/2.0\r\n", 505},
      {"GET / HTTX/1.1\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.head);
    auto parsed = parse_head(k.head);
    if (k.status == 0) {
      // The streamed part is evaluated on failure only, when the variant does hold a Refusal; for
      // an accepted head std::get<Refusal> would throw.
      EXPECT_TRUE(std::holds_alternative<Head>(parsed)) << std::get<Refusal>(parsed).status;
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(parsed));
      EXPECT_EQ(std::get<Refusal>(parsed).status, k.status);
    }
  }
}

TEST(ServeWire, FramingAndConnectionOfAHead) {
  // Header names and listed values match in any letter case, and close wins over keep-alive when
  // both are given.
  auto head =
      std::get<Head>(parse_head("POST /api/x HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\n"
                                "Expect: 100-continue\r\nTransfer-Encoding: Chunked\r\n"));
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/api/x");
  EXPECT_TRUE(head.chunked);
  EXPECT_FALSE(head.keep_alive);
  EXPECT_TRUE(head.expects_continue);
  ASSERT_EQ(head.headers.size(), 4u);
  EXPECT_EQ(head.headers[0], (std::pair<std::string, std::string>{"Host", "h"}));

  // An HTTP/1.0 head without a Connection header is not kept alive, unlike the 1.1 default.
  auto old = std::get<Head>(parse_head("GET / HTTP/1.0\r\nContent-Length: 7\r\n"));
  EXPECT_FALSE(old.keep_alive);
  EXPECT_EQ(old.length, 7u);
  // The same Expect line has no effect here, where the head announces no body.
  EXPECT_FALSE(std::get<Head>(parse_head("GET / HTTP/1.1\r\nExpect: 100-continue\r\n")).expects_continue);
}

TEST(ServeWire, TheHeadEndsAtTheFirstEmptyLine) {
  // The result is the offset just past the empty line: 16 bytes of request line, 9 of Host and 2
  // for the empty line make 27. With bare LF it is 15 + 8 + 1 = 24.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"), 27u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\nHost: a\n\nrest"), 24u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: a\r\n"), std::nullopt);
  EXPECT_EQ(head_end(""), std::nullopt);
}

TEST(ServeWire, ChunkedBodies) {
  struct Case {
    std::string wire;
    Chunked::Step step;
    std::string body;
    std::string left;
  };
  // Sizes are hexadecimal, so A takes ten bytes. Data is handed out before its chunk is complete,
  // which is why the "more" row already has "ab" and the row with a stray X still yields "abc".
  const Case cases[] = {
      {"3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\nNEXT", Chunked::Step::done, "abcde", "NEXT"},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", Chunked::Step::done, "0123456789", ""},
      {"3\r\nab", Chunked::Step::more, "ab", ""},
      {"3\r\nabcX\r\n", Chunked::Step::bad, "abc", ""},
      {"zz\r\n", Chunked::Step::bad, "", ""},
      {"\r\n", Chunked::Step::bad, "", ""},
      {"fffffffffffffffffffff\r\n", Chunked::Step::bad, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.wire);
    Chunked reader(1024);
    std::string in = k.wire;
    std::string body;
    EXPECT_EQ(reader.feed(in, body), k.step);
    EXPECT_EQ(body, k.body);
    if (k.step != Chunked::Step::bad) {
      EXPECT_EQ(in, k.left);
    }
  }

  // Byte by byte gives the same body.
  Chunked slow(1024);
  std::string body;
  const std::string wire = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  std::string in;
  Chunked::Step step = Chunked::Step::more;
  for (char ch : wire) {
    // The reader takes what it can use out of the input, and the rest stays for the next call, so
    // the same string is reused rather than refilled.
    in.push_back(ch);
    step = slow.feed(in, body);
  }
  EXPECT_EQ(step, Chunked::Step::done);
  EXPECT_EQ(body, "abcde");

  // Past the limit the body is dropped but read to its end.
  Chunked small(4);
  std::string big = "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
  std::string dropped;
  // The first chunk fits the limit of 4 and the second would make 6. The three bytes already taken
  // are dropped too, so the body ends up empty, not "abc".
  EXPECT_EQ(small.feed(big, dropped), Chunked::Step::done);
  EXPECT_TRUE(small.too_large());
  EXPECT_EQ(dropped, "");
}

}  // namespace
