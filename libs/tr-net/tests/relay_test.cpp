// The relay and its client over real loopback sockets, and the relay programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "relay/relay_websocket.hpp"
#include "relay/relay_wire.hpp"
#include "test_process.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_net/relay_client.hpp"
#include "tr_net/relay_server.hpp"
#include "tr_test.hpp"

namespace {

using namespace std::chrono_literals;
using tr_net::RelayId;
using tr_net::RelaySeed;
using tr_net_test::Process;
using tr_net_test::relay_program;
using Bytes = std::vector<std::uint8_t>;
namespace relay_ws = tr_net::relay_ws;
namespace relay_wire = tr_net::relay_wire;

RelaySeed seed_of(std::uint8_t n) {
  RelaySeed s{};
  s.fill(n);
  return s;
}

// An io_context served by two threads for the test's lifetime.
class Io {
 public:
  // The work guard is taken before the threads start. Without it run() would return at once on a
  // context with nothing queued, and coroutines spawned later would find no thread to run them.
  Io() : work_(io.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // Dropping the guard alone would leave run() going for as long as an accept or a read is
  // pending. stop() makes both threads return regardless, so the joins end.
  ~Io() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs the coroutine on the io threads and blocks the caller on a future; an exception thrown
  // inside it comes out of get(). Call it from outside those threads: a handler waiting here would
  // hold a thread its own result may need.
  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  // Declared before the guard and the threads, so it is constructed first and destroyed last.
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// What a client's handlers were given, for waiting on.
class Inbox {
 public:
  // The callbacks capture this inbox by pointer, so it must neither move nor end before the client
  // that holds them. They run on io threads, which is why both store under the lock and then
  // notify.
  tr_net::RelayClientHandlers handlers() {
    return {.datagram =
                [this](const RelayId& from, std::span<const std::uint8_t> d) {
                  std::lock_guard g(m_);
                  // The span is copied into owned bytes because the test thread reads it later,
                  // after the callback has returned.
                  datagrams_.emplace_back(from, Bytes(d.begin(), d.end()));
                  cv_.notify_all();
                },
            .peer_gone =
                [this](const RelayId& id) {
                  std::lock_guard g(m_);
                  gone_.push_back(id);
                  cv_.notify_all();
                },
            .state = {}};
  }
  // Takes the oldest datagram out, so successive calls give them in order of arrival. A time-out
  // gives nullopt.
  std::optional<std::pair<RelayId, Bytes>> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock g(m_);
    // The predicate is checked under the lock before any waiting, so a datagram that came before
    // the call is not missed and a spurious wake-up does no harm.
    if (!cv_.wait_for(g, timeout, [&] { return !datagrams_.empty(); })) return std::nullopt;
    auto d = datagrams_.front();
    datagrams_.pop_front();
    return d;
  }
  // Nothing is removed here, unlike in next(): an id reported once stays gone for later calls. A
  // timeout of zero turns the wait into a poll.
  bool gone(const RelayId& id, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] { return std::find(gone_.begin(), gone_.end(), id) != gone_.end(); });
  }

 private:
  // Guards both containers. Waiters for datagrams and for gone peers share one condition variable,
  // so the callbacks notify all: waking a single waiter could pick the wrong kind.
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<RelayId, Bytes>> datagrams_;
  std::vector<RelayId> gone_;
};

// A client together with the inbox its handlers write to. The client is declared last and so
// destroyed first, while the inbox still exists.
struct Peer {
  Peer(Io& io, const std::string& url, std::uint8_t n, tr_net::RelayClientOptions extra = {}) {
    // The URL, the seed and the reconnect limit are overwritten here whatever the caller passed; a
    // test chooses the remaining options through `extra`, such as the token or the extra CA.
    extra.url = url;
    extra.seed = seed_of(n);
    extra.reconnect_max = 200ms;
    client.emplace(io.io, extra, inbox.handlers());
  }
  Inbox inbox;
  // An optional, so that the constructor body can complete the options before the client is built
  // from them.
  std::optional<tr_net::RelayClient> client;
};

Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Why the client's first attempt ended; empty when it gave no reason within the time.
std::string first_error(const tr_net::RelayClient& client) {
  // Reaching the deadline is not reported here: the empty string returned then fails the caller's
  // own comparison.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (client.last_error().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return client.last_error();
}

