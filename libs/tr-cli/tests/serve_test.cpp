// `tr serve` over real HTTP on 127.0.0.1: the token, the host check, the
// static folder and the action API, against a server started in-process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serve.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_cli::serve::ServeOptions;
using tr_cli::serve::Server;
using Json = tr_core::json::Value;

constexpr std::string_view kIndex =
    "<!doctype html><html><head>"
    "<meta name=\"tr-token\" content=\"\">"
    "<title>Tallowreach \xff</title></head>"
    "<body><meta name=\"tr-token\" content=\"\"></body></html>";
constexpr std::string_view kAppJs = "console.log('app');\n";
constexpr std::string_view kSecret = "the secret outside the folder";

// A raw request, for what the client library would rewrite or add itself.
// Reads until the server closes the connection, or until `quiet` has passed
// without further bytes once a whole reply is in.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

RawReply raw_request(std::uint16_t port, const std::vector<std::string>& writes, int quiet_ms = 5000) {
  RawReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  for (const std::string& text : writes) {
    if (&text != &writes.front()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t sent = 0; sent < text.size();) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, in.find("\r\n\r\n") == std::string::npos ? 10000 : quiet_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = in.find("\r\n\r\n");
  reply.head = in.substr(0, split);
  if (split != std::string::npos) reply.body = in.substr(split + 4);
  if (in.size() > 12) reply.status = std::stoi(in.substr(9, 3));
  return reply;
}

// The token written into the page's first meta element.
std::string token_of(const std::string& page) {
  const std::string open = "<meta name=\"tr-token\" content=\"";
  const auto at = page.find(open);
  if (at == std::string::npos) return {};
  const auto from = at + open.size();
  return page.substr(from, page.find('"', from) - from);
}

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() : key_guard_("ANTHROPIC_API_KEY", "sk-test-never-sent") {
    const fs::path dist = static_dir();
    tr_test::write_file(dist / "index.html", kIndex);
    tr_test::write_file(dist / "assets" / "app.js", kAppJs);
    tr_test::write_file(dist / "a" / "b.css", "body{}");
    tr_test::write_file(outside_.path() / "secret.txt", kSecret);
    fs::create_symlink(outside_.path() / "secret.txt", dist / "leak.txt");
    fs::create_directory_symlink(outside_.path(), dist / "linked");
    fs::create_symlink(dist / "assets" / "app.js", dist / "alias.js");
  }

  fs::path static_dir() const { return site_.path() / "dist"; }

  Server& start(const ServeOptions& options) {
    servers_.push_back(std::make_unique<Server>(tr_core::Home::at(home_.path()), options));
    servers_.back()->start();
    return *servers_.back();
  }
  Server& start_with_static() { return start({.port = 0, .static_dir = static_dir(), .no_sync = true}); }

  static std::unique_ptr<httplib::Client> client(const Server& server) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    c->set_url_encode(false);
    c->set_connection_timeout(5);
    c->set_read_timeout(30);
    return c;
  }

  // The token, learnt the way a browser learns it.
  static std::string fetch_token(const Server& server) {
    auto res = client(server)->Get("/");
    if (!res || res->status != 200) return {};
    return token_of(res->body);
  }

  static httplib::Result post(const Server& server, const std::string& name, const std::string& body,
                              const httplib::Headers& headers, const char* type = "application/json") {
    return client(server)->Post("/api/" + name, headers, body, type);
  }

  // A successful action's value.
  static Json call(const Server& server, const std::string& token, const std::string& name, const Json& args) {
    auto res = post(server, name, tr_core::json::write(args), {{"x-tr-token", token}});
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("content-type"), "application/json");
    Json reply = tr_core::json::parse(res->body);
    EXPECT_EQ(reply.value("ok", false), true) << res->body;
    return reply.value("value", Json());
  }

  tr_test::TempDir home_;
  tr_test::TempDir site_;
  tr_test::TempDir outside_;
  tr_test::EnvGuard key_guard_;
  std::vector<std::unique_ptr<Server>> servers_;
};

