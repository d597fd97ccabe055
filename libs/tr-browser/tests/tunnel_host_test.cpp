// Browser Link's native-messaging host: its parts, and the real executable fed as Chrome feeds it (native-order
// length prefixes on its standard input), with a recording stand-in for ssh and with the real ssh and sshd, each
// host in a network namespace of its own since the local relay's port is fixed.
#include "tr_browser/tunnel_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "background.hpp"
#include "netns.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

// Checks the native-messaging host from the inside, by calling its functions on pipes and
// temporary folders, and from the outside, by running the built program. In the outside tests
// ChromeSide writes framed JSON to the program, which starts whatever TALLOWREACH_SSH names, and
// hands back the status messages in the order they arrive. HostTest steers its scripted ssh
// through mode files, so a mode has to be written before the start it is meant for, and counts
// starts by the files the script leaves. RealSsh joins two namespaces and checks that the tunnel
// carries traffic. Tests skip when their namespaces can't be made.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tunnel_host = tr_browser::tunnel_host;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kId = "mepefmgjjlcgnemjajmgglmkhnpfdeeg";
const std::string kOrigin = "chrome-extension://" + kId + "/";
constexpr const char* kNotAHost = "that isn't a host name or IP address";
constexpr const char* kForward = "debug1: remote forward success for: listen 127.0.0.1:3340, connect 127.0.0.1:3340";

std::string frame(std::string_view body) {
  // The prefix counts bytes, not characters, so a two-byte letter such as é adds two.
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out + std::string(body);
}

