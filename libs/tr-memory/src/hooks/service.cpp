/*
 * Lets a hook hand its request to a long-running local process over a Unix socket and take the
 * answer back. ask, on the hook's side, sends one frame with a shared memory descriptor beside its
 * first byte. Service accepts, decodes and queues it for a single worker thread, which runs the
 * handler and writes the answer. The word in that shared memory settles who deals with the
 * request: the side that first changes it from kOpen owns it, so a hook that stops waiting knows
 * whether its request may still run. A file lock keeps one service per folder.
 */
#include "tr_memory/hooks/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace tr_memory::service {

namespace {

using Clock = std::chrono::steady_clock;
using tr_core::UniqueFd;

// Must be 0: the memory behind the word starts out zero-filled, and nothing stores kOpen in it.
constexpr std::uint32_t kOpen = 0;
constexpr std::uint32_t kTakenByService = 1;
constexpr std::uint32_t kTakenByHook = 2;
constexpr std::uint32_t kMaxFrame = 64u << 20;
constexpr auto kReadLimit = std::chrono::seconds(1);

// The shared word of a request: who answers it.
class Claim {
 public:
  explicit Claim(int fd) {
    void* at = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) word_ = static_cast<std::atomic<std::uint32_t>*>(at);
  }
  Claim(Claim&& other) noexcept : word_(other.word_) { other.word_ = nullptr; }
  Claim& operator=(Claim&&) = delete;
  ~Claim() {
    if (word_ != nullptr) ::munmap(word_, sizeof(std::uint32_t));
  }
  bool valid() const { return word_ != nullptr; }
  // Sets the word from kOpen to `to`; false with `seen` when it was set already.
  bool take(std::uint32_t to, std::uint32_t& seen) {
    seen = kOpen;
    // The strong form fails only when the word really differs from kOpen; a spurious failure would
    // look like the other side's take.
    return word_->compare_exchange_strong(seen, to);
  }

 private:
  std::atomic<std::uint32_t>* word_ = nullptr;
};
// An atomic that used a lock would keep it in one process's own memory, where it could not guard a
// word shared by two.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Going through the descriptor keeps the path short however long the home's path is, since
// sun_path holds only about a hundred bytes, and it ties the name to the opened folder.
std::string socket_name(int folder_fd) { return fmt::format("/proc/self/fd/{}/memory.sock", folder_fd); }

bool address_of(const std::string& path, sockaddr_un& out) {
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  if (path.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, path.data(), path.size());
  return true;
}

// A string goes out as its length in four bytes, lowest first, then its bytes: "abc" becomes 3, 0,
// 0, 0, a, b, c.
void put_string(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += s;
}

// Reads the strings of a frame in order.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  std::optional<std::string> next() {
    // at_ never passes the end of data_, so the subtraction cannot wrap.
    if (data_.size() - at_ < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[at_ + i])) << (8 * i);
    at_ += 4;
    if (data_.size() - at_ < n) return std::nullopt;
    std::string out(data_.substr(at_, n));
    at_ += n;
    return out;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// The order must match decode. The env entries come last, behind their count in decimal, so two
// entries are sent as "2" and then two strings.
std::string encode(const Request& r) {
  std::string body;
  put_string(body, r.event);
  put_string(body, r.plain ? "1" : "0");
  put_string(body, r.input);
  put_string(body, r.cwd);
  put_string(body, r.fingerprint);
  put_string(body, std::to_string(r.env.size()));
  for (const auto& e : r.env) put_string(body, e);
  return body;
}

std::optional<Request> decode(std::string_view body) {
  Fields f(body);
  Request r;
  auto event = f.next(), plain = f.next(), input = f.next(), cwd = f.next(), print = f.next(), count = f.next();
  if (!event || !plain || !input || !cwd || !print || !count) return std::nullopt;
  r.event = std::move(*event);
  r.plain = *plain == "1";
  r.input = std::move(*input);
  r.cwd = std::move(*cwd);
  r.fingerprint = std::move(*print);
  const unsigned long n = std::strtoul(count->c_str(), nullptr, 10);
  // A count larger than the strings present stops at the first missing one, and the whole request
  // is refused.
  for (unsigned long i = 0; i < n; ++i) {
    auto e = f.next();
    if (!e) return std::nullopt;
    r.env.push_back(std::move(*e));
  }
  return r;
}

