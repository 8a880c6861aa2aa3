// The socket options on real loopback: what reaches the socket, and a refused setting that
// must change nothing.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

using Strings = std::vector<std::string>;

// The fixture adds nothing of its own. Each test judges a setter by what the kernel reports
// afterwards and by the check texts in the inherited recorder, so a setting that is dropped
// silently and one that is reported wrongly both fail.
class SocketOptionsTest : public CheckedTest {};

TEST_F(SocketOptionsTest, SetKeepAliveOverTheSystemsCapsChangesNothing) {
  struct Row {
    int idle, interval, count;
  };
  // Linux takes at most 32767 for the two times and 127 for the count, so 32768 and 128 are the
  // first values refused. In {20, 6, 128} the idle time and interval are acceptable by themselves,
  // so a setter that applied them before meeting the bad count would leave a trace.
  const Row rows[] = {{20, 32768, 4}, {20, 6, 128}, {32768, 6, 4}, {20, 32768, 128}};
  // After an earlier success the options hold 10, 5 and 3 with keep-alive on, so falling back to
  // the defaults or switching keep-alive off would show as a change too.
  for (bool earlier : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(earlier ? "after SetKeepAlive(10, 5, 3): " : "on a new socket: ") +
                   std::to_string(row.idle) + ", " + std::to_string(row.interval) + ", " + std::to_string(row.count));
      Socket s(-1);
      s.Create(AF_INET, SOCK_STREAM, 0);
      if (earlier) s.SetKeepAlive(10, 5, 3);
      const int fd = s.GetHandle();
      // Read from the socket, since the defaults of a new one are system settings and differ
      // between machines.
      const int before[4] = {IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                             IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT)};
      recorder.Clear();
      EXPECT_THROW(s.SetKeepAlive(row.idle, row.interval, row.count), SocketException);
      EXPECT_EQ(LastSocketError(), EINVAL);
      // These values are all positive, so no argument check is named before the "0"; compare
      // BadKeepAliveTimingsSetNothing.
      EXPECT_EQ(recorder.Checks(), Strings{"0"});
      EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), before[0]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), before[1]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), before[2]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), before[3]);
    }
  }
}

TEST_F(SocketOptionsTest, DisableNagleAlgorithmSetsNoDelay) {
  // Release takes the descriptor from its temporary owner, leaving the Socket to own it; fd stays
  // usable for the direct getsockopt below.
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
  // No "0" follows, unlike the refusals in this file that throw.
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"result >= 0"});
}

TEST_F(SocketOptionsTest, OptionsReachTheSocket) {
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  s.SetReuseAddress(true);
  EXPECT_NE(IntOption(s.GetHandle(), SOL_SOCKET, SO_REUSEADDR), 0);
  s.SetReuseAddress(false);
  EXPECT_EQ(IntOption(s.GetHandle(), SOL_SOCKET, SO_REUSEADDR), 0);

  s.SetCloseOnExec(true);
  EXPECT_NE(::fcntl(s.GetHandle(), F_GETFD) & FD_CLOEXEC, 0);
  s.SetCloseOnExec(false);
  EXPECT_EQ(::fcntl(s.GetHandle(), F_GETFD) & FD_CLOEXEC, 0);

  // Three different numbers, so that swapped arguments would be noticed.
  s.SetKeepAlive(30, 5, 3);
  EXPECT_NE(IntOption(s.GetHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_TRUE(recorder.Checks().empty());
}

// A UDP receiver, and a TCP socket, size their buffers without TcpSettings on the raw handle.
TEST_F(SocketOptionsTest, BufferSizesReachTheSocket) {
  struct Row {
    const char* name;
    int type;
    int option;
    // A pointer to the setter lets one loop cover both directions.
    void (Socket::*set)(int);
  };
  const Row rows[] = {
      {"UDP receive", SOCK_DGRAM, SO_RCVBUF, &Socket::SetReceiveBufferSize},
      {"UDP send", SOCK_DGRAM, SO_SNDBUF, &Socket::SetSendBufferSize},
      {"TCP receive", SOCK_STREAM, SO_RCVBUF, &Socket::SetReceiveBufferSize},
      {"TCP send", SOCK_STREAM, SO_SNDBUF, &Socket::SetSendBufferSize},
  };
  const int bytes = 100000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Socket s(-1);
    s.Create(AF_INET, row.type, 0);
    const int fromCreate = IntOption(s.GetHandle(), SOL_SOCKET, row.option);
    (s.*row.set)(bytes);
    // The system doubles what it is given (within its cap), for its own bookkeeping.
    const int now = IntOption(s.GetHandle(), SOL_SOCKET, row.option);
    EXPECT_GE(now, bytes);
    // A default that is already above 100000 would pass the comparison before this even if the
    // setter did nothing; a doubled 100000 reads back as 200000.
    EXPECT_NE(now, fromCreate);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketOptionsTest, BadKeepAliveTimingsSetNothing) {
  struct Row {
    int idle, interval, count;
    const char* check;
  };
  // The row {-1, 0, 0} breaks all three rules but expects one text: the checks run in order and
  // the first failure ends the call.
  const Row rows[] = {{0, 5, 3, "idleSeconds > 0"},
                      {-1, 0, 0, "idleSeconds > 0"},
                      {30, 0, 3, "intervalSeconds > 0"},
                      {30, 5, -3, "probeCount > 0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.check);
    Socket s(-1);
    s.Create(AF_INET, SOCK_STREAM, 0);
    const int idleBefore = IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPIDLE);
    recorder.Clear();
    EXPECT_THROW(s.SetKeepAlive(row.idle, row.interval, row.count), SocketException);
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{row.check, "0"}));
    EXPECT_EQ(LastSocketError(), EINVAL);
    EXPECT_EQ(IntOption(s.GetHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPIDLE), idleBefore);
  }
}

TEST_F(SocketOptionsTest, ReuseAddressLetsARestartedServerBindAtOnce) {
  SOCKET_PORT port = 0;
  {
    // This scope closes the listener before the second Bind; a socket still listening on the port
    // would make it fail even with the option set.
    Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    // Linux wants the option on the old socket as well as the new one, and an accepted connection
    // inherits it from its listener.
    listener.SetReuseAddress(true);
    listener.Bind(Loopback(), 0);
    listener.Listen(1);
    port = listener.GetLocalPort();
    // A connection closed by the server side first leaves it in TIME_WAIT on this port.
    Fd client = RawConnect(port);
    std::unique_ptr<Socket> accepted(listener.Accept());
    ASSERT_TRUE(accepted);
    accepted->Close();
    // Waits for the server's end of stream before the client closes, which keeps the server the
    // side that closed first.
    ReadAll(client.Get());
  }
  Socket restarted(-1);
  restarted.Create(AF_INET, SOCK_STREAM, 0);
  restarted.SetReuseAddress(true);
  EXPECT_NO_THROW(restarted.Bind(Loopback(), port));
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
