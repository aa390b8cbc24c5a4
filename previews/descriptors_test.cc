#include "previews/descriptors.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace previews {
namespace {

// A datagram socket on the loopback: its own state alone shows whether it
// was shut down, whatever happens to any other socket.
int loopbackSocket() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::_Exit(100);
  return s;
}

bool isShutDown(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

// In a process of its own, with sockets as standard input, output and error
// (a service manager's journal) and one more: the exit status has bit k set
// for each of descriptors 0, 1, 2 and the other one that was shut down.
[[noreturn]] void shutDownWithSocketsAsStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    const int s = loopbackSocket();
    if (::dup2(s, fd) != fd) std::_Exit(101);
    ::close(s);
  }
  const int other = loopbackSocket();
  shutDownSockets();
  int shut = 0;
  const int fds[] = {0, 1, 2, other};
  for (int k = 0; k < 4; ++k) shut |= isShutDown(fds[k]) ? 1 << k : 0;
  std::_Exit(shut);
}

TEST(DescriptorsTest, ShutDownSocketsLeavesTheStandardDescriptorsAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shutDownWithSocketsAsStandardDescriptors(), ::testing::ExitedWithCode(1 << 3), "");
}

}  // namespace
}  // namespace previews