constexpr std::string_view kForbidden = R"({"error":"forbidden","ok":false})";

TEST_F(ServeTest, IndexPageCarriesTheTokenInEveryPlaceholder) {
  Server& server = start_with_static();
  ASSERT_NE(server.port(), 0);
  std::string first_token;
  for (const char* path : {"/", "/tasks/42", "/assets/missing.js", "/index.html?x=1"}) {
    SCOPED_TRACE(path);
    auto res = client(server)->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("cache-control"), "no-store");
    const std::string token = token_of(res->body);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (first_token.empty()) first_token = token;
    EXPECT_EQ(token, first_token);
    const std::string filled = fmt::format("<meta name=\"tr-token\" content=\"{}\">", token);
    std::string expected(kIndex);
    for (std::size_t at; (at = expected.find(tr_cli::serve::kTokenElement)) != std::string::npos;)
      expected.replace(at, tr_cli::serve::kTokenElement.size(), filled);
    expected.replace(expected.find('\xff'), 1, "\xef\xbf\xbd");  // invalid UTF-8 becomes U+FFFD
    EXPECT_EQ(res->body, expected);
  }

  // Another start makes another token.
  Server& second = start_with_static();
  EXPECT_NE(fetch_token(second), first_token);
}

TEST_F(ServeTest, FilesOfTheFolderAreServedWithTheirTypes) {
  Server& server = start_with_static();
  struct Case {
    const char* path;
    std::string_view body;
    const char* type;
  };
  for (const Case& c : {Case{"/assets/app.js", kAppJs, "text/javascript"}, Case{"/a//b.css", "body{}", "text/css"},
                        Case{"/alias.js", kAppJs, "text/javascript"}}) {
    SCOPED_TRACE(c.path);
    auto res = client(server)->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("content-type"), c.type);
    EXPECT_FALSE(res->has_header("cache-control"));
  }
}

// The desktop's own front-end build, as `tr serve --static apps/desktop/dist`
// serves it: the index with its token, and the files it names beside it.
TEST_F(ServeTest, TheFrontEndBuildIsServedWithItsToken) {
  const fs::path dist = tr_test::source_dir() / "apps" / "desktop" / "dist";
  ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << "the build writes the front end to " << dist;
  Server& server = start({.port = 0, .static_dir = dist, .no_sync = true});
  auto index = client(server)->Get("/");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  const std::string token = token_of(index->body);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(index->body.find(tr_cli::serve::kTokenElement), std::string::npos);
  // The token the page reads is the one the actions take.
  EXPECT_TRUE(call(server, token, "goals", Json::object()).contains("goals"));
  // Its references are relative, so they resolve beside the index.
  for (const std::string attr : {"src=\"./", "href=\"./"}) {
    SCOPED_TRACE(attr);
    const auto at = index->body.find(attr + "assets/index-");
    ASSERT_NE(at, std::string::npos);
    const auto from = at + attr.size();
    const std::string file = index->body.substr(from, index->body.find('"', from) - from);
    auto res = client(server)->Get("/" + file);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, tr_test::read_file(dist / file));
    EXPECT_EQ(res->get_header_value("content-type"), file.ends_with(".js") ? "text/javascript" : "text/css");
  }
}