// Lets a test announce a length without sending the body that should follow it.
std::string prefix_only(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

json status(const std::string& state, const std::string& host, std::optional<std::string> error = std::nullopt) {
  json v = {{"host", host}, {"state", state}, {"type", "status"}};
  // Without an error the key is left out, not set to null, so comparing with this value also
  // proves that the host sent no error.
  if (error) v["error"] = *error;
  return v;
}

// A pipe whose write end takes `bytes` on a thread of its own and is then closed (or kept open).
class Fed {
 public:
  // Writing happens on a second thread because a pipe's buffer is usually smaller than the
  // one-mebibyte messages. Written from the test's own thread, such a message would block before
  // read_message got to run.
  explicit Fed(std::string bytes, bool close_after = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
      // The closure owns the bytes, so this view stays valid after the constructor has returned.
      // One write may take only part of them, hence the loop.
      std::string_view left = bytes;
      while (!left.empty()) {
        const ssize_t n = ::write(write_, left.data(), left.size());
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      // The -1 tells the destructor that this end is already closed. Closing it is what lets a
      // reader see the end of the input.
      if (close_after) ::close(std::exchange(write_, -1));
    });
  }
  ~Fed() {
    ::close(read_);
    // The writer thread may still change write_, so it is looked at only after the join.
    writer_.join();
    if (write_ >= 0) ::close(write_);
  }
  int fd() const { return read_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread writer_;
};

TEST(TunnelHost, TheExtensionIdIsChromesDigestOfThePublicKey) {
  // sha256 of the DER key, first 32 hex digits, 0-f written a-p: worked out by hand with sha256sum and tr.
  EXPECT_EQ(tunnel_host::browser_link_id(), kId);
  // Text that can't be decoded gives an empty id, not an exception.
  EXPECT_EQ(tunnel_host::extension_id("not base64!"), "");
}

TEST(TunnelHost, ValidHostsAreShortAsciiNamesThatCannotBeOptions) {
  for (const char* ok :
       {"example.com", "me@example.com", "10.0.0.1", "::1", "[fe80::1%eth0]", "fe80::1%eth0", "dev_box-2", "a"})
    EXPECT_TRUE(tunnel_host::valid_host(ok)) << ok;
  // 255 bytes is the longest host accepted; the list below starts its length check at 256.
  const std::string longest(255, 'a');
  EXPECT_TRUE(tunnel_host::valid_host(longest));
  // A leading dash is refused because ssh would read the host as an option. The last entry passes
  // its length, 3, because a std::string built from the bare literal would stop at the zero byte
  // and test only "a".
  for (const std::string& bad :
       {std::string(), std::string(256, 'a'), std::string("-oProxyCommand=touch x"), std::string("-p"),
        std::string("a b"), std::string("a\tb"), std::string("h\xc3\xbc"), std::string("a;b"), std::string("a/b"),
        std::string("$(x)"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_FALSE(tunnel_host::valid_host(bad)) << bad;
}

TEST(TunnelHost, SshGetsTheForwardAndTheTargetAfterTheEndOfOptions) {
  const auto command = tunnel_host::ssh_command("me@box", "/opt/ssh");
  EXPECT_EQ(command.program, "/opt/ssh");
  // BatchMode keeps ssh from waiting at a prompt nobody can answer, and ExitOnForwardFailure makes
  // it end if the remote port can't be taken. The two ServerAlive options drop a silent connection
  // after about 15 × 3 = 45 seconds. The "--" has to stand right before the target, so that the
  // target can't be taken for an option.
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"-v", "-N", "-T", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                                      "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o",
                                      "ServerAliveCountMax=3", "-R", "127.0.0.1:3340:127.0.0.1:3340", "--", "me@box"}));
}

TEST(TunnelHost, SshErrorsTakeTheLastTwoLinesThatAreNotDebug) {
  const std::string hint =
      " (ssh can't sign in without a prompt: check your key, and on a managed development machine get fresh sign-in "
      "credentials with its sign-in tool first)";
  struct Case {
    std::vector<std::string> lines;
    std::optional<int> code;
    std::string want;
  };
  // Debug and blank lines are dropped first, and the last two of the rest are joined with a space.
  // In the first case "one", "two" and "three" remain, which gives "two three". The exit code is
  // used only when no line remains, with "?" for an unknown one. The sign-in hint follows when the
  // kept text says "Permission denied", even if that isn't the last line.
  const Case cases[] = {
      {{"debug1: x", "one", "  ", "two", "debug2: y", "three"}, 255, "two three"},
      {{"only"}, 1, "only"},
      {{"debug1: a", "", "\t"}, 255, "ssh stopped (exit 255)"},
      {{}, std::nullopt, "ssh stopped (exit ?)"},
      {{}, -1, "ssh stopped (exit -1)"},
      {{"debug1: Next authentication method: publickey", "me@box: Permission denied (publickey)."},
       255,
       "me@box: Permission denied (publickey)." + hint},
      {{"Warning: x", "Permission denied, please try again.", "Connection closed"},
       255,
       "Permission denied, please try again. Connection closed" + hint},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_host::ssh_error(c.lines, c.code), c.want) << c.want;
}

TEST(TunnelHost, StatusMembersComeInTheByteOrderOfTheirNames) {
  // The comparison is on the written text, so it also fixes the order of the members and the
  // absence of spaces. A missing error leaves no "error" member behind.
  EXPECT_EQ(tr_core::json::write(tunnel_host::status("error", "h", "why")),
            R"({"error":"why","host":"h","state":"error","type":"status"})");
  EXPECT_EQ(tr_core::json::write(tunnel_host::status("off", "", std::nullopt)),
            R"({"host":"","state":"off","type":"status"})");
}

TEST(TunnelHost, MessagesAreReadUpToOneMebibyte) {
  // Exactly 1 MiB of JSON.
  const std::string padding(tunnel_host::kMaxMessage - std::string(R"({"p":""})").size(), 'x');
  // The frame around the padding, {"p":""}, takes 8 bytes, so the padding is 8 bytes short of the
  // limit.
  const std::string largest = R"({"p":")" + padding + R"("})";
  ASSERT_EQ(largest.size(), tunnel_host::kMaxMessage);
  {
    // Three messages share one pipe, so each read has to take exactly its own bytes and leave the
    // rest. The last is cut to 2 of the 4 prefix bytes.
    Fed fed(frame(R"({"type":"stop"})") + frame(largest) + frame("[1]").substr(0, 2));
    EXPECT_EQ(tunnel_host::read_message(fed.fd()), json({{"type", "stop"}}));
    EXPECT_EQ(tunnel_host::read_message(fed.fd())->at("p").get<std::string>().size(), padding.size());
    EXPECT_EQ(tunnel_host::read_message(fed.fd()), std::nullopt);  // the end inside the prefix
  }
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The 200 nested arrays are well formed, so their refusal shows a limit on depth. The last case
  // keeps the 4 prefix bytes and 6 of the 15 body bytes: an end inside the body is an error, while
  // an end inside the prefix counts as the end of the input.
  const Case cases[] = {
      {frame(""), "message is not JSON"},
      {frame("{\"type\""), "message is not JSON"},
      {frame("\xff"), "message is not JSON"},
      {frame(std::string(200, '[') + std::string(200, ']')), "message is not JSON"},
      {frame(R"({"type":"stop"})").substr(0, 10), "the message ended early"},
  };
  for (const auto& c : cases) {
    Fed fed(c.bytes);
    EXPECT_EQ(tr_test::message_of([&] { (void)tunnel_host::read_message(fed.fd()); }), c.error) << c.bytes;
  }
}

TEST(TunnelHost, AnOversizedLengthIsRefusedBeforeItsBodyIsWaitedFor) {
  // The first length is one byte over the limit. The second is the largest the prefix can hold,
  // and would turn negative if it were read as a signed 32-bit number.
  for (std::uint32_t length : {std::uint32_t{1048577}, std::uint32_t{0xffffffff}}) {
    // The writer stays open: a reader that waited for the body would never return.
    Fed fed(prefix_only(length), false);
    EXPECT_EQ(tr_test::message_of([&] { (void)tunnel_host::read_message(fed.fd()); }),
              "message of " + std::to_string(length) + " bytes is too large");
  }
}

TEST(TunnelHost, WritingToAClosedReaderFailsWithoutTheSignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The test
  // can go on only if the failure comes back as an error instead.
  EXPECT_FALSE(tr_test::message_of([&] { tunnel_host::write_message(fds[1], json::object()); }).empty());
  ::close(fds[1]);
  int ok[2];
  ASSERT_EQ(::pipe(ok), 0);
  // The é has to come out as its two UTF-8 bytes, not as an escape, and the prefix has to count
  // both: the body is 10 bytes long. A message this small fits in the pipe, so nothing needs to
  // read it meanwhile.
  tunnel_host::write_message(ok[1], json({{"a", "é"}}));
  ::close(ok[1]);
  // The file is read to its end, so the write end has to be closed before this line or the read
  // would keep waiting.
  EXPECT_EQ(tr_test::read_file("/proc/self/fd/" + std::to_string(ok[0])), frame(R"({"a":"é"})"));
  ::close(ok[0]);
}

TEST(TunnelHost, RandomAndCutInputNeverCrashesOrHangs) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  const std::string valid = frame(R"({"type":"start","host":"me@box"})");
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    // The rounds take the four kinds of input in turn, 750 of each in 3000.
    switch (round % 4) {
      case 0:  // noise
        for (int i = static_cast<int>(random() % 64); i > 0; --i) bytes += static_cast<char>(random());
        break;
      case 1:  // a valid message cut anywhere
        bytes = valid.substr(0, random() % valid.size());
        break;
      case 2: {  // a valid message with one byte changed
        bytes = valid;
        // The changed byte can fall in the prefix as well as in the body, so this gives wrong
        // lengths as well as broken JSON.
        bytes[random() % bytes.size()] = static_cast<char>(random());
        break;
      }
      default:  // a small length with noise after it
        // The length and the noise are drawn separately, each from 0 to 39, so the body may be
        // complete, too short or followed by extra bytes.
        bytes = prefix_only(random() % 40);
        for (int i = static_cast<int>(random() % 40); i > 0; --i) bytes += static_cast<char>(random());
    }
    Fed fed(bytes);
    try {
      // The cap of 100 reads ends the loop even if the reader never reports the end of the input.
      // Another type of exception than the one caught below fails the test.
      for (int reads = 0; reads < 100 && tunnel_host::read_message(fed.fd()); ++reads) {
      }
    } catch (const tr_core::Error&) {
      // Refused input ends the reading.
    }
  }
}

