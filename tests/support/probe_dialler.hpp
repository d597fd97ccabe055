/*
 * Runs the probe as a child process joined to the test by two pipes, one into its standard input
 * and one out of its standard output. Bytes given to write go to the child as they stand, while
 * read_frame cuts what comes back into length-prefixed payloads and buffers any surplus between
 * calls. The destructor kills and reaps the child, so no process outlives the object.
 */
#pragma once
// `tr-p2p-probe pipe dial` as a peer of a test: its standard input and output are one stream.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/unique_fd.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_test.hpp"

namespace tr_test {

// `tr-p2p-probe pipe dial` with the given key: its standard input and output are one stream to the address.
class ProbeDialler {
 public:
  ProbeDialler(const std::filesystem::path& key, const tr_net::EndpointAddr& to, std::string_view alpn) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the pipe ends out of the probe; dup2 clears that flag on the copies it
    // makes, so descriptors 0 and 1 stay open across execv.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::vector<std::string> argv = {(tr_test::bin_dir() / "tr-p2p-probe").string(),
                                           "pipe",
                                           "dial",
                                           "--key",
                                           key.string(),
                                           "--alpn",
                                           std::string(alpn),
                                           "--addr",
                                           to.to_json()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now: an out[1] still held by this process would keep
    // read_frame from ever seeing the end of the stream.
    in_.reset(in[1]);
    out_.reset(out[0]);
  }
  ~ProbeDialler() { kill(); }
  ProbeDialler(const ProbeDialler&) = delete;
  ProbeDialler& operator=(const ProbeDialler&) = delete;

  // Adds no length prefix, and a partial write counts as failure.
  bool write(std::string_view bytes) const {
    return ::write(in_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // The next frame's payload; nothing when the stream ended or 20 s passed first.
  std::optional<std::string> read_frame() {
    // One deadline covers the whole frame, however many reads it takes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // A frame is a four-byte big-endian length and then the payload: 00 00 01 02 means 258
      // bytes, so 262 must be buffered before it is returned.
      if (got_.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(got_.data());
        const std::size_t length =
            (std::size_t{h[0]} << 24U) | (std::size_t{h[1]} << 16U) | (std::size_t{h[2]} << 8U) | std::size_t{h[3]};
        if (got_.size() >= 4 + length) {
          std::string payload = got_.substr(4, length);
          // What follows belongs to the next frame and is served by the next call, without polling
          // if it is complete.
          got_.erase(0, 4 + length);
          return payload;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{out_.get(), POLLIN, 0};
      // The time left is tested first because poll takes a negative timeout as no limit.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Killed at once: the probe sends nothing more, no close either.
  void kill() {
    // Covers a failed fork and a second call, such as the destructor's after a test's own; passing
    // -1 on to ::kill would signal every process it may.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  tr_core::UniqueFd in_;
  tr_core::UniqueFd out_;
  // Bytes read but not yet returned, starting at a frame's length field.
  std::string got_;
};

}  // namespace tr_test