// Without a folder, the page the entry hands in (the one the executable carries) is served
// the same way: its files by key, the index with the token for every other path.
TEST_F(ServeTest, WithoutAFolderThePageHandedInIsServed) {
  const std::map<std::string, std::string, std::less<>> files = {{"/index.html", std::string(kIndex)},
                                                                 {"/assets/app.js", std::string(kAppJs)}};
  Server& server = start({.port = 0,
                          .page = [files](std::string_view key) -> std::optional<std::string> {
                            auto it = files.find(key);
                            if (it == files.end()) return std::nullopt;
                            return it->second;
                          },
                          .no_sync = true});
  struct Case {
    const char* path;
    int status;
    const char* type;  // of a 200 reply
    bool index;
  };
  for (const Case& c :
       {Case{"/", 200, "text/html; charset=utf-8", true}, Case{"/assets/app.js?v=2", 200, "text/javascript", false},
        Case{"/assets//app.js", 200, "text/javascript", false},
        Case{"/tasks/42", 200, "text/html; charset=utf-8", true},
        Case{"/assets/missing.js", 200, "text/html; charset=utf-8", true}, Case{"/../index.html", 400, "", false},
        Case{"/./index.html", 400, "", false}}) {
    SCOPED_TRACE(c.path);
    RawReply res = raw_request(server.port(), {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                           "Connection: close\r\n\r\n",
                                                           c.path, server.port())});
    EXPECT_EQ(res.status, c.status) << res.head;
    if (c.status != 200) continue;
    EXPECT_NE(res.head.find(fmt::format("\r\nContent-Type: {}\r\n", c.type)), std::string::npos) << res.head;
    if (c.index) {
      EXPECT_EQ(token_of(res.body).size(), 32u);
      EXPECT_NE(res.head.find("\r\ncache-control: no-store\r\n"), std::string::npos) << res.head;
    } else {
      EXPECT_EQ(res.body, kAppJs);
    }
  }
}

TEST_F(ServeTest, PathsCannotLeaveTheStaticFolder) {
  Server& server = start_with_static();
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/../secret.txt", 400}, Case{"/assets/../../secret.txt", 400}, Case{"/./index.html", 400},
                        Case{"/leak.txt", 403}, Case{"/linked/secret.txt", 403},
                        // Not decoded: a file of that literal name does not exist, so the index page.
                        Case{"/%2e%2e/secret.txt", 200}, Case{"/%2E%2E%2Fsecret.txt", 200}}) {
    SCOPED_TRACE(c.path);
    RawReply res = raw_request(server.port(), {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                           "Connection: close\r\n\r\n",
                                                           c.path, server.port())});
    EXPECT_EQ(res.status, c.status) << res.head;
    EXPECT_EQ(res.body.find(kSecret), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(token_of(res.body).size(), 32u);
    }
  }
}

// A body sent with a file request is read as a body, never as a further request.
TEST_F(ServeTest, BodiesOfFileRequestsAreNotTakenForRequests) {
  Server& server = start_with_static();
  const std::string inner = "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // The body comes in a packet of its own, after the head.
    RawReply res = raw_request(
        server.port(),
        {fmt::format("{} /page HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", method, inner.size()),
         inner},
        300);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(token_of(res.body).size(), 32u);
    EXPECT_EQ(res.body.find("HTTP/1.1"), std::string::npos) << res.body;
  }
}

TEST_F(ServeTest, WithoutStaticOnlyActionsAreServed) {
  Server& server = start({.port = 0, .static_dir = std::nullopt, .no_sync = true});
  auto res = client(server)->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, tr_cli::serve::kNoStatic);

  auto action = post(server, "goals", "{}", {{"x-tr-token", std::string(32, '0')}});
  ASSERT_TRUE(action);
  EXPECT_EQ(action->status, 403);
  EXPECT_EQ(action->body, kForbidden);
}

TEST_F(ServeTest, ActionsCreateAndListGoals) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);

  Json added = call(server, token, "add_goal", {{"text", "Ship the beta\nwith the docs"}});
  const std::string goal_id = added["goal"].value("id", "");
  ASSERT_FALSE(goal_id.empty());
  EXPECT_EQ(added["goal"].value("title", ""), "Ship the beta");

  Json task = call(server, token, "add_task", {{"goal_id", goal_id}, {"title", "Write the changelog"}});
  EXPECT_EQ(task["task"].value("goal_id", ""), goal_id);

  Json listed = call(server, token, "goals", Json::object());
  ASSERT_EQ(listed["goals"].size(), 1u);
  EXPECT_EQ(listed["goals"][0]["goal"].value("id", ""), goal_id);
  ASSERT_EQ(listed["goals"][0]["tasks"].size(), 1u);
  EXPECT_EQ(listed["goals"][0]["tasks"][0].value("title", ""), "Write the changelog");

  // The envelope's keys come out in ascending order.
  auto res = post(server, "goals", "{}", {{"x-tr-token", token}});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with(R"({"ok":true,"value":{"goals":[)")) << res->body;
}