TEST(TunnelHost, ManifestFoldersAreTheBrowsersThatExistInOrder) {
  tr_test::TempDir home;
  EXPECT_TRUE(tunnel_host::manifest_dirs(std::nullopt, home.path()).empty());
  // An empty home finds no folder, instead of leading to paths relative to the current one.
  EXPECT_TRUE(tunnel_host::manifest_dirs(std::nullopt, "").empty());
  fs::create_directories(home / ".config/chromium");
  fs::create_directories(home / ".config/google-chrome-unstable");
  tr_test::write_file(home / ".config/google-chrome-beta", "a file, not a browser");
  // The result follows a fixed order of browsers, not the order of creation: chromium was made
  // first here but comes last. The beta entry is left out because it is a file.
  EXPECT_EQ(tunnel_host::manifest_dirs(std::nullopt, home.path()),
            (std::vector<fs::path>{home / ".config/google-chrome-unstable/NativeMessagingHosts",
                                   home / ".config/chromium/NativeMessagingHosts"}));
  fs::create_directories(home / ".config/google-chrome");
  EXPECT_EQ(tunnel_host::manifest_dirs(std::nullopt, home.path()).front(),
            home / ".config/google-chrome/NativeMessagingHosts");
  // A folder given explicitly is taken as it is, alone and without having to exist.
  EXPECT_EQ(tunnel_host::manifest_dirs(fs::path("/nowhere/nmh"), home.path()), (std::vector<fs::path>{"/nowhere/nmh"}));
  // An empty path counts as none given, so the search of the home runs and finds the three
  // browsers made above.
  EXPECT_EQ(tunnel_host::manifest_dirs(fs::path(), home.path()).size(), 3u);
}

// The comparison is byte for byte, so indentation, member order, escapes and the final newline
// matter. The path reads /opt/tr "x"\y/tr once the escapes are undone.
const std::string kManifest = R"({
  "allowed_origins": [
    "chrome-extension://mepefmgjjlcgnemjajmgglmkhnpfdeeg/"
  ],
  "description": "Tallowreach Browser Link: opens the SSH tunnel for \"Over SSH\"",
  "name": "com.tallowreach.browser_link",
  "path": "/opt/tr \"x\"\\y/tr",
  "type": "stdio"
}
)";

TEST(TunnelHost, InstallWritesTheManifestOnceIntoEveryFolder) {
  tr_test::TempDir dir;
  // Neither folder exists yet, nor do their parents, so install has to create the whole chain.
  const std::vector<fs::path> dirs{dir / "a/NativeMessagingHosts", dir / "b/c"};
  // The space, quotes and backslash check that the path is escaped as JSON.
  const fs::path exe = "/opt/tr \"x\"\\y/tr";
  const auto files = tunnel_host::install(exe, dirs);
  ASSERT_EQ(files, (std::vector<fs::path>{dirs[0] / "com.tallowreach.browser_link.json",
                                          dirs[1] / "com.tallowreach.browser_link.json"}));
  for (const auto& f : files) EXPECT_EQ(tr_test::read_file(f), kManifest);
  // A second run leaves both files as they are.
  struct stat before {};
  ASSERT_EQ(::stat(files[0].c_str(), &before), 0);
  EXPECT_EQ(tunnel_host::install(exe, dirs), files);
  struct stat after {};
  ASSERT_EQ(::stat(files[0].c_str(), &after), 0);
  // A rewrite that puts a new file in place of the old would show as a changed inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // One character off, bytes that are not UTF-8, a moved program: rewritten.
  std::string off = kManifest;
  // "stdio" becomes "Stdio", which keeps the length, so comparing sizes alone would miss the
  // change.
  off[off.find("stdio")] = 'S';
  tr_test::write_file(files[0], off);
  tr_test::write_file(files[1], "\xff\xfe");
  EXPECT_EQ(tunnel_host::install(exe, dirs), files);
  for (const auto& f : files) EXPECT_EQ(tr_test::read_file(f), kManifest);
  tunnel_host::install("/elsewhere/tr", dirs);
  EXPECT_EQ(tr_core::json::parse(tr_test::read_file(files[1]))["path"], "/elsewhere/tr");
  // A path that is not UTF-8 is written with the replacement character.
  EXPECT_EQ(tunnel_host::manifest_json("/opt/\xff/tr")["path"], "/opt/\xef\xbf\xbd/tr");
}

TEST(TunnelHost, InstallFailuresNameTheFolderOrFile) {
  tr_test::TempDir dir;
  // An empty list of folders is an error, since otherwise the call would report success without
  // installing anything.
  EXPECT_EQ(tr_test::message_of([&] { tunnel_host::install("/opt/tr", {}); }),
            "no Chrome profile folder found for this user");
  tr_test::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so the second folder can't be created.
  // The folders are handled in order and earlier work isn't undone.
  EXPECT_EQ(tr_test::message_of([&] {
              tunnel_host::install("/opt/tr", {dir / "ok", dir / "file/sub"});
            }),
            "creating " + (dir / "file/sub").string());
  EXPECT_TRUE(fs::exists(dir / "ok/com.tallowreach.browser_link.json"));  // the folder before stays
  // A folder with the manifest's own name makes the write fail, although its parent exists.
  fs::create_directories(dir / "taken/com.tallowreach.browser_link.json");
  EXPECT_EQ(tr_test::message_of([&] { tunnel_host::install("/opt/tr", {dir / "taken"}); }),
            "writing " + (dir / "taken/com.tallowreach.browser_link.json").string());
}