std::string frame(std::string_view body) {
  std::string out;
  put_string(out, body);
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The cast drops part milliseconds, so one is added: 2.7 ms left gives 2 and then 3. Less than 1
  // ms left gives 0, which makes poll check without waiting.
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Reads n bytes by the deadline; false on end of file, an error or the deadline.
bool read_exact(int fd, char* to, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Data that poll announced may not be there after all, so the read itself must not block; the
    // loop goes back to poll with the same deadline.
    const ssize_t got = ::recv(fd, to, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> read_frame(int fd, Clock::time_point deadline) {
  char head[4];
  if (!read_exact(fd, head, 4, deadline)) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  if (n > kMaxFrame) return std::nullopt;
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n, deadline)) return std::nullopt;
  return body;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would by default
    // end the process. On the hook's non-blocking socket a full buffer also counts as failure.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the first byte with the descriptor beside it, then the rest.
bool send_with_fd(int socket, std::string_view data, int fd) {
  char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  // One byte goes with the descriptor because receive_fd reads just one byte with it. data must
  // not be empty; a frame has at least its four length bytes.
  iovec io{const_cast<char*>(data.data()), 1};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1 && write_all(socket, data.substr(1));
}

// The first byte with the descriptor sent beside it; -1 for none.
bool receive_fd(int socket, char& first, UniqueFd& fd, Clock::time_point deadline) {
  pollfd p{socket, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, remaining_ms(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char control[CMSG_SPACE(sizeof(int))];
  iovec io{&first, 1};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c), sizeof(int));
      fd.reset(got);
    }
  }
  return fd.get() >= 0;
}

// The rest of a request frame whose first byte came with the claim.
std::optional<std::string> read_request(int socket, char first, Clock::time_point deadline) {
  char head[4];
  head[0] = first;
  if (!read_exact(socket, head + 1, 3, deadline)) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  if (n > kMaxFrame) return std::nullopt;
  std::string body(n, '\0');
  if (!read_exact(socket, body.data(), n, deadline)) return std::nullopt;
  return body;
}

std::string answer_frame(std::string_view status, std::string_view text) {
  // The two strings are framed again as one body: "declined" with an empty text is 12 + 4 = 16
  // bytes, or 20 with the frame's own length.
  std::string body;
  put_string(body, status);
  put_string(body, text);
  return frame(body);
}

}  // namespace

fs::path folder(const fs::path& home) { return home / "service"; }

// Both budgets run from start. With take 50 ms and limit 500 ms, a request still open and
// unanswered at 50 ms is taken back, while one the service has taken is awaited until 500 ms. The
// outcome failed means that the service will not run the request; lost means that it took the
// request but no whole answer came.
Reply ask(const fs::path& home, const Request& request, std::chrono::milliseconds take,
          std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  UniqueFd dir(::open(folder(home).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Anything but a folder there (or none) leaves no room for a service: none is started.
  if (dir.get() < 0) return {errno == ENOENT ? Outcome::absent : Outcome::failed, {}};
  sockaddr_un address{};
  if (!address_of(socket_name(dir.get()), address)) return {Outcome::failed, {}};
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return {Outcome::failed, {}};
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return {Outcome::absent, {}};
    return {Outcome::failed, {}};
  }
  UniqueFd word(::memfd_create("tr-claim", MFD_CLOEXEC));
  // A new memfd is empty; growing it adds four zero bytes, which read as kOpen.
  if (word.get() < 0 || ::ftruncate(word.get(), sizeof(std::uint32_t)) != 0) return {Outcome::failed, {}};
  Claim claim(word.get());
  if (!claim.valid()) return {Outcome::failed, {}};
  // The request is far below the socket's buffer: it goes in whole without waiting.
  if (!send_with_fd(sock.get(), frame(encode(request)), word.get())) return {Outcome::failed, {}};
  word.reset(-1);

  // Nothing to read by the budget: taken back, unless the service took it first and
  // its answer is on the way.
  std::uint32_t seen = kOpen;
  pollfd p{sock.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, remaining_ms(start + take));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 && claim.take(kTakenByHook, seen)) return {Outcome::failed, {}};
  const std::optional<std::string> body = read_frame(sock.get(), start + limit);
  // Closed unanswered: a refused peer, or a service that ended before or while running it.
  if (!body) return {claim.take(kTakenByHook, seen) ? Outcome::failed : Outcome::lost, {}};
  Fields f(*body);
  auto status = f.next();
  auto text = f.next();
  if (!status || !text) return {claim.take(kTakenByHook, seen) ? Outcome::failed : Outcome::lost, {}};
  if (*status == "answer") return {Outcome::answered, std::move(*text)};
  return {Outcome::declined, {}};
}