TEST_F(ServeTest, WrongOrMissingTokensAreForbiddenAndChangeNothing) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);
  std::string flipped = token;
  flipped[5] = flipped[5] == 'a' ? 'b' : 'a';
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::vector<std::optional<std::string>> sent = {
      std::nullopt, "", flipped, token.substr(0, 31), token + "0", " " + token + "x", "token=" + token};
  for (const auto& t : sent) {
    SCOPED_TRACE(t.value_or("(none)"));
    httplib::Headers headers;
    if (t) headers.emplace("x-tr-token", *t);
    auto res = post(server, "add_goal", R"({"text":"Sneaky goal"})", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->get_header_value("content-type"), "application/json");
    EXPECT_EQ(res->body, kForbidden);
  }
  if (upper != token) {
    auto res = post(server, "add_goal", R"({"text":"Sneaky goal"})", {{"x-tr-token", upper}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  // A control byte in the header is refused even around the right token.
  RawReply raw = raw_request(server.port(), {fmt::format("POST /api/add_goal HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                         "x-tr-token: {}\x01\r\nContent-Type: application/json\r\n"
                                                         "Content-Length: 2\r\nConnection: close\r\n\r\n{{}}",
                                                         token)});
  EXPECT_EQ(raw.status, 403);

  EXPECT_TRUE(call(server, token, "goals", Json::object())["goals"].empty());
}

TEST_F(ServeTest, ForeignHostHeadersAreRefused) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);
  const std::string port = std::to_string(server.port());

  const std::vector<std::string> foreign = {"evil.example",
                                            "evil.example:" + port,
                                            "[::1]:" + port,
                                            "LOCALHOST",
                                            "127.0.0.1.evil.example:" + port,
                                            "localhost.:" + port,
                                            ""};
  for (const std::string& host : foreign) {
    SCOPED_TRACE(host);
    auto file = client(server)->Get("/", {{"Host", host}});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 403);
    EXPECT_EQ(file->body, "");
    auto action = post(server, "goals", "{}", {{"Host", host}, {"x-tr-token", token}});
    ASSERT_TRUE(action);
    EXPECT_EQ(action->status, 403);
    EXPECT_EQ(action->body, kForbidden);
  }
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto action = post(server, "goals", "{}", {{"Host", host}, {"x-tr-token", token}});
    ASSERT_TRUE(action);
    EXPECT_EQ(action->status, 200);
  }

  // No host header at all.
  RawReply file = raw_request(server.port(), {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(file.status, 403);
  RawReply action = raw_request(server.port(), {fmt::format("POST /api/goals HTTP/1.1\r\nx-tr-token: {}\r\n"
                                                            "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                                            "Connection: close\r\n\r\n{{}}",
                                                            token)});
  EXPECT_EQ(action.status, 403);
  EXPECT_EQ(action.body, kForbidden);
}

TEST_F(ServeTest, TwoHostHeadersAreABadRequest) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);
  struct Case {
    const char* first;
    const char* second;
  };
  for (const Case& k : {Case{"Host: 127.0.0.1", "Host: 127.0.0.1"}, Case{"Host: 127.0.0.1", "host: evil.example"},
                        Case{"HOST: localhost", "hOsT: localhost"}, Case{"host: evil.example", "Host:127.0.0.1"}}) {
    SCOPED_TRACE(fmt::format("{} / {}", k.first, k.second));
    RawReply file = raw_request(server.port(), {fmt::format("GET / HTTP/1.1\r\n{}\r\n{}\r\n\r\n", k.first, k.second)});
    EXPECT_EQ(file.status, 400) << file.head;
    EXPECT_EQ(file.body.find("tr-token"), std::string::npos);
    RawReply action = raw_request(server.port(), {fmt::format("POST /api/add_goal HTTP/1.1\r\n{}\r\nx-tr-token: {}\r\n"
                                                              "Content-Type: application/json\r\nContent-Length: 16\r\n"
                                                              "{}\r\n\r\n{{\"text\":\"Twice\"}}",
                                                              k.first, token, k.second)});
    EXPECT_EQ(action.status, 400) << action.head;
  }
  EXPECT_TRUE(call(server, token, "goals", Json::object())["goals"].empty());
}