// The real executable started as Chrome starts it, its standard error kept in a file.
class ChromeSide {
 public:
  // argv must not be empty and its first entry must be a path, since posix_spawn, unlike
  // posix_spawnp, doesn't search PATH. Entries in env replace inherited variables of the same
  // name.
  ChromeSide(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& err_file) {
    int in[2];
    int out[2];
    // With O_CLOEXEC the child keeps only the ends copied onto its standard streams below, as
    // those copies lose the flag. A child that also held the write end of its own input would
    // never see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // An overridden name is left out here, so the child doesn't get the variable twice.
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into env_text, so they are taken only once the list is complete; a later
    // push_back could move the strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Truncating means that a test starting several hosts with the same file sees only the last
    // one's errors.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed just above. A copy kept here would stop reads of out_ from ever
    // reaching the end.
    in_ = in[1];
    out_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  // Closing the input asks the host to end by itself. The zero wait then checks just once, and a
  // host still running is killed and reaped so that it doesn't outlast the test.
  ~ChromeSide() {
    close_input();
    if (pid_ > 0 && wait(0ms) == -1) {
      ::kill(pid_, SIGKILL);
      (void)wait(10s);
    }
    ::close(out_);
  }
  ChromeSide(const ChromeSide&) = delete;
  ChromeSide& operator=(const ChromeSide&) = delete;

  // The constructor ignores SIGPIPE, so writing to a host that has ended returns an error here,
  // and the rest of the bytes is dropped.
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const json& message) { send_raw(frame(tr_core::json::write(message))); }
  void close_input() {
    // The -1 makes a second call do nothing, which matters because the destructor calls this again
    // after tests that closed the input themselves.
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

  // The next message from the host; none when none comes in time or its output ends.
  std::optional<json> next(std::chrono::milliseconds timeout = 15s) {
    // One deadline covers the whole call, so a message arriving in pieces doesn't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (buffer_.size() >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, buffer_.data(), 4);
        // A message is taken only when its prefix and body are both there: a 15-byte body needs 19
        // bytes in the buffer.
        if (buffer_.size() >= 4 + length) {
          json v = json::parse(buffer_.substr(4, length));
          // Bytes after this message stay for the next call, since one read can bring several
          // messages.
          buffer_.erase(0, 4 + length);
          return v;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // Zero means that time ran out and a negative result means an error; both give none.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The exit status, or -1 when the host has not ended in time.
  int wait(std::chrono::milliseconds timeout = 15s) {
    // A child can be reaped only once, so its status is kept for later calls, the destructor's
    // among them.
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A death by signal is reported as 128 plus the signal's number, as shells do, so SIGKILL
        // gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return *status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Whatever the host still wrote on its standard output, after it ended.
  std::string rest() {
    char buf[65536];
    // The loop reads until the output ends, and blocks while a process still holds the write end.
    // The result starts with bytes that next() read but never handed out.
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) buffer_.append(buf, static_cast<std::size_t>(n));
    return std::exchange(buffer_, {});
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Bytes read from the host that haven't yet made up a returned message.
  std::string buffer_;
  // Empty until the host has been reaped.
  std::optional<int> status_;
};

// Signal 0 only checks that the process exists. One that has ended but hasn't been reaped still
// counts as alive, which is why tests may have to poll for the change.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A stand-in for ssh that records each start's arguments (calls/N, its pid in calls/N.pid) and acts as the file
// mode-N, else the file mode, says: "hold" waits; "up" reports the forward and waits; "drop" reports it and loses
// the connection; "denied" and "silent" fail at once; "signal" is killed.
const char* const kFakeSsh = R"(#!/bin/sh
dir=$(dirname "$0")
n=$(($(ls "$dir/calls" | grep -c pid) + 1))
printf '%s\n' "$@" > "$dir/calls/$n"
echo $$ > "$dir/calls/$n.pid"
mode=$(cat "$dir/mode-$n" 2>/dev/null || cat "$dir/mode")
case "$mode" in
  hold) echo "debug1: Connecting to box" >&2; exec sleep 120;;
  up) echo "debug1: Connecting to box" >&2; echo "debug1: remote forward success for: listen 127.0.0.1:3340, connect 127.0.0.1:3340" >&2; exec sleep 120;;
  drop) echo "debug1: remote forward success for: listen 127.0.0.1:3340, connect 127.0.0.1:3340" >&2
        echo "debug1: channel 0: free" >&2; echo "Connection to box closed by remote host." >&2
        echo "Transferred: sent 2, received 3 bytes" >&2; exit 255;;
  denied) echo "debug1: Next authentication method: publickey" >&2; echo "me@box: Permission denied (publickey)." >&2; exit 255;;
  silent) echo "debug1: Reading configuration data" >&2; exit 255;;
  signal) kill -9 $$;;
esac
)";

