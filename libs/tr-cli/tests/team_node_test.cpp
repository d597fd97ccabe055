// The command line's team node and its teammate fetcher, in this process over loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "team/node.hpp"
#include "team/open.hpp"
#include "tr_core/home.hpp"
#include "tr_test.hpp"

namespace {

// Whether a UDP socket can take the port on every address, as the node binds it.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(TeamNode, TheFetchesOfACommandShareOneNodeThatEndsWithTheCommand) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "config.toml", "[sync]\nrelay = false\n");
  tr_test::EnvGuard home("TALLOWREACH_HOME", dir.path().string());
  tr_cli::RunScope scope(tr_core::Environment::from_process());
  const std::string hash(64, 'a');
  std::optional<std::uint16_t> first;
  for (const std::string& asked : {hash, std::string("not a hash"), hash}) {
    const std::string error = tr_test::message_of([&] { tr_cli::teams::fetch_blocking(tr_cli::home(), asked); });
    EXPECT_EQ(error, asked == hash ? "no teammate has this file (or none is online)" : "bad hash");
    const auto port = static_cast<std::uint16_t>(std::stoi(tr_test::read_file(dir / "sync" / "port")));
    // Whatever the fetch gave, the node stays for the next one.
    EXPECT_FALSE(port_free(port)) << asked;
    if (!first) first = port;
    EXPECT_EQ(port, *first);
  }
  tr_cli::teams::end_command_fetches();
  EXPECT_TRUE(port_free(*first));
  tr_cli::teams::end_command_fetches();  // nothing left to end
  {
    // A later command's fetch starts a node again.
    EXPECT_EQ(tr_test::message_of([&] { tr_cli::teams::fetch_blocking(tr_cli::home(), hash); }),
              "no teammate has this file (or none is online)");
    EXPECT_FALSE(port_free(static_cast<std::uint16_t>(std::stoi(tr_test::read_file(dir / "sync" / "port")))));
    tr_cli::teams::end_command_fetches();
  }
}

}  // namespace