// Sends one datagram once both are admitted (so the relay knows the receiver) and checks what arrives.
void expect_delivered(Peer& from, Peer& to, const Bytes& data) {
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next
  // statement.
  ASSERT_TRUE(from.client->wait_connected(10s)) << from.client->last_error();
  ASSERT_TRUE(to.client->wait_connected(10s)) << to.client->last_error();
  ASSERT_TRUE(from.client->send(to.client->id(), data));
  auto got = to.inbox.next();
  ASSERT_TRUE(got.has_value());
  // The sender's id is checked as well as the bytes, since the receiver learns it from the relay
  // and not from the payload.
  EXPECT_EQ(got->first, from.client->id());
  EXPECT_EQ(got->second, data);
}

// A relay client written by hand, to say what the real one never says.
class RawClient {
 public:
  RawClient(Io& io, std::uint16_t port, int receive_buffer = 0) : io_(io) {
    asio::ip::tcp::socket socket(io.io);
    socket.open(asio::ip::tcp::v4());
    // Set between open and connect because TCP settles its window scaling while connecting; a
    // buffer shrunk later might not limit the sender as much.
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.emplace(std::move(socket));
    std::string key = relay_ws::new_key();
    write_text(
        "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: " +
        key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto head = io_.run(relay_ws::read_head(*stream_));
    // ASSERT macros cannot be used in a constructor, so a failed upgrade is recorded and
    // construction goes on.
    EXPECT_EQ(head.first_line, "HTTP/1.1 101 Switching Protocols");
    // The accept value must match the key made for this very connection, so a fixed answer would
    // not pass.
    EXPECT_EQ(head.field("sec-websocket-accept"), relay_ws::accept_key(key));
  }
  void write_text(const std::string& s) {
    // The span borrows the string's memory. That holds because run() blocks until the write has
    // ended.
    io_.run(stream_->write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
  }
  // WebSocket requires a client to mask its frames, with a new mask for each one.
  void send(const Bytes& message) {
    io_.run(stream_->write(relay_ws::frame(relay_ws::Opcode::binary, message, relay_ws::new_mask())));
  }
  relay_ws::Message next() { return io_.run(reader_.next(*stream_)); }
  // The relay's challenge nonce.
  Bytes challenge() {
    auto m = next();
    auto decoded = relay_wire::decode(m.data);
    EXPECT_TRUE(decoded.message && decoded.message->type == relay_wire::Type::challenge);
    // When nothing could be decoded the failure is already recorded, and an empty nonce is
    // returned in place of reading an empty optional.
    return decoded.message ? decoded.message->nonce : Bytes{};
  }
  // Signs `nonce` with `signer` and claims `claimed` in the hello.
  void hello(const Bytes& nonce, const RelaySeed& signer, const RelayId& claimed, const std::string& token = "") {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    // The seed determines the Ed25519 keypair. The public key is not used further: the hello
    // carries `claimed`, which lets a test sign with one key and claim another.
    crypto_sign_seed_keypair(pk.data(), sk.data(), signer.data());
    auto text = relay_wire::signed_text(nonce);
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    // A detached signature has a fixed length, so the length output may be null.
    crypto_sign_detached(sig.data(), nullptr, text.data(), text.size(), sk.data());
    send(relay_wire::hello(claimed, sig, token));
  }

 private:
  Io& io_;
  // Empty until the constructor has a connected socket to hand over.
  std::optional<relay_ws::Stream> stream_;
  // False makes the reader expect unmasked frames, as a server sends them. One reader serves the
  // whole connection, because a message may be spread over several frames.
  relay_ws::Reader reader_{false, relay_wire::kMaxMessage};
};

TEST(TransportRelay, TwoClientsExchangeDatagramsAndLearnOfUnknownPeers) {
  Io io;
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide; the
  // real one is read back through port() and url().
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0"});
  EXPECT_EQ(relay.url(), "http://127.0.0.1:" + std::to_string(relay.port()));
  Peer a(io, relay.url(), 1);
  Peer b(io, relay.url(), 2);
  EXPECT_EQ(a.client->id(), tr_net::relay_id_of(seed_of(1)));
  expect_delivered(a, b, bytes("hello b"));
  expect_delivered(b, a, bytes("hello a"));

  // Many datagrams, up to the largest, arrive whole and in order.
  std::vector<Bytes> sent;
  // Small datagrams stand between large ones on purpose: if the one of 17 bytes overtook the one
  // of 65535, the comparison below would fail at that place.
  for (std::size_t n : {0U, 1U, 1200U, 65535U, 17U, 40000U}) {
    Bytes d(n);
    // An empty vector's data() may be null, so size 0 skips the fill.
    if (!d.empty()) randombytes_buf(d.data(), d.size());
    ASSERT_TRUE(a.client->send(b.client->id(), d));
    sent.push_back(d);
  }
  // Reading starts after the last send, so the datagrams have to queue on the way; next() takes
  // them in order of arrival and each is compared with the one sent in that place.
  for (const auto& d : sent) {
    auto got = b.inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, d);
  }
  // One byte past the largest size is refused through the return value of send itself.
  EXPECT_FALSE(a.client->send(b.client->id(), Bytes(65536)));

  RelayId nobody = tr_net::relay_id_of(seed_of(9));
  // The send is accepted although no client has this id. That the peer is unknown comes back
  // separately, through the peer_gone handler.
  ASSERT_TRUE(a.client->send(nobody, bytes("anyone?")));
  EXPECT_TRUE(a.inbox.gone(nobody));
}

TEST(TransportRelay, AccessTokenIsRequiredWhenTheRelayHasOne) {
  Io io;
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0", .access_token = "s3cret token"});
  // No token, a prefix of the right one, and the right one with a character added: a comparison
  // that stopped at the shorter length would let the last two pass.
  for (const std::optional<std::string>& token : {std::optional<std::string>{}, std::optional<std::string>{"s3cret"},
                                                  std::optional<std::string>{"s3cret token!"}}) {
    Peer refused(io, relay.url(), 1, {.access_token = token});
    EXPECT_EQ(first_error(*refused.client),
              "relay " + relay.url() + ": the relay refused the connection: access token refused (close code 4001)");
    EXPECT_FALSE(refused.client->connected());
  }
  // This is the id that was refused above, so the relay does not hold an earlier refusal against
  // it.
  Peer a(io, relay.url(), 1, {.access_token = "s3cret token"});
  Peer b(io, relay.url(), 2, {.access_token = "s3cret token"});
  expect_delivered(a, b, bytes("with the token"));
}

TEST(TransportRelay, HelloIsAdmittedOnlyWithTheClaimedKeysSignatureOfThisChallenge) {
  Io io;
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0"});
  RelayId a = tr_net::relay_id_of(seed_of(1));
  struct Case {
    const char* what;
    bool sign_other_key;
    bool sign_other_nonce;
    bool admitted;
  };
  // The last case is the control. Each of the others differs from it in one flag, so a refusal can
  // be put down to that flag and not to a malformed hello.
  for (const Case& c : {Case{"another key signs", true, false, false}, Case{"another nonce", false, true, false},
                        Case{"the claimed key signs this nonce", false, false, true}}) {
    RawClient raw(io, relay.port());
    Bytes nonce = raw.challenge();
    // Flipping one bit gives a nonce the relay did not issue. The signature over it is genuine but
    // belongs to another challenge.
    if (c.sign_other_nonce) nonce[0] ^= 1U;
    // All three cases claim the id of seed 1; with sign_other_key the signature verifies only
    // under the key of seed 2.
    raw.hello(nonce, c.sign_other_key ? seed_of(2) : seed_of(1), a);
    auto answer = raw.next();
    if (c.admitted) {
      auto decoded = relay_wire::decode(answer.data);
      ASSERT_TRUE(decoded.message) << c.what;
      EXPECT_EQ(decoded.message->type, relay_wire::Type::welcome) << c.what;
    } else {
      EXPECT_EQ(answer.kind, relay_ws::Message::Kind::close) << c.what;
      EXPECT_EQ(answer.close_code, relay_wire::close_code::bad_signature) << c.what;
      EXPECT_EQ(answer.close_reason, "signature refused") << c.what;
    }
  }
}

TEST(TransportRelay, RequestsThatAreNoUpgradeGetAnHttpError) {
  Io io;
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0"});
  struct Case {
    std::string request;
    std::string status;
  };
  // A full upgrade request that lacks just its closing blank line, so that a case can append one
  // more header before ending the head.
  const std::string upgrade =
      "GET /relay HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // The first three fail on the missing upgrade, the path and the method. The last two start from
  // the valid upgrade, so what they append is the sole reason for the error: a header of 9000
  // filler bytes, then a line without a colon.
  for (const auto& c : std::vector<Case>{
           {"GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
           {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
           {"POST /relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {upgrade + "X-Filler: " + std::string(9000, 'f') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
           {upgrade + "no colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
       }) {
    asio::ip::tcp::socket socket(io.io);
    socket.connect({asio::ip::make_address("127.0.0.1"), relay.port()});
    asio::write(socket, asio::buffer(c.request));
    std::string reply;
    asio::error_code ec;
    std::array<char, 512> buf{};
    // Reading ends on an error code, and end of file counts as one. The loop therefore relies on
    // the relay closing the connection after its answer.
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      reply.append(buf.data(), n);
    }
    // If the reply holds no line end, find gives npos and the whole reply is compared, which also
    // puts it into the failure message.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status);
  }
}

// A CA and a certificate for 127.0.0.1 signed by it, made by the openssl program.
struct TestCa {
  // Declared before the paths because their initialisers use it.
  tr_test::TempDir dir;
  std::filesystem::path ca_cert = dir / "ca.pem";
  std::filesystem::path cert = dir / "relay.pem";
  std::filesystem::path key = dir / "relay.key";
  TestCa() {
    std::string d = dir.path().string();
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // openssl reads it. The IP entry is what makes the certificate match a URL whose host is
    // 127.0.0.1.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    // The order is fixed: the first step writes the CA's key and certificate, the second the
    // relay's key and signing request, and the third signs that request with the CA files and
    // ext.cnf.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Tallowreach test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/relay.key", "-out", d + "/relay.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", d + "/relay.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/relay.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
    };
    for (const auto& argv : steps) {
      std::vector<std::string> full = argv;
      full[0] = "/usr/bin/openssl";
      auto r = tr_test::run(full);
      // Throwing from the constructor stops the test before it can start a relay with incomplete
      // certificate files.
      if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    }
  }
};

TEST(TransportRelay, HttpsRelayIsTrustedThroughAnExtraCa) {
  TestCa ca;
  Io io;
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0", .tls_cert = ca.cert, .tls_key = ca.key});
  ASSERT_EQ(relay.url(), "https://127.0.0.1:" + std::to_string(relay.port()));

  Peer untrusted(io, relay.url(), 1);
  std::string error = first_error(*untrusted.client);
  // A fragment is matched, not the whole text, which also carries the relay's URL with its
  // changing port.
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  EXPECT_FALSE(untrusted.client->connected());

  // The clients are given the CA's certificate, not the relay's own, so trust has to come from the
  // signature.
  std::string pem = tr_test::read_file(ca.ca_cert);
  Peer a(io, relay.url(), 1, {.extra_ca_pem = {pem}});
  Peer b(io, relay.url(), 2, {.extra_ca_pem = {pem}});
  expect_delivered(a, b, bytes("over tls"));
}

TEST(TransportRelay, EndpointsMeetThroughAnHttpsRelayTheirExtraCaTrusts) {
  TestCa ca;
  Io io;
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0", .tls_cert = ca.cert, .tls_key = ca.key});
  const auto url = tr_net::RelayUrl::parse(relay.url());
  // Each call generates a new key, so the endpoints have different ids; what the caller varies is
  // the list of CAs.
  const auto options = [&](std::vector<std::string> cas) {
    tr_net::EndpointOptions o{tr_net::SecretKey::generate(), tr_net::SocketAddr::parse("127.0.0.1:0")};
    o.relays = {tr_net::RelayMode::own, {url}, std::nullopt, std::move(cas)};
    return o;
  };
  auto untrusting = tr_net::Endpoint::bind(options({}));
  EXPECT_EQ(untrusting->wait_home_relay(1500ms), std::nullopt);

  const std::string pem = tr_test::read_file(ca.ca_cert);
  auto server = tr_net::Endpoint::bind(options({pem}));
  auto client = tr_net::Endpoint::bind(options({pem}));
  auto router = tr_net::Router::builder(server)
                    .accept("echo/1",
                            [](tr_net::Connection c) {
                              auto s = c.accept_bi();
                              s.write(s.read_to_end(1 << 20));
                              s.finish();
                              // Blocks until the connection has ended, which keeps the handler's
                              // Connection alive while the echo is still on its way.
                              c.closed();
                            })
                    .spawn();
  ASSERT_EQ(server->wait_home_relay(10s), url);
  ASSERT_EQ(client->wait_home_relay(10s), url);
  // The address holds an id and no transport address, so the client must use the relay it is
  // already connected to. That is why both home relays are awaited first.
  auto conn = client->dial(tr_net::EndpointAddr{server->id(), {}}, "echo/1");
  EXPECT_EQ(conn.path(), tr_net::PathKind::relay);
  auto s = conn.open_bi();
  s.write("over https");
  s.finish();
  const auto back = s.read_to_end(100, 10s);
  EXPECT_EQ(std::string(back.begin(), back.end()), "over https");
  conn.close(0, "done");
  router.shutdown();
}

TEST(TransportRelay, ClientOfASlowReaderIsDroppedNotBuffered) {
  Io io;
  // The limit of 262144 bytes is less than five of the 60000-byte datagrams sent below (300000),
  // so a reader that has stopped passes it soon.
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0", .max_queue_bytes = 256 * 1024});
  RelayId slow_id = tr_net::relay_id_of(seed_of(7));
  // A small receive buffer keeps the kernel from taking in much on the slow side, so the data
  // backs up at the relay.
  RawClient slow(io, relay.port(), 4096);
  slow.hello(slow.challenge(), seed_of(7), slow_id);
  // The welcome shows that the relay has admitted the slow id. Without waiting for it, a later
  // peer_gone could merely mean that the id was not known yet.
  ASSERT_EQ(relay_wire::decode(slow.next().data).message->type, relay_wire::Type::welcome);
  // The slow client reads nothing more; the sender keeps sending until the relay no longer knows it.
  Peer fast(io, relay.url(), 1);
  ASSERT_TRUE(fast.client->wait_connected(10s));
  Bytes chunk(60000, 0xab);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    // 60000 bytes are within the size limit, so false means the client cannot take more just now;
    // the pause lets the io threads work instead of spinning.
    if (!fast.client->send(slow_id, chunk)) std::this_thread::sleep_for(1ms);
    gone = fast.inbox.gone(slow_id, 0ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(relay.dropped_slow(), 1U);
}

// A port below the range the kernel picks connecting ports from: a client that reconnects while nothing listens
// there can never be given it as its own port and so connect to itself.
std::uint16_t quiet_port(int attempt) {
  int low = 32768;
  // If the file cannot be opened, the extraction leaves `low` at 32768. The file holds the lower
  // and the upper bound, and the lower one comes first.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Drawn once per process, so the attempts step away from one base, while two test runs at the
  // same time probably start at different ports.
  static const int offset = static_cast<int>(randombytes_uniform(5000));
  // With low = 32768, offset 100 and attempt 2 this is 26768 + (100 + 194) % 5000 = 27062. The
  // highest possible result is then 31767, still below the range. The floor of 1024 keeps clear of
  // the privileged ports.
  return static_cast<std::uint16_t>(std::max(1024, low - 6000) + (offset + attempt * 97) % 5000);
}

TEST(TransportRelay, ClientsReconnectWhenTheRelayProgramRestarts) {
  Io io;
  std::unique_ptr<Process> first;
  std::string port;
  for (int attempt = 0; attempt < 20 && port.empty(); ++attempt) {
    std::string candidate = std::to_string(quiet_port(attempt));
    first = std::make_unique<Process>(std::vector<std::string>{relay_program(), "--listen", "127.0.0.1:" + candidate});
    // A program that could not take the port does not print this line; `port` stays empty and the
    // next attempt moves 97 ports on.
    if (first->line() == "relay listening on http://127.0.0.1:" + candidate) port = candidate;
  }
  ASSERT_FALSE(port.empty());
  std::string url = "http://127.0.0.1:" + port;
  Peer a(io, url, 1);
  Peer b(io, url, 2);
  expect_delivered(a, b, bytes("before"));

  EXPECT_EQ(first->stop(SIGTERM), 0);
  first.reset();
  // Both clients must have noticed the loss before the second program starts. Otherwise the wait
  // for a connection further down could be satisfied by the old one.
  for (auto* p : {&a, &b}) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (p->client->connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(p->client->connected());
  }

  // The port has to be the same: the clients keep the URL they were built with.
  Process second({relay_program(), "--listen", "127.0.0.1:" + port});
  ASSERT_EQ(second.line(), "relay listening on " + url);
  expect_delivered(a, b, bytes("after"));
  expect_delivered(b, a, bytes("and back"));
  EXPECT_EQ(second.stop(SIGINT), 0);
}

TEST(TransportRelay, RelayProgramServesHttpsWithATokenAndRefusesBadOptions) {
  TestCa ca;
  Io io;
  Process relay({relay_program(), "--listen", "127.0.0.1:0", "--tls-cert", ca.cert.string(), "--tls-key",
                 ca.key.string(), "--access-token", "t0ken"});
  std::string line = relay.line();
  const std::string prefix = "relay listening on ";
  // rfind from position 0 tests for a prefix. The port behind it is the kernel's choice and is
  // taken over as part of the URL.
  ASSERT_EQ(line.rfind(prefix + "https://127.0.0.1:", 0), 0U) << line;
  std::string url = line.substr(prefix.size());
  std::string pem = tr_test::read_file(ca.ca_cert);
  Peer a(io, url, 1, {.access_token = "t0ken", .extra_ca_pem = {pem}});
  Peer b(io, url, 2, {.access_token = "t0ken", .extra_ca_pem = {pem}});
  expect_delivered(a, b, bytes("own relay"));
  EXPECT_EQ(relay.stop(SIGTERM), 0);

  // Wrong options make the program end by itself, so it is run to completion here and judged by
  // its exit status and its error text.
  auto bad = tr_test::run({relay_program(), "--listen", "127.0.0.1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: not an IP address and port: 127.0.0.1\n");
  auto half = tr_test::run({relay_program(), "--listen", "127.0.0.1:0", "--tls-cert", ca.cert.string()});
  EXPECT_EQ(half.status, 1);
  EXPECT_EQ(half.err, "Error: a https relay needs both a certificate and a key\n");
}

TEST(TransportRelay, ConnectionsPastTheLimitWaitUntilOneEnds) {
  Io io;
  tr_net::RelayServer relay(io.io, {.listen = "127.0.0.1:0", .max_connections = 2});
  // Held by pointer so that this connection can be ended midway while the second stays open. Both
  // constructors return after the upgrade was answered, so both places are taken by then.
  auto first = std::make_unique<RawClient>(io, relay.port());
  RawClient second(io, relay.port());
  asio::ip::tcp::socket third(io.io);
  // The connect succeeds although the relay is at its limit, because the kernel completes
  // connections in the listen backlog before the program accepts them.
  third.connect({asio::ip::make_address("127.0.0.1"), relay.port()});
  asio::write(third, asio::buffer(std::string("GET /other HTTP/1.1\r\nHost: x\r\n\r\n")));
  pollfd answer{third.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 300), 0) << "a third connection was served";
  first.reset();
  // An ASSERT, since the read below would block if no answer had come.
  ASSERT_EQ(::poll(&answer, 1, 10000), 1);
  std::array<char, 512> buf{};
  const std::size_t n = third.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf.data(), n).substr(0, 22), "HTTP/1.1 404 Not Found");
}

// Sockets the process has open.
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  // With the error code a process that is gone gives an empty listing and a count of 0 instead of
  // an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // The links of sockets read like "socket:[1234]". A descriptor closed between the listing and
    // this call gives an empty path, which is not counted.
    n += std::filesystem::read_symlink(e.path(), link_ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
  }
  return n;
}

// Held at 128 descriptors by 200 connections that say nothing, the relay keeps running, and serves clients once
// they are gone.
TEST(TransportRelay, RelayProgramOutOfDescriptorsServesAgainOnceConnectionsEnd) {
  Io io;
  // prlimit sets the limit and then becomes the relay by exec, so the pid, the output and the
  // signals used below are the relay's own.
  Process relay({"/usr/bin/prlimit", "--nofile=128", relay_program(), "--listen", "127.0.0.1:0"});
  const std::string prefix = "relay listening on ";
  const std::string line = relay.line();
  ASSERT_EQ(line.rfind(prefix + "http://127.0.0.1:", 0), 0U) << line;
  const std::string url = line.substr(prefix.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  {
    // Leaving this block closes the held sockets together, before the two peers connect.
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 200; ++i) {
      held.emplace_back(io.io);
      held.back().connect({asio::ip::make_address("127.0.0.1"), port});
    }
    // The relay takes what its descriptors allow; the rest wait in its backlog.
    auto deadline = std::chrono::steady_clock::now() + 8s;
    // The threshold is well below 128 because descriptors that are not sockets count towards the
    // limit too.
    while (open_sockets(relay.pid()) < 90 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(open_sockets(relay.pid()), 90U);
    // Keeps the relay at its limit a little longer, so that a program ending on a failed accept
    // would be noticed by the next check.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(relay.wait(20ms), -1) << "the relay ended";
  }
  Peer a(io, url, 1);
  Peer b(io, url, 2);
  expect_delivered(a, b, bytes("after the crowd"));
  EXPECT_EQ(relay.stop(SIGTERM), 0);
}

TEST(TransportRelay, TrRelayRunsTheLocalRelayOnceUntilCtrlC) {
  Io io;
  std::string tr = (tr_test::bin_dir() / "tr").string();
  // The port is fixed here, so this test needs 3340 free. Reading the first line also makes sure
  // that the relay listens before anything connects.
  Process first({tr, "relay"});
  ASSERT_EQ(
      first.line(),
      "Relay for Browser Link (\"This computer\") on http://127.0.0.1:3340, this computer only. Ctrl-C stops it.");
  Peer a(io, "http://127.0.0.1:3340", 1);
  Peer b(io, "http://127.0.0.1:3340", 2);
  expect_delivered(a, b, bytes("local"));

  auto second = tr_test::run({tr, "relay"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "A relay already runs on 127.0.0.1:3340.\n");

  EXPECT_EQ(first.stop(SIGINT), 0);
  // The relay ended with the command: nothing answers there any more.
  asio::ip::tcp::socket probe(io.io);
  asio::error_code ec;
  // A failing connect is the expected result, so the overload with an error code is used; the
  // other one would throw.
  probe.connect({asio::ip::make_address("127.0.0.1"), 3340}, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