// Each test gets its own folder with the script, its mode files and its record of calls, so call
// numbers start at 1 in each test.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "ssh/calls");
    tr_test::write_file(dir_ / "ssh/ssh", kFakeSsh);
    fs::permissions(dir_ / "ssh/ssh", fs::perms::owner_all);
    // Unless a test says otherwise, ssh waits without ever reporting the forward.
    mode("hold");
  }

  // With a call number the mode applies to that start alone and wins over the general one:
  // mode("drop", 1) and mode("up", 2) make the first start fail and the second hold.
  void mode(const std::string& m, std::optional<int> call = std::nullopt) {
    tr_test::write_file(dir_ / "ssh" / (call ? "mode-" + std::to_string(*call) : std::string("mode")), m + "\n");
  }
  // The arguments of the nth start of ssh, once it recorded them.
  std::vector<std::string> call(int n) {
    const fs::path file = dir_ / "ssh/calls" / std::to_string(n);
    const fs::path pid = dir_ / "ssh/calls" / (std::to_string(n) + ".pid");
    // The script writes the pid file after the arguments, so once it exists the arguments are
    // complete. The wait is at most about 5 seconds, 500 × 10 ms.
    for (int i = 0; i < 500 && !fs::exists(pid); ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> args;
    std::string text = tr_test::read_file(file);
    // The script wrote one argument per line; each turn takes the first line and erases it with
    // its newline.
    for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
      args.push_back(text.substr(0, nl));
    return args;
  }
  // The script records its shell's pid, and exec keeps that pid, so in the waiting modes it is
  // also the pid of the running sleep.
  pid_t pid_of(int n) { return std::stoi(tr_test::read_file(dir_ / "ssh/calls" / (std::to_string(n) + ".pid"))); }
  int calls() {
    int n = 0;
    // Each start leaves two files, and counting only those ending in .pid counts it once.
    for (const auto& e : fs::directory_iterator(dir_ / "ssh/calls")) n += e.path().extension() == ".pid";
    return n;
  }

  // The host in a network namespace of its own (the relay's port is fixed); none when namespaces cannot be made.
  std::unique_ptr<ChromeSide> host(const std::string& origin = kOrigin) {
    // The namespace is made on first use and then shared by the hosts of one test. Tests that use
    // only plain_host need no right to create one.
    if (!ns_) ns_.emplace("trnmh", std::vector<std::string>{"h"});
    if (!ns_->why().empty()) return nullptr;
    return plain_host(ns_->in("h", {(tr_test::bin_dir() / "tr").string(), origin}));
  }
  // Runs the host in the test's own network, which suits tests whose requests never start a tunnel
  // and so leave the fixed port alone.
  std::unique_ptr<ChromeSide> plain_host(const std::vector<std::string>& argv) {
    return std::make_unique<ChromeSide>(argv, std::map<std::string, std::string>{{"TALLOWREACH_SSH", ssh()}},
                                        dir_ / "stderr");
  }
  std::string ssh() const { return (dir_ / "ssh/ssh").string(); }
  std::string err() const { return tr_test::read_file(dir_ / "stderr"); }

  tr_test::TempDir dir_;
  std::optional<tr_test::Netns> ns_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper.
#define HOST_OR_SKIP(var, ...)  \
  auto var = host(__VA_ARGS__); \
  if (!(var)) GTEST_SKIP() << ns_->why()

std::vector<std::string> ssh_args(const std::string& target) {
  // The program's name isn't among the arguments, so any name serves here.
  auto c = tunnel_host::ssh_command(target, "ssh");
  return c.args;
}

TEST_F(HostTest, OnlyBrowserLinkIsServedWhateverNameStartedTheProgram) {
  const fs::path bin = tr_test::bin_dir();
  struct Case {
    std::string program;
    std::string origin;
    bool served;
  };
  // The served forms show that repeated prefixes and trailing slashes are dropped before the id is
  // compared. What is left has to match exactly: one letter less, one more, capitals or a path
  // after it are refused.
  const Case cases[] = {
      {"tr", kOrigin, true},
      {"tr", "chrome-extension://" + kId + "///", true},
      {"tr", "chrome-extension://" + kId, true},
      {"tr", "chrome-extension://chrome-extension://" + kId + "/", true},
      // The desktop's own name: Chrome starts whatever the manifest names.
      {"tallowreach", kOrigin, true},
      {"tr", "chrome-extension://", false},
      {"tr", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", false},
      {"tr", "chrome-extension://" + kId.substr(0, 31) + "/", false},
      {"tr", "chrome-extension://" + kId + "x/", false},
      {"tr", "chrome-extension://" + kId + "/path", false},
      {"tallowreach", "chrome-extension://MEPEFMGJJLCGNEMJAJMGGLMKHNPFDEEG/", false},
  };
  for (const auto& c : cases) {
    // No tunnel is asked for, so no namespace is needed.
    auto side = plain_host({(bin / c.program).string(), c.origin});
    if (c.served) {
      side->send({{"type", "stop"}});
      // A stop with nothing running is still answered, with an empty host.
      EXPECT_EQ(side->next(), status("off", "")) << c.origin;
      side->close_input();
      EXPECT_EQ(side->wait(), 0) << c.origin;
      EXPECT_EQ(side->rest(), "");
    } else {
      // Nothing was sent and the input is still open, so the refusal has to come from the origin
      // alone, before a message is waited for.
      EXPECT_EQ(side->wait(), 1) << c.origin;
      EXPECT_EQ(side->rest(), frame(R"({"error":"unknown extension","host":"","state":"error","type":"status"})"))
          << c.origin;
      EXPECT_EQ(err(), "Error: refusing " + c.origin + ": not the Browser Link extension\n");
    }
  }
  EXPECT_EQ(calls(), 0);
}

TEST_F(HostTest, RequestsThatStartNoSshAreAnsweredOrIgnored) {
  auto side = plain_host({(tr_test::bin_dir() / "tr").string(), kOrigin});
  // Ignored: no type, a type that is no text, another word, not an object.
  for (const json& m :
       {json{{"host", "box"}}, json{{"type", 1}}, json{{"type", "Start"}}, json::array({"start"}), json("stop")})
    side->send(m);
  side->send({{"type", "stop"}});
  // Replies come in order, so getting this one first proves that the five messages before it had
  // no answer.
  EXPECT_EQ(side->next(), status("off", ""));
  struct Case {
    json host;
    std::string reported;
  };
  // A missing host or one that isn't text is reported as empty. Others are reported after
  // trimming, as " -p 22 box " shows: the surrounding spaces go before the check, so they can't
  // hide the leading dash.
  const Case refused[] = {
      {json(), ""},
      {json(7), ""},
      {"  ", ""},
      {"-oProxyCommand=touch /tmp/x", "-oProxyCommand=touch /tmp/x"},
      {" -p 22 box ", "-p 22 box"},
      {"a b", "a b"},
      {"b\xc3\xbcro", "b\xc3\xbcro"},
      {std::string(256, 'h'), std::string(256, 'h')},
  };
  for (const auto& c : refused) {
    json m = {{"type", "start"}};
    // A null entry stands for a message without the member.
    if (!c.host.is_null()) m["host"] = c.host;
    side->send(m);
    EXPECT_EQ(side->next(), status("error", c.reported, kNotAHost)) << c.host;
  }
  side->close_input();
  EXPECT_EQ(side->wait(), 0);
  EXPECT_EQ(calls(), 0);
}

TEST_F(HostTest, ATunnelGoesUpRetriesAfterADropAndStops) {
  HOST_OR_SKIP(side);
  // The first ssh reports the forward and then loses the connection; the second stays up.
  mode("drop", 1);
  mode("up", 2);
  side->send({{"type", "start"}, {"host", " \t me@box.example \n"}});
  const std::string h = "me@box.example";
  EXPECT_EQ(side->next(), status("connecting", h));
  EXPECT_EQ(side->next(), status("up", h));
  // The script's last two lines that aren't debug output become the reason.
  EXPECT_EQ(side->next(),
            status("retrying", h, "Connection to box closed by remote host. Transferred: sent 2, received 3 bytes"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(side->next(), status("retrying", h));
  // The second "retrying", without an error, comes only after a pause. The clock starts once the
  // first has been read, so the bound is a minimum that leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 4500ms);
  EXPECT_EQ(side->next(), status("up", h));
  EXPECT_EQ(call(1), ssh_args(h));
  EXPECT_EQ(call(2), ssh_args(h));
  const pid_t second = pid_of(2);
  EXPECT_TRUE(alive(second));
  side->send({{"type", "stop"}});
  EXPECT_EQ(side->next(), status("off", ""));
  // The "off" may arrive before the process is gone, so its end is polled for up to about 5
  // seconds.
  for (int i = 0; i < 500 && alive(second); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(second));
  // A second stop still answers.
  side->send({{"type", "stop"}});
  EXPECT_EQ(side->next(), status("off", ""));
  side->close_input();
  EXPECT_EQ(side->wait(), 0);
  EXPECT_EQ(side->rest(), "");
  // Still two: neither stop led to another start.
  EXPECT_EQ(calls(), 2);
}

TEST_F(HostTest, ATunnelThatNeverCameUpReportsWhySshEndedAndIsNotRetried) {
  const std::string hint =
      " (ssh can't sign in without a prompt: check your key, and on a managed development machine get fresh sign-in "
      "credentials with its sign-in tool first)";
  HOST_OR_SKIP(side);
  struct Case {
    std::string mode;
    std::string error;
  };
  // A process killed by a signal has no exit code, which gives the "?" in the last case.
  const Case cases[] = {
      {"denied", "me@box: Permission denied (publickey)." + hint},
      {"silent", "ssh stopped (exit 255)"},
      {"signal", "ssh stopped (exit ?)"},
  };
  int n = 0;
  // One host serves the three cases, so a failed tunnel has to leave it ready for the next start.
  for (const auto& c : cases) {
    mode(c.mode);
    side->send({{"type", "start"}, {"host", "box"}});
    EXPECT_EQ(side->next(), status("connecting", "box")) << c.mode;
    EXPECT_EQ(side->next(), status("error", "box", c.error)) << c.mode;
    EXPECT_EQ(calls(), ++n);
  }
  // No retry comes.
  EXPECT_EQ(side->next(6s), std::nullopt);
  // The 6 seconds of silence above outlast the pause before a retry, so a planned one would have
  // shown up in the count.
  EXPECT_EQ(calls(), n);
}

TEST_F(HostTest, AStartReplacesTheTunnelAndARefusedTargetLeavesItRunning) {
  HOST_OR_SKIP(side);
  mode("up");
  side->send({{"type", "start"}, {"host", "one"}});
  EXPECT_EQ(side->next(), status("connecting", "one"));
  EXPECT_EQ(side->next(), status("up", "one"));
  side->send({{"type", "start"}, {"host", "bad host"}});
  // The target is checked before the running tunnel is touched, so "one" keeps its ssh.
  EXPECT_EQ(side->next(), status("error", "bad host", kNotAHost));
  EXPECT_TRUE(alive(pid_of(1)));
  side->send({{"type", "start"}, {"host", "two"}});
  // The replaced tunnel sends no "off"; the next message already belongs to the new one.
  EXPECT_EQ(side->next(), status("connecting", "two"));
  EXPECT_EQ(side->next(), status("up", "two"));
  EXPECT_EQ(call(2), ssh_args("two"));
  for (int i = 0; i < 500 && alive(pid_of(1)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid_of(1)));
  // Closing the input stops the tunnel and ends the host without a last status.
  const pid_t second = pid_of(2);
  const auto closed = std::chrono::steady_clock::now();
  side->close_input();
  EXPECT_EQ(side->wait(), 0);
  // The host doesn't leave at once: at least 190 ms have to pass between the end of its input and
  // its exit.
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 190ms);
  EXPECT_EQ(side->rest(), "");
  // There is no polling here: by the time the host has ended, its ssh must be gone and reaped.
  EXPECT_FALSE(alive(second));
  EXPECT_EQ(err(), "");
}

TEST_F(HostTest, AMissingSshIsReported) {
  HOST_OR_SKIP(side);
  // With the script gone the start itself fails, after "connecting" has already been sent.
  fs::remove(dir_ / "ssh/ssh");
  side->send({{"type", "start"}, {"host", "box"}});
  EXPECT_EQ(side->next(), status("connecting", "box"));
  EXPECT_EQ(side->next(), status("error", "box", "couldn't run ssh: No such file or directory"));
}

TEST_F(HostTest, ARelayThatCannotStartIsReportedAndTriedAgainOnTheNextStart) {
  HOST_OR_SKIP(side);
  // The port is taken by a socket that does not listen: the probe finds nobody and the bind fails.
  tr_test::Background holder(
      ns_->in("h", {"/usr/bin/python3", "-c",
                    "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',3340))\nprint('held',flush=True)\n"
                    "time.sleep(3)\n"}));
  // Waiting for this line makes sure that the port is taken before the host tries it.
  ASSERT_EQ(holder.line(), "held");
  side->send({{"type", "start"}, {"host", "box"}});
  const auto failed = side->next();
  ASSERT_TRUE(failed);
  // The failure is the first message, without a "connecting" before it, because the relay has to
  // be there before ssh is started.
  EXPECT_EQ((*failed)["state"], "error");
  EXPECT_EQ((*failed)["host"], "box");
  // Only the start of the text is fixed; the system's reason follows it.
  EXPECT_TRUE((*failed)["error"].get<std::string>().starts_with("couldn't start the local relay on 127.0.0.1:3340: "))
      << *failed;
  EXPECT_EQ(calls(), 0);
  // The holder ends after its 3 seconds of sleep and so frees the port for the next start.
  EXPECT_EQ(holder.wait(), 0);
  mode("up");
  side->send({{"type", "start"}, {"host", "box"}});
  EXPECT_EQ(side->next(), status("connecting", "box"));
  EXPECT_EQ(side->next(), status("up", "box"));
  // The relay runs in the host's namespace now.
  auto probe = tr_test::run(
      ns_->in("h", {"/usr/bin/python3", "-c", "import socket\nsocket.create_connection(('127.0.0.1',3340),5)\n"}));
  // The probe has to run in the same namespace, since each namespace has a loopback of its own.
  EXPECT_EQ(probe.status, 0) << probe.err;
}

TEST_F(HostTest, MessagesUpToOneMebibyteAreTakenAndALongerOneEndsTheHost) {
  HOST_OR_SKIP(side);
  const std::string head = R"({"pad":")";
  const std::string tail = R"(","type":"stop"})";
  // The padding fills what the two ends leave, so the body is exactly as long as the limit allows.
  const std::string largest = head + std::string(tunnel_host::kMaxMessage - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(largest.size(), tunnel_host::kMaxMessage);
  mode("up");
  side->send({{"type", "start"}, {"host", "box"}});
  EXPECT_EQ(side->next(), status("connecting", "box"));
  EXPECT_EQ(side->next(), status("up", "box"));
  side->send_raw(frame(largest));
  // The message is acted on in spite of its size and its unknown member: the running tunnel stops.
  EXPECT_EQ(side->next(), status("off", ""));
  side->send({{"type", "start"}, {"host", "box"}});
  EXPECT_EQ(side->next(), status("connecting", "box"));
  EXPECT_EQ(side->next(), status("up", "box"));
  // The length alone ends the host, though the input stays open.
  side->send_raw(prefix_only(tunnel_host::kMaxMessage + 1));
  // Input that ends the host isn't a failure of the program, so the status is 0, as it is after a
  // closed input.
  EXPECT_EQ(side->wait(), 0);
  EXPECT_EQ(side->rest(), "");
  // The second start's ssh has to be stopped on this way out too.
  EXPECT_FALSE(alive(pid_of(2)));
}

TEST_F(HostTest, RandomInputEndsTheHostCleanly) {
  std::mt19937 random(777);
  for (int round = 0; round < 12; ++round) {
    auto side = plain_host({(tr_test::bin_dir() / "tr").string(), kOrigin});
    std::string bytes;
    // A framed stop is 19 bytes long and at most 17 are kept, so the noise that follows lands
    // inside its prefix or body.
    if (round % 3 == 0) bytes = frame(R"({"type":"stop"})").substr(0, random() % 18);
    for (int i = static_cast<int>(random() % 300); i > 0; --i) bytes += static_cast<char>(random());
    side->send_raw(bytes);
    side->close_input();
    // Input that can't be read ends the host with status 0, just as a closed input does.
    EXPECT_EQ(side->wait(), 0) << round;
    // Whatever came out is whole status messages.
    std::string out = side->rest();
    while (out.size() >= 4) {
      std::uint32_t length = 0;
      std::memcpy(&length, out.data(), 4);
      // An assertion, because the lines below would go past the end if a message had been cut
      // short.
      ASSERT_LE(4 + length, out.size());
      EXPECT_EQ(tr_core::json::parse(out.substr(4, length))["type"], "status");
      out.erase(0, 4 + length);
    }
    // After the last whole message nothing may be left, not even part of a prefix.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err(), "");
  }
  EXPECT_EQ(calls(), 0);
}

// The process ids of a process's children.
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  // The kernel lists here the children started by the process's main thread, separated by spaces.
  std::string text = tr_test::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    // Each turn takes the text up to the next space. "12 34 " gives 12 and then 34, and the space
    // at the end adds nothing because empty pieces are skipped.
    end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(std::stoi(text.substr(at, end - at)));
  }
  return out;
}