namespace {

struct Taken {
  UniqueFd socket;
  Request request;
};

class Service {
 public:
  Service(const Options& options, const Handler& handler) : options_(options), handler_(handler) {}

  // Returns false only when another service holds the lock, true once serving has ended, and
  // throws when the setup fails.
  bool run() {
    const fs::path dir = folder(options_.home);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw tr_core::Error(fmt::format("cannot create {}", dir.string()), {ec.message()});
    // The owner check, the chmod and the socket name below work on this descriptor, so they
    // concern one folder even if the path is replaced. fchmod refuses an O_PATH descriptor, which
    // is why chmod goes through /proc.
    folder_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder_.get() < 0)
      throw tr_core::Error(fmt::format("cannot open {}", dir.string()), {tr_core::os_error(errno)});
    struct stat st {};
    if (::fstat(folder_.get(), &st) != 0 || st.st_uid != ::geteuid())
      throw tr_core::Error(fmt::format("{} belongs to another user", dir.string()));
    // Owner only, whatever made the folder.
    if (::chmod((fmt::format("/proc/self/fd/{}", folder_.get())).c_str(), 0700) != 0)
      throw tr_core::Error(fmt::format("cannot restrict {}", dir.string()), {tr_core::os_error(errno)});
    lock_.reset(::open((dir / "memory.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock_.get() < 0) throw tr_core::Error(fmt::format("cannot open {}", (dir / "memory.lock").string()));
    // The lock is held as long as the Service lives. A second service stops here, before it warms
    // up or touches the socket file.
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (options_.warm) options_.warm();

    const std::string name = socket_name(folder_.get());
    sockaddr_un address{};
    if (!address_of(name, address)) throw tr_core::Error("the service socket's name is too long");
    ::unlink(name.c_str());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0) throw tr_core::Error("cannot make the service socket", {tr_core::os_error(errno)});
    // A socket file is made with mode 0777 less the mask, so 0177 leaves 0600. The mask belongs to
    // the whole process, so it is set before the worker starts and put back right after bind.
    const mode_t saved = ::umask(0177);
    const int bound = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(saved);
    // The home was removed while the models loaded: nothing is left to serve.
    if (bound != 0 && bind_error == ENOENT) return true;
    if (bound != 0) throw tr_core::Error("cannot bind the service socket", {tr_core::os_error(bind_error)});
    struct stat sock_st {};
    if (::stat(name.c_str(), &sock_st) == 0) socket_ino_ = sock_st.st_ino;
    if (::listen(listener_.get(), 64) != 0)
      throw tr_core::Error("cannot listen on the service socket", {tr_core::os_error(errno)});

    // Idle time counts from here, not from the start of warming up. Left at its default, last_
    // could make idle_over end the loop at once.
    last_ = Clock::now();
    std::thread worker([this] { work(); });
    accept_loop();
    {
      const std::lock_guard hold(lock_queue_);
      // Set under the mutex so that the worker cannot miss it between testing its condition and
      // going to sleep. work still empties the queue before it returns.
      stopping_ = true;
    }
    wake_.notify_all();
    worker.join();
    // Removed unless a later service has put its own in place.
    struct stat now_st {};
    if (::stat(name.c_str(), &now_st) == 0 && now_st.st_ino == socket_ino_) ::unlink(name.c_str());
    return true;
  }

 private:
  bool idle_over() {
    const std::lock_guard hold(lock_queue_);
    // busy_ keeps a long request from counting as idle time, while ended_ ends the service even
    // with requests queued.
    return ended_ || (queue_.empty() && !busy_ && Clock::now() - last_ >= options_.idle);
  }

  // Whether the socket file is still this service's: a removed home or another
  // service's socket ends it.
  bool still_bound() const {
    struct stat st {};
    // Looked up by path rather than through folder_, which would still refer to a folder that was
    // removed or renamed.
    return ::stat((folder(options_.home) / "memory.sock").c_str(), &st) == 0 && st.st_ino == socket_ino_;
  }

  void accept_loop() {
    while (!idle_over()) {
      pollfd p{listener_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready <= 0) {
        if (!still_bound()) return;
        continue;
      }
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) continue;
      // One deadline covers the whole request, because connections are read one at a time on this
      // thread.
      const auto deadline = Clock::now() + kReadLimit;
      char first = 0;
      UniqueFd word;
      if (!receive_fd(conn.get(), first, word, deadline)) continue;
      const auto body = read_request(conn.get(), first, deadline);
      if (!body) continue;
      auto request = decode(*body);
      Claim claim(word.get());
      std::uint32_t seen = kOpen;
      // The take comes last: a request that cannot be decoded leaves the word open, and the hook
      // gets failed rather than lost.
      if (!request || !claim.valid() || !claim.take(kTakenByService, seen)) continue;
      {
        const std::lock_guard hold(lock_queue_);
        queue_.push_back(Taken{std::move(conn), std::move(*request)});
        last_ = Clock::now();
      }
      wake_.notify_one();
    }
  }