// Connections that send their head a line at a time, and keep at it.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connection " << i << " failed";
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      write_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    thread_ = std::thread([this, every] {
      std::unique_lock lock(mu_);
      for (int line = 0; !wake_.wait_for(lock, every, [this] { return stop_; }); ++line)
        for (int fd : fds_) write_all(fd, fmt::format("x-slow-{}: {}\r\n", line, std::string(20, 'x')));
    });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  static void write_all(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  std::vector<int> fds_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
};

TEST_F(ServeTest, SlowClientsDoNotStallOtherRequests) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);
  SlowClients slow(server.port(), 200, std::chrono::milliseconds(250));
  ASSERT_EQ(slow.size(), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // all of them well into their heads

  // Each request must be answered within a second while the slow ones go on.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    httplib::Client c("127.0.0.1", server.port());
    c.set_connection_timeout(1);
    c.set_read_timeout(1);
    c.set_write_timeout(1);
    auto page = c.Get("/assets/app.js");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->body, kAppJs);
    auto action = c.Post("/api/goals", {{"x-tr-token", token}}, "{}", "application/json");
    ASSERT_TRUE(action) << httplib::to_string(action.error());
    EXPECT_EQ(action->status, 200);
  }
}

// Whether the server closes the connection within `limit` while `feed` keeps writing.
bool closed_while_feeding(std::uint16_t port, const std::string& start, const std::string& feed,
                          std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  const auto until = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, static_cast<short>(0)};
    if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
      char buf[512];
      closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
      continue;
    }
    if (!feed.empty() && ::send(fd, feed.data(), feed.size(), MSG_NOSIGNAL) < 0) closed = true;
  }
  ::close(fd);
  return closed;
}

// The deadline covers the whole head, and then the whole body: a line now and
// then does not keep a connection open.
TEST_F(ServeTest, HeadAndBodyMustArriveWithinTheDeadline) {
  Server& server = start(
      {.port = 0, .static_dir = static_dir(), .no_sync = true, .request_deadline = std::chrono::milliseconds(500)});
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::string start;
    std::string feed;
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"a head a line at a time", "GET / HTTP/1.1\r\n", "x-more: 1\r\n"},
      {"a body a byte at a time",
       "POST /api/goals HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
       "100000\r\n\r\n",
       " "},
      {"a chunked body a chunk at a time",
       "POST /api/goals HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "1\r\n \r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(closed_while_feeding(server.port(), k.start, k.feed, ms(100), ms(5000)));
  }
  // A keep-alive connection is not closed in the middle of a request that arrives in time.
  RawReply res = raw_request(server.port(), {"GET /assets/app.js HTTP/1.1\r\n", "Host: 127.0.0.1\r\n\r\n"}, 100);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(kAppJs), std::string::npos);
}