// A real sshd in a namespace of its own, reached over a veth link from the host's namespace; ssh is the real
// client behind a wrapper that gives it the test's configuration (ssh reads ~/.ssh of the account, not $HOME).
class RealSsh : public ::testing::Test {
 protected:
  static constexpr const char* kFar = "10.79.0.2";

  // A skip returns from here at once, so each step can count on the ones before it.
  void SetUp() override {
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "sshd is not installed (Debian's openssh-server)";
    lab_.emplace("trssh", std::vector<std::string>{"near", "far"});
    // The link is made only when the namespaces exist. The check below then covers a failure of
    // either.
    if (lab_->why().empty()) lab_->link("near", "10.79.0.1/24", "far", std::string(kFar) + "/24");
    if (!lab_->why().empty()) GTEST_SKIP() << lab_->why();
    for (const char* key : {"host_key", "client_key"})
      ASSERT_EQ(
          tr_test::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()}).status,
          0);
    tr_test::write_file(dir_ / "authorized_keys", tr_test::read_file(dir_ / "client_key.pub"));
    // The server's key is entered under the address that ssh connects to. Strict checking would
    // refuse an unknown host, and there is nobody to answer a question.
    tr_test::write_file(dir_ / "known_hosts", std::string(kFar) + " " + tr_test::read_file(dir_ / "host_key.pub"));
    // StrictModes is off so that the owner and mode of the temporary folders don't make sshd
    // reject the key file. Only the generated key can sign in, since the password methods are off
    // too.
    tr_test::write_file(dir_ / "sshd_config", "ListenAddress " + std::string(kFar) + "\nHostKey " +
                                                  (dir_ / "host_key").string() + "\nPidFile none\nAuthorizedKeysFile " +
                                                  (dir_ / "authorized_keys").string() +
                                                  "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                                  "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                                  "AllowTcpForwarding yes\n");
    tr_test::write_file(dir_ / "ssh_config", "Host *\n  IdentityFile " + (dir_ / "client_key").string() +
                                                 "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                                 (dir_ / "known_hosts").string() +
                                                 "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n");
    // The wrapper records the arguments as the host gave them, before it adds -F. Its exec turns
    // the wrapper into ssh under the same pid, so a signal to the process the host started reaches
    // ssh itself.
    tr_test::write_file(dir_ / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir_ / "args").string() +
                                          "\nexec /usr/bin/ssh -F " + (dir_ / "ssh_config").string() + " \"$@\"\n");
    fs::permissions(dir_ / "ssh", fs::perms::owner_all);
    // sshd's privilege separation folder, as its package's service makes it.
    fs::create_directories("/run/sshd");
    // -D keeps sshd in the foreground, so that it stays the process that Background holds.
    sshd_.emplace(lab_->in("far", {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}));
    // sshd needs a moment before it listens; ssh started too early would be refused, and a tunnel
    // that never came up isn't retried.
    for (int i = 0; i < 500 && !answers("near", kFar, 22); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(answers("near", kFar, 22));
  }

  // Whether something in the namespace accepts TCP at the address, with the first bytes of its answer to an HTTP
  // request.
  std::optional<std::string> http(const std::string& ns, const std::string& address, int port) {
    const std::string script = "import socket,sys\ntry:\n s=socket.create_connection(('" + address + "'," +
                               std::to_string(port) +
                               "),5)\nexcept OSError:\n sys.exit(3)\ns.sendall(b'GET / HTTP/1.1\\r\\nHost: x\\r\\n"
                               "Connection: close\\r\\n\\r\\n')\ns.settimeout(5)\ntry:\n "
                               "print(s.recv(12).decode('latin-1'),end='')\nexcept OSError:\n pass\n";
    const auto r = tr_test::run(lab_->in(ns, {"/usr/bin/python3", "-c", script}));
    // The script exits with 3 when it can't connect, which gives none. A connection that brings no
    // answer gives an empty string instead.
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  // Checks only that a connection is accepted, without sending anything.
  bool answers(const std::string& ns, const std::string& address, int port) {
    const std::string script =
        "import socket\nsocket.create_connection(('" + address + "'," + std::to_string(port) + "),2).close()\n";
    return tr_test::run(lab_->in(ns, {"/usr/bin/python3", "-c", script})).status == 0;
  }

  tr_test::TempDir dir_;
  std::optional<tr_test::Netns> lab_;
  std::optional<tr_test::Background> sshd_;
};