  void work() {
    while (true) {
      Taken next;
      {
        std::unique_lock hold(lock_queue_);
        wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        // Set in the same locked step as the pop, so idle_over never sees an empty queue without
        // busy_ while a request is in hand.
        busy_ = true;
      }
      std::optional<std::string> answer;
      // A request with another fingerprint ends the service: it is declined, as are those still
      // queued, and accept_loop stops.
      if (next.request.fingerprint != options_.fingerprint) {
        const std::lock_guard hold(lock_queue_);
        ended_ = true;
      } else if (!ended()) {
        answer = run_one(next.request);
      }
      write_all(next.socket.get(), answer ? answer_frame("answer", *answer) : answer_frame("declined", ""));
      const std::lock_guard hold(lock_queue_);
      busy_ = false;
      last_ = Clock::now();
    }
  }

  bool ended() {
    const std::lock_guard hold(lock_queue_);
    return ended_;
  }

  // The request in the hook's environment and folder. The service goes back to its own
  // folder after it, so that it holds none of the agent's while it waits.
  std::optional<std::string> run_one(const Request& request) {
    // The working folder and the environment are process-wide, so requests must run one at a time,
    // as they do on the single worker. This descriptor is the way back.
    const UniqueFd own(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.get() < 0 || ::chdir(request.cwd.c_str()) != 0) return std::nullopt;
    // Goes back on each way out, a throw included. It is declared after own and so destroyed
    // first, while fd is still open.
    struct Back {
      int fd;
      ~Back() { (void)::fchdir(fd); }
    } back{own.get()};
    ::clearenv();
    for (const auto& entry : request.env) {
      // The split is at the first =, so "A=b=c" sets A to "b=c"; an entry with no name is skipped.
      const auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
    try {
      return handler_(request);
    } catch (const std::exception&) {
      // No answer becomes "declined" in work, and the service goes on with the next request.
      return std::nullopt;
    }
  }

  // The caller's objects must outlive the service, as they do in serve, which runs it within one
  // expression.
  const Options& options_;
  const Handler& handler_;
  UniqueFd folder_;
  UniqueFd lock_;
  UniqueFd listener_;
  ino_t socket_ino_ = 0;
  // Guards queue_, busy_, stopping_, ended_ and last_, which both threads use once the worker
  // runs.
  std::mutex lock_queue_;
  std::condition_variable wake_;
  std::deque<Taken> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  Clock::time_point last_;
};

}  // namespace

bool serve(const Options& options, const Handler& handler) {
  // A request is a few milliseconds of work on each of a few threads: on a busy machine each of them
  // waits less for a processor, which the hook's answer waits for.
  tr_core::platform::prefer_short_slices();
  return Service(options, handler).run();
}

}  // namespace tr_memory::service
