// The socket options through the system-call fake, for what the kernel will not produce on
// demand: SetKeepAlive refused half-way.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/FakeCallNames.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

class SocketOptionsCallsTest : public fake::FakeTest {};

TEST_F(SocketOptionsCallsTest, SetKeepAliveRefusedHalfWayPutsTheEarlierValuesBack) {
  struct Row {
    const char* name;
    int passing;  // option sets that reach the system before the refused one
  };
  const Row rows[] = {
      {"the interval refused", 1},
      {"the count refused", 2},
      {"SO_KEEPALIVE refused", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Socket s(-1);
    s.Create(AF_INET, SOCK_STREAM, 0);
    s.SetKeepAlive(10, 5, 3);
    const int fd = s.GetHandle();
    int keepAlive = 0;
    socklen_t length = sizeof keepAlive;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, length);
    recorder.Clear();
    fake::PassThrough("setsockopt", row.passing);
    fake::Inject("setsockopt", -1, ENOBUFS);
    EXPECT_THROW(s.SetKeepAlive(20, 6, 4), SocketException);
    EXPECT_EQ(LastSocketError(), ENOBUFS);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  }

  // The earlier values cannot be read: nothing is set.
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  fake::Inject("getsockopt", -1, ENOBUFS);
  fake::Recording recording;
  EXPECT_THROW(s.SetKeepAlive(20, 6, 4), SocketException);
  EXPECT_EQ(LastSocketError(), ENOBUFS);
  EXPECT_TRUE(CallsTo(recording.Stop(), "setsockopt").empty());
}

}  // namespace
}  // namespace orvo::test
