// tr-p2p-probe: one endpoint of the peer-to-peer transport on the command
// line, so tests can play a peer: listen and echo frames, dial and check an
// echo, join standard input and output to one stream, print a key's id.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tr_net/endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using tr_net::Connection;
using tr_net::Endpoint;
using tr_net::Stream;

// Runs one of five subcommands picked in main, each working from a key file that is created when
// missing. The listen and dial subcommands speak length-prefixed frames over two-way streams: the
// listener sends every frame back, and the dialer compares the returned bytes with what it sent
// and prints one JSON line. The pipe pair carries raw bytes without frames, copying standard input
// to a stream and the stream to standard output until both directions end or the connection does.
// Option values reach the run functions through locals of main, and the exit status tells success
// (0) from failure.
constexpr std::size_t kFramePayload = 64 * 1024;
// Upper bound on the length a peer may announce, checked before the payload is read, so four
// header bytes cannot demand up to 4 GiB.
constexpr std::uint32_t kMaxFrame = 16U * 1024U * 1024U;
constexpr auto kHomeRelayWait = std::chrono::seconds(15);

// Relay settings as given on the command line. The token and the CA file are used only when at
// least one URL is present.
struct RelayArgs {
  std::vector<std::string> urls;
  std::string ca_file;
  std::string token;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The 32 raw bytes of the file; a missing file is created (owner only) with a new key.
tr_net::SecretKey load_or_create_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != 32) throw std::runtime_error("device key is corrupt");
    return tr_net::SecretKey::from_seed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 32));
  }
  // Reached whenever the file could not be opened for reading, which covers more than a missing
  // file. O_EXCL below then refuses to replace a file that exists, so an unreadable key ends in an
  // error and is never overwritten with a new identity.
  auto key = tr_net::SecretKey::generate();
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  const bool ok = ::write(fd, key.seed().data(), key.seed().size()) == 32;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
  return key;
}

// An empty bind string or an empty relay list leaves the matching defaults of EndpointOptions in
// place. The key is loaded first, so a missing key file is created even if a later address, URL or
// CA file is then refused.
tr_net::EndpointOptions endpoint_options(const std::string& key_file, const std::string& bind,
                                         const RelayArgs& relays) {
  tr_net::EndpointOptions o{load_or_create_key(key_file)};
  if (!bind.empty()) o.bind = tr_net::SocketAddr::parse(bind);
  if (!relays.urls.empty()) {
    o.relays.mode = tr_net::RelayMode::own;
    for (const auto& u : relays.urls) o.relays.urls.push_back(tr_net::RelayUrl::parse(u));
    if (!relays.token.empty()) o.relays.token = relays.token;
    if (!relays.ca_file.empty()) o.relays.extra_ca_pem.push_back(read_file(relays.ca_file));
  }
  return o;
}

// Waits for the home relay when there are relays, and says nothing either way: the address tells.
std::shared_ptr<Endpoint> bind_endpoint(const tr_net::EndpointOptions& o) {
  auto ep = Endpoint::bind(o);
  if (o.relays.mode != tr_net::RelayMode::off) ep->wait_home_relay(kHomeRelayWait);
  return ep;
}

// Sends the length as four bytes, highest first, then the payload. A payload of 65536 bytes gets
// the header 00 01 00 00. read_frame relies on the same layout, so the two must change together.
void write_frame(Stream& s, std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  s.write(std::span<const std::uint8_t>(head, 4));
  s.write(payload);
}