TEST_F(RealSsh, TheTunnelLeadsToTheRelayAndComesBackAfterItsSessionIsKilled) {
  ChromeSide side(lab_->in("near", {(tr_test::bin_dir() / "tr").string(), kOrigin}),
                  {{"TALLOWREACH_SSH", (dir_ / "ssh").string()}}, dir_ / "stderr");
  const std::string target = std::string("root@") + kFar;
  side.send({{"type", "start"}, {"host", target}});
  EXPECT_EQ(side.next(), status("connecting", target));
  // A real sign-in takes longer than the script, hence the 30 seconds. The test stops here on
  // failure, as the steps after it need the tunnel.
  ASSERT_EQ(side.next(30s), status("up", target)) << tr_test::read_file(dir_ / "stderr");
  std::vector<std::string> args;
  // If the text has no newline left, find gives npos, npos + 1 is 0 and nothing would be erased;
  // the wrapper's printf ends each argument with a newline, so the loop finishes.
  for (std::string text = tr_test::read_file(dir_ / "args"); !text.empty(); text.erase(0, text.find('\n') + 1))
    args.push_back(text.substr(0, text.find('\n')));
  EXPECT_EQ(args, ssh_args(target));
  // The remote computer's 127.0.0.1:3340 is the relay on the near side.
  EXPECT_EQ(http("far", "127.0.0.1", 3340).value_or("none").substr(0, 9), "HTTP/1.1 ");

  // The session's sshd goes; the listener stays.
  const auto sessions = children(sshd_->pid());
  // Without a session the loop below would kill nothing and the test would wait for a loss that
  // never comes.
  ASSERT_FALSE(sessions.empty());
  for (pid_t p : sessions) ::kill(p, SIGKILL);
  const auto lost = side.next();
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["state"], "retrying");
  // What ssh prints depends on how the connection broke, so only its presence is checked.
  EXPECT_FALSE((*lost)["error"].get<std::string>().empty()) << *lost;
  EXPECT_EQ(side.next(), status("retrying", target));
  // The listening sshd was left alone, so the retry can sign in again.
  EXPECT_EQ(side.next(30s), status("up", target));
  EXPECT_EQ(http("far", "127.0.0.1", 3340).value_or("none").substr(0, 9), "HTTP/1.1 ");

  side.send({{"type", "stop"}});
  EXPECT_EQ(side.next(), status("off", ""));
  bool closed = false;
  for (int i = 0; i < 250 && !closed; ++i) {
    // The far sshd closes the forwarded port only once it notices that the client has gone, so
    // this is polled.
    closed = !answers("far", "127.0.0.1", 3340);
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
  side.close_input();
  EXPECT_EQ(side.wait(), 0);
  EXPECT_EQ(side.rest(), "");
}

}  // namespace