TEST_F(ServeTest, ActionsThatFailAnswerInTheEnvelope) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);
  struct Case {
    const char* name;
    const char* body;
    std::string error;
  };
  for (const Case& c :
       {Case{"no_such_action", "{}", "unknown command \"no_such_action\""},
        Case{"Sync_status", "{}", "unknown command \"Sync_status\""}, Case{"sync_status", "{}", "sync is not running"},
        Case{"add_goal", R"({"text":"   "})", "missing argument \"text\""}}) {
    SCOPED_TRACE(c.name);
    auto res = post(server, c.name, c.body, {{"x-tr-token", token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, tr_core::json::write(Json{{"ok", false}, {"error", c.error}}));
  }
}

TEST_F(ServeTest, MalformedActionRequestsAreRefusedBeforeTheToken) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);
  const std::string big = "\"" + std::string(tr_cli::serve::kMaxBody, 'x') + "\"";
  struct Case {
    std::string token;
    std::string body;
    const char* type;
    int status;
    std::string reply_start;
  };
  const std::string wrong(32, '0');
  for (const Case& c : {
           Case{token, "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           Case{wrong, "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           Case{wrong, big, "application/json", 413, ""},
           Case{wrong, "{\"text\":", "application/json", 400, "Failed to parse the request body as JSON"},
           Case{token, "", "application/json", 400, "Failed to parse the request body as JSON"},
           Case{token, "{}", "application/vnd.example+json", 200, R"({"ok":true,)"},
           Case{token, "{}", "Application/JSON; charset=utf-8", 200, R"({"ok":true,)"},
           Case{wrong, "{}", "application/json", 403, std::string(kForbidden)},
       }) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.status));
    auto res = post(server, "goals", c.body, {{"x-tr-token", c.token}}, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body.starts_with(c.reply_start)) << res->body.substr(0, 200);
  }

  // A chunked body past the limit is refused as well, and the connection stays usable.
  httplib::Client c("127.0.0.1", server.port());
  std::size_t sent = 0;
  auto res = c.Post(
      "/api/goals", {{"x-tr-token", token}},
      [&](std::size_t, httplib::DataSink& sink) {
        if (sent > tr_cli::serve::kMaxBody) {
          sink.done();
          return true;
        }
        std::string filler(64 * 1024, ' ');
        sent += filler.size();
        return sink.write(filler.data(), filler.size());
      },
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  auto after = c.Post("/api/goals", {{"x-tr-token", token}}, "{}", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The declared length alone decides: the answer comes at once, long before the deadline.
TEST_F(ServeTest, ABodyDeclaredTooLargeIsRefusedBeforeItIsSent) {
  Server& server = start_with_static();
  for (const std::string& length :
       std::vector<std::string>{"10000000000", std::to_string(tr_cli::serve::kMaxBody + 1)}) {
    SCOPED_TRACE(length);
    const auto start = std::chrono::steady_clock::now();
    RawReply res = raw_request(server.port(),
                               {"POST /api/goals HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                length + "\r\n\r\n"},
                               100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(res.status, 413) << res.head;
    EXPECT_EQ(res.body, fmt::format("The request body is larger than {} bytes", tr_cli::serve::kMaxBody));
  }
}

TEST_F(ServeTest, MethodsOtherThanPostOnActionsAreNotAllowed) {
  Server& server = start_with_static();
  auto res = client(server)->Get("/api/goals");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("allow"), "POST");
}

TEST_F(ServeTest, ConcurrentActionsAreAllApplied) {
  Server& server = start_with_static();
  const std::string token = fetch_token(server);
  ASSERT_EQ(token.size(), 32u);
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto res = post(server, "add_goal", tr_core::json::write(Json{{"text", fmt::format("Goal {}-{}", t, i)}}),
                        {{"x-tr-token", token}});
        if (res && res->status == 200 && res->body.starts_with(R"({"ok":true)")) ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(call(server, token, "goals", Json::object())["goals"].size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ServeTest, BindingAPortInUseFails) {
  Server& first = start_with_static();
  Server second(tr_core::Home::at(home_.path()), {.port = first.port(), .static_dir = std::nullopt, .no_sync = true});
  try {
    second.start();
    FAIL() << "a second server bound the same port";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "binding 127.0.0.1");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "Address already in use");
  }
  EXPECT_EQ(second.port(), 0);
}

// run() in a child process: the line it prints, and the token it never prints.
TEST_F(ServeTest, RunPrintsTheChosenPortAndNeverTheToken) {
  // Sync cannot start with this setting: the server says so once and serves without it.
  tr_test::write_file(home_.path() / "config.toml", "[sync]\nrelay = false\nrelay_urls = [\"nope\"]\n");
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    try {
      tr_cli::serve::run(tr_core::Home::at(home_.path()), {.port = 0, .static_dir = static_dir(), .no_sync = false});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", tr_core::Error::from(e).chain(": ").c_str());
    }
    std::fflush(nullptr);
    ::_exit(3);
  }
  ::close(out[1]);
  ::close(err[1]);

  std::string line;
  for (char ch; line.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1;) line += ch;
  const std::string prefix = "Serving on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const int port = std::stoi(line.substr(prefix.size()));
  EXPECT_GT(port, 0);
  EXPECT_EQ(line, fmt::format("{}{}\n", prefix, port));

  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  const std::string token = token_of(page->body);
  EXPECT_EQ(token.size(), 32u);
  auto res = c.Post("/api/status", {{"x-tr-token", token}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with(R"({"ok":true,)")) << res->body;
  auto sync = c.Post("/api/sync_status", {{"x-tr-token", token}}, "{}", "application/json");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->body, R"({"error":"sync is not running","ok":false})");

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::string rest_out;
  std::string rest_err;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) rest_out.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) rest_err.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_EQ(rest_out, "");
  EXPECT_EQ(rest_err, "sync is off: sync.relay_urls: \"nope\" is not a URL: invalid relay URL: nope\n");
  EXPECT_EQ((line + rest_out + rest_err).find(token), std::string::npos);
}