// The next frame's payload; nothing when the stream finished between frames.
std::optional<Bytes> read_frame(Stream& s, tr_net::Timeout timeout = std::nullopt) {
  const auto head = s.read_exact(4, timeout);
  if (!head) return std::nullopt;
  // Each byte is widened to 32 bits before the shift; otherwise it would be promoted to a signed
  // int, and a first byte of 0x80 or more would be shifted into the sign bit. The bytes 00 01 00
  // 00 give 65536.
  const std::uint32_t n = (std::uint32_t{(*head)[0]} << 24) | (std::uint32_t{(*head)[1]} << 16) |
                          (std::uint32_t{(*head)[2]} << 8) | std::uint32_t{(*head)[3]};
  if (n > kMaxFrame) throw std::runtime_error("message too large (" + std::to_string(n) + " bytes)");
  // An empty frame is a value and not the end of the stream: callers loop on whether the optional
  // holds something, so a zero-length frame is echoed and reading goes on.
  if (n == 0) return Bytes{};
  auto payload = s.read_exact(n, timeout);
  // The end of the stream is normal only before a header. Once a length has been read, a missing
  // payload means a cut-off frame, which is an error.
  if (!payload) throw std::runtime_error("peer closed the stream");
  return payload;
}

// Blocks SIGINT and SIGTERM in every thread started after it, and waits for one.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The set must already be blocked in every thread, as block_stop_signals arranges; otherwise a
// signal could take its default action and end the process before the router is shut down.
int wait_for_stop(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

int run_listen(const std::string& key, const std::string& alpn, const std::string& bind, const RelayArgs& relays) {
  // Comes before the endpoint is bound, because threads inherit the signal mask of the thread that
  // starts them.
  const auto stop = block_stop_signals();
  auto ep = bind_endpoint(endpoint_options(key, bind, relays));
  auto router = tr_net::Router::builder(ep)
                    .accept(alpn,
                            [](Connection c) {
                              // One thread for each stream, so a slow stream does not hold up the
                              // others of the same connection.
                              std::vector<std::thread> streams;
                              try {
                                while (true) {
                                  // accept_bi leaves this endless loop by throwing, which is how
                                  // the end of the connection reaches the handler. The thread owns
                                  // its stream through the capture.
                                  streams.emplace_back([s = c.accept_bi()]() mutable {
                                    try {
                                      while (auto frame = read_frame(s)) write_frame(s, *frame);
                                      // Ends the echo direction once the peer has finished its
                                      // own. The dialer's read loop stops on this end, so without
                                      // it the dialer would wait until its timeout.
                                      s.finish();
                                    } catch (const std::exception&) {
                                      // A broken stream ends; the others go on.
                                    }
                                  });
                                }
                              } catch (const std::exception&) {
                              }
                              // Destroying a thread that is still joinable terminates the program,
                              // so all of them are joined before the vector goes away.
                              for (auto& t : streams) t.join();
                            })
                    .spawn();
  // Printed after the router is spawned, so a test may dial as soon as it reads the line. The
  // flush matters when the output is a pipe.
  std::cout << ep->addr().to_json() << std::endl;
  wait_for_stop(stop);
  router.shutdown();
  return 0;
}

// Reports failure in the same one-line JSON form as success, with "ok" false, and returns the exit
// status for the caller to pass on.
int dial_failed(const std::string& why) {
  std::cout << nlohmann::ordered_json{{"ok", false}, {"error", why}}.dump() << std::endl;
  return 1;
}

// Polls until the connection's path is direct.
void wait_until_direct(const Connection& conn) {
  while (conn.path() != tr_net::PathKind::direct) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Needs at least one stream. Address, key and bind errors are reported at once; dialing and the
// echo check run in a separate task so that the timeout can cover them.
int run_dial(const std::string& key, const std::string& alpn, const std::string& to, std::size_t bytes,
             std::size_t streams, double timeout, bool hold_until_direct, const RelayArgs& relays) {
  if (streams == 0) return dial_failed("--streams must be at least 1");
  std::shared_ptr<Endpoint> ep;
  std::optional<tr_net::EndpointAddr> parsed;
  try {
    parsed = tr_net::EndpointAddr::parse_json(to);
    ep = bind_endpoint(endpoint_options(key, "", relays));
  } catch (const std::exception& e) {
    return dial_failed(e.what());
  }
  const auto& addr = *parsed;
  auto work = std::async(std::launch::async, [&]() -> nlohmann::ordered_json {
    // The reported seconds cover dialing and all streams, but not binding the endpoint or waiting
    // for its home relay.
    const auto start = Clock::now();
    auto conn = ep->dial(addr, alpn);
    std::vector<std::future<void>> each;
    for (std::size_t k = 0; k < streams; ++k) {
      // The tasks refer to conn, which is declared before their futures. Futures from std::async
      // wait in their destructors, so conn outlives every task even when an exception unwinds this
      // function.
      each.push_back(std::async(std::launch::async, [&conn, bytes, hold_until_direct] {
        auto s = conn.open_bi();
        Bytes data(bytes);
        if (!data.empty()) randombytes_buf(data.data(), data.size());
        // Writing runs beside reading so that echoes are taken in while frames still go out; a
        // peer that waits for room to send its echo could otherwise stop reading. If reading
        // throws, the writer's destructor waits for the task, and s and data, declared earlier,
        // are still alive then.
        auto writer = std::async(std::launch::async, [&conn, &s, &data, hold_until_direct] {
          // Held, the second half goes only once the connection is direct.
          bool held = !hold_until_direct;
          // With the default 1 MiB a stream carries 16 frames of 64 KiB. Zero bytes send no frame
          // at all, and the empty echo then matches.
          for (std::size_t at = 0; at < data.size(); at += kFramePayload) {
            // The flag starts out true when no hold was asked for, and is set after the wait, so
            // each stream waits at most once. For 100000 bytes the frame at 0 goes at once, and
            // the one at 65536 waits because it is past 50000.
            if (!held && at >= data.size() / 2) {
              wait_until_direct(conn);
              held = true;
            }
            write_frame(s, std::span(data).subspan(at, std::min(kFramePayload, data.size() - at)));
          }
          s.finish();
        });
        Bytes echoed;
        echoed.reserve(data.size());
        while (auto frame = read_frame(s)) echoed.insert(echoed.end(), frame->begin(), frame->end());
        // Rethrows a write error, which would otherwise be lost with the future.
        writer.get();
        if (echoed != data)
          throw std::runtime_error("the echo differs: " + std::to_string(echoed.size()) + " of " +
                                   std::to_string(data.size()) + " bytes came back");
      }));
    }
    // Every future is collected before anything is rethrown, so no stream is still running when
    // the first failure in stream order is reported.
    std::exception_ptr failure;
    for (auto& f : each) {
      try {
        f.get();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the close, so it describes the connection while in use. With --hold-until-direct
    // unset the answer may be either path.
    const bool direct = conn.path() == tr_net::PathKind::direct;
    conn.close(0, "done");
    return {{"ok", true},
            {"peer", conn.remote_id().to_string()},
            {"path", direct ? "direct" : "relay"},
            {"bytes", bytes * streams},
            {"secs", secs}};
  });
  // The time starts to count here, after the endpoint has been bound.
  if (work.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready) {
    dial_failed("timed out after " + CLI::detail::to_string(timeout) + " s");
    std::fflush(stdout);
    // Returning would destroy the future, whose destructor waits for the stuck task. _Exit skips
    // destructors and flushes no streams, hence the flush before it.
    std::_Exit(1);
  }
  try {
    std::cout << work.get().dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    return dial_failed(e.what());
  }
}

// Joins standard input and output to the stream until both directions ended or
// the connection did, and says how on standard error.
int pump(Connection& conn, Stream& s) {
  std::mutex m;
  std::string outcome;
  // Keeps only the first outcome, since the input thread and this one may both report and later
  // errors are often just results of the first.
  const auto done = [&](const std::string& what) {
    std::lock_guard lk(m);
    if (outcome.empty()) outcome = what;
  };
  // A close by the peer's application is an ordinary ending, such as "closed 0 done", which is
  // what pump itself sends. Everything else starts with "error", and the exit status is derived
  // from that word.
  const auto describe_error = [](const tr_net::Error& e) {
    if (e.close() && e.close()->kind == tr_net::CloseKind::application)
      return "closed " + std::to_string(e.close()->code) + " " + e.close()->reason;
    return "error " + std::string(e.what());
  };
  std::promise<void> input_ended;
  auto input_done = input_ended.get_future();
  // This thread uses locals of pump by reference and is detached below, so pump must never return
  // normally: it leaves through _Exit while its frame still exists.
  std::thread input([&] {
    try {
      std::array<std::uint8_t, 65536> buf{};
      for (;;) {
        const ssize_t n = ::read(0, buf.data(), buf.size());
        // An interrupted read is retried. End of input and any other read error both end the loop
        // and finish the stream.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      }
      s.finish();
    } catch (const tr_net::Error& e) {
      done(describe_error(e));
    } catch (const std::exception& e) {
      done("error " + std::string(e.what()));
    }
    // Set after success and failure alike, and after any call to done, so whoever sees the future
    // ready also finds the error already recorded.
    input_ended.set_value();
  });
  input.detach();  // a read of standard input cannot be interrupted
  try {
    while (auto bytes = s.read_some(65536)) {
      if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size()) throw std::runtime_error("stdout");
      // Flushed after each chunk, so the program reading the output sees data as it arrives.
      std::fflush(stdout);
    }
  } catch (const tr_net::Error& e) {
    done(describe_error(e));
  } catch (const std::exception& e) {
    done("error writing standard output: " + std::string(e.what()));
  }
  // Gives the reader of standard output its end of file now, although this side's input may go on
  // for longer.
  std::fclose(stdout);
  {
    std::unique_lock lk(m);
    if (outcome.empty()) {
      // done takes the same mutex, which is not recursive, so holding it through the wait would
      // deadlock on the calls below.
      lk.unlock();
      // The peer finished; wait for this side's input, or for the connection to end.
      while (input_done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // The input thread may sit in a read that never ends, so the connection is checked every
        // 50 ms as a second way out.
        if (const auto r = conn.close_reason()) {
          done(r->kind == tr_net::CloseKind::application ? "closed " + std::to_string(r->code) + " " + r->reason
                                                         : "error " + tr_net::describe(*r));
          break;
        }
      }
      // Has no effect if an error or a close was recorded during the wait.
      done("finished");
      lk.lock();
    }
  }
  // By now the outcome is not empty, and done never changes one that is set, so it can be copied
  // without the lock. It is taken before the close below, which therefore cannot alter it.
  const std::string line = outcome;
  conn.close(0, "done");
  std::cerr << line << std::endl;
  // "finished" and "closed 7 busy" exit with 0, a line starting with "error" with 1.
  std::_Exit(line.rfind("error", 0) == 0 ? 1 : 0);
}

// Serves one connection and one stream. The router hands the connection from its handler to this
// thread through a promise, and pump then ends the process.
int run_pipe_listen(const std::string& key, const std::string& alpn, const std::string& addr_out,
                    const RelayArgs& relays) {
  auto ep = bind_endpoint(endpoint_options(key, "", relays));
  std::promise<Connection> first;
  std::atomic<bool> taken{false};
  auto arrived = first.get_future();
  auto router = tr_net::Router::builder(ep)
                    .accept(alpn,
                            [&](Connection c) {
                              // A promise can be set only once, and a second set_value would
                              // throw, so later connections are turned away here.
                              if (taken.exchange(true)) return;
                              first.set_value(std::move(c));
                            })
                    .spawn();
  const fs::path out(addr_out);
  // Written beside the target and renamed once the file is closed, so a test polling for the file
  // never reads half an address. For "addr.json" the text first goes to "addr.json.tmp".
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << ep->addr().to_json() << "\n";
    if (!f) throw std::runtime_error("cannot write " + addr_out);
  }
  fs::rename(tmp, out);
  // Waits without a time limit for the first connection.
  auto conn = arrived.get();
  try {
    auto s = conn.accept_bi();
    return pump(conn, s);
  } catch (const tr_net::Error& e) {
    std::cerr << "error " << e.what() << std::endl;
    std::_Exit(1);
  }
}

int run_pipe_dial(const std::string& key, const std::string& alpn, const std::string& addr_json,
                  const RelayArgs& relays) {
  // Parsed first, so a malformed address is reported by main before a key file is created or an
  // endpoint bound.
  const auto addr = tr_net::EndpointAddr::parse_json(addr_json);
  auto ep = bind_endpoint(endpoint_options(key, "", relays));
  try {
    auto conn = ep->dial(addr, alpn);
    auto s = conn.open_bi();
    return pump(conn, s);
  } catch (const tr_net::Error& e) {
    std::cerr << "error " << e.what() << std::endl;
    std::_Exit(1);
  }
}

// Called for each subcommand that opens an endpoint. All of them write to the same RelayArgs,
// which works because only one subcommand runs.
void add_relay_options(CLI::App& app, RelayArgs& relays) {
  app.add_option("--relay", relays.urls, "A relay URL (repeatable); none: relays off");
  app.add_option("--relay-ca", relays.ca_file, "PEM file of a CA trusted for relays besides the system's");
  app.add_option("--relay-token", relays.token, "The relays' access token");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("One endpoint of the Tallowreach peer-to-peer transport, for tests", "tr-p2p-probe");
  // Exactly one subcommand is accepted, so the subcommands can share the variables below; "to",
  // for example, serves both dial --to and pipe dial --addr.
  app.require_subcommand(1);
  RelayArgs relays;
  std::string key;
  std::string alpn;
  std::string bind;
  std::string to;
  std::string addr_out;
  std::size_t bytes = 1024 * 1024;
  std::size_t streams = 1;
  double timeout = 60;
  bool hold_until_direct = false;

  auto* listen = app.add_subcommand("listen", "Echo each frame of each stream; print this endpoint's address");
  listen->add_option("--key", key, "Key file (32 raw bytes; made when missing)")->required();
  listen->add_option("--alpn", alpn, "Application protocol")->required();
  listen->add_option("--bind", bind, "IPv4 address and port to bind, IP:PORT");
  add_relay_options(*listen, relays);

  auto* dial = app.add_subcommand("dial", "Send random frames on streams and check their echo");
  dial->add_option("--key", key, "Key file (32 raw bytes; made when missing)")->required();
  dial->add_option("--alpn", alpn, "Application protocol")->required();
  dial->add_option("--to", to, "The peer's address as JSON")->required();
  dial->add_option("--bytes", bytes, "Bytes per stream");
  dial->add_option("--streams", streams, "Streams");
  dial->add_option("--timeout", timeout, "Seconds for the whole run");
  dial->add_flag("--hold-until-direct", hold_until_direct, "Send each stream's second half once the path is direct");
  add_relay_options(*dial, relays);

  auto* pipe = app.add_subcommand("pipe", "Join standard input and output to one stream");
  pipe->require_subcommand(1);
  auto* pipe_listen = pipe->add_subcommand("listen", "Take the first stream of the first connection");
  pipe_listen->add_option("--key", key, "Key file (32 raw bytes; made when missing)")->required();
  pipe_listen->add_option("--alpn", alpn, "Application protocol")->required();
  pipe_listen->add_option("--addr-out", addr_out, "File to write this endpoint's address to")->required();
  add_relay_options(*pipe_listen, relays);
  auto* pipe_dial = pipe->add_subcommand("dial", "Dial and open one stream");
  pipe_dial->add_option("--key", key, "Key file (32 raw bytes; made when missing)")->required();
  pipe_dial->add_option("--alpn", alpn, "Application protocol")->required();
  pipe_dial->add_option("--addr", to, "The peer's address as JSON")->required();
  add_relay_options(*pipe_dial, relays);

  auto* id = app.add_subcommand("id", "Print the key's endpoint id");
  id->add_option("--key", key, "Key file (32 raw bytes; made when missing)")->required();

  // Returns from main by itself on --help or a parse error.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*listen) return run_listen(key, alpn, bind, relays);
    if (*dial) return run_dial(key, alpn, to, bytes, streams, timeout, hold_until_direct, relays);
    if (*pipe_listen) return run_pipe_listen(key, alpn, addr_out, relays);
    if (*pipe_dial) return run_pipe_dial(key, alpn, to, relays);
    // Creates the key when missing, so a test can learn an endpoint's id before starting it.
    if (*id) {
      std::cout << load_or_create_key(key).public_key().to_string() << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 1;
}
