// The socket options on real loopback: what reaches the socket, and a refused setting that
// must change nothing.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

using Strings = std::vector<std::string>;

class SocketOptionsTest : public CheckedTest {};

TEST_F(SocketOptionsTest, SetKeepAliveOverTheSystemsCapsChangesNothing) {
  struct Row {
    int idle, interval, count;
  };
  const Row rows[] = {{20, 32768, 4}, {20, 6, 128}, {32768, 6, 4}, {20, 32768, 128}};
  for (bool earlier : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(earlier ? "after SetKeepAlive(10, 5, 3): " : "on a new socket: ") +
                   std::to_string(row.idle) + ", " + std::to_string(row.interval) + ", " + std::to_string(row.count));
      Socket s(-1);
      s.Create(AF_INET, SOCK_STREAM, 0);
      if (earlier) s.SetKeepAlive(10, 5, 3);
      const int fd = s.GetHandle();
      const int before[4] = {IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                             IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT)};
      recorder.Clear();
      EXPECT_THROW(s.SetKeepAlive(row.idle, row.interval, row.count), SocketException);
      EXPECT_EQ(LastSocketError(), EINVAL);
      EXPECT_EQ(recorder.Checks(), Strings{"0"});
      EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), before[0]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), before[1]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), before[2]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), before[3]);
    }
  }
}

TEST_F(SocketOptionsTest, DisableNagleAlgorithmSetsNoDelay) {
  int fd = RawSocket(SOCK_STREAM).Release();
  Socket s(fd);
  s.DisableNagleAlgorithm();
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketOptionsTest, DisableNagleAlgorithmFailureIsACheckNotAnException) {
  Socket s(-1);
  s.Create(AF_INET, SOCK_DGRAM, 0);  // no TCP options on a datagram socket
  EXPECT_NO_THROW(s.DisableNagleAlgorithm());
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"result >= 0"});
}

}  // namespace
}  // namespace orvo::test