TEST_F(ServeTest, SyncActionsReachTheNodeWithTheirOwnErrors) {
  tr_test::write_file(home_.path() / "config.toml", "[sync]\nrelay = false\ndevice_name = \"desk\"\n");
  Server& server = start({.port = 0, .static_dir = static_dir(), .no_sync = false});
  const std::string token = fetch_token(server);
  const Json status = call(server, token, "sync_status", Json::object());
  ASSERT_EQ(status["devices"].size(), 1U) << status.dump();
  EXPECT_EQ(status["name"], "desk");
  EXPECT_EQ(status["devices"][0]["id"], status["id"]);
  EXPECT_EQ(status["devices"][0]["this_device"], true);
  EXPECT_EQ(status["devices"][0]["added_at"], "");
  EXPECT_EQ(call(server, token, "sync_now", Json::object()), (Json{{"results", Json::array()}}));
  struct Case {
    std::string name;
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"sync_", "{}", R"({"error":"unknown command \"sync_\"","ok":false})"},
      {"sync_join", "{}", R"({"error":"missing argument \"code\"","ok":false})"},
      {"sync_join", R"({"code":"hello"})", R"({"error":"not a pairing code","ok":false})"},
      {"sync_revoke", R"({"id":7})", R"({"error":"missing argument \"id\"","ok":false})"},
  };
  for (const auto& c : cases) {
    auto res = post(server, c.name, c.body, {{"x-tr-token", token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.reply) << c.name;
  }
  // A code of this server's own is refused before any connection.
  const Json invite = call(server, token, "sync_invite", Json{{"web", "https://phone.example/"}});
  EXPECT_TRUE(invite["link"].get<std::string>().starts_with("https://phone.example/#pair=tr1.")) << invite.dump();
  auto own = post(server, "sync_join", tr_core::json::write(Json{{"code", invite["code"]}}), {{"x-tr-token", token}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, R"({"error":"that pairing code is from this device","ok":false})");
}

}  // namespace
