// Handle ownership, endpoints, ReadFrom, the options and the failure reason, on real loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

static_assert(std::is_nothrow_move_constructible<Socket>::value, "a Socket moves");
static_assert(!std::is_move_assignable<Socket>::value, "a Socket is not assigned");
static_assert(sizeof(Socket) == sizeof(SOCKET), "a Socket holds its handle and nothing else");

Socket BoundUdpSocket() {
  Socket s(-1);
  s.Create(AF_INET, SOCK_DGRAM, 0);
  s.Bind(Loopback(), 0);
  s.SetReadTimeout(2000);
  return s;
}

class SocketEndpointsTest : public CheckedTest {};

TEST_F(SocketEndpointsTest, MoveGetHandleAndReleaseHandOverOwnership) {
  Fd raw = RawSocket(SOCK_STREAM);
  const int fd = raw.Release();
  std::vector<Socket> sockets;
  {
    Socket original(fd);
    sockets.push_back(std::move(original));
    EXPECT_FALSE(original.IsOpen());
    EXPECT_EQ(original.GetHandle(), -1);
  }  // the moved-from Socket closes nothing
  ASSERT_TRUE(IsOpenDescriptor(fd));
  EXPECT_EQ(sockets[0].GetHandle(), fd);

  EXPECT_EQ(sockets[0].Release(), fd);
  EXPECT_FALSE(sockets[0].IsOpen());
  EXPECT_EQ(sockets[0].Release(), -1);
  sockets.clear();  // the destructor closes nothing either
  EXPECT_TRUE(IsOpenDescriptor(fd));
  Fd owner(fd);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketEndpointsTest, PortZeroRoundTrip) {
  Socket listener(-1);
  listener.Create(AF_INET, SOCK_STREAM, 0);
  listener.Bind(Loopback(), 0);
  listener.Listen(4);
  const SOCKET_PORT port = listener.GetLocalPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(port, LocalPort(listener.GetHandle()));
  EXPECT_EQ(listener.GetLocalAddress(), Loopback());

  Socket client(-1);
  client.Create(AF_INET, SOCK_STREAM, 0);
  client.Connect(Loopback(), port);
  std::unique_ptr<Socket> accepted(listener.Accept());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(client.GetPeerPort(), port);
  EXPECT_EQ(client.GetPeerAddress(), Loopback());
  EXPECT_EQ(accepted->GetPeerPort(), client.GetLocalPort());
  EXPECT_EQ(accepted->GetLocalPort(), port);

  const octet_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  client.Write(hello, 5);
  EXPECT_EQ(ReadExactly(accepted->GetHandle(), 5), std::vector<unsigned char>(hello, hello + 5));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketEndpointsTest, UnconnectedPeerFailsWithItsReason) {
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  EXPECT_THROW(s.GetPeerPort(), SocketException);
  EXPECT_EQ(LastSocketError(), ENOTCONN);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketEndpointsTest, NonIPv4SocketIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd other(pair[1]);
  Socket s(pair[0]);
  EXPECT_THROW(s.GetLocalPort(), SocketException);
  EXPECT_EQ(LastSocketError(), EAFNOSUPPORT);
}

TEST_F(SocketEndpointsTest, UdpServerAnswersTheClientThatWrote) {
  Socket server = BoundUdpSocket();
  Socket client = BoundUdpSocket();
  const octet_t ping[4] = {'p', 'i', 'n', 'g'};
  client.WriteTo(ping, 4, Loopback(), server.GetLocalPort());

  octet_t buffer[16];
  IPAddress from(0u);
  SOCKET_PORT fromPort = -1;
  ASSERT_EQ(server.ReadFrom(buffer, sizeof buffer, from, fromPort), 4);
  EXPECT_EQ(from, Loopback());
  EXPECT_EQ(fromPort, client.GetLocalPort());

  const octet_t pong[4] = {'p', 'o', 'n', 'g'};
  server.WriteTo(pong, 4, from, fromPort);
  IPAddress replyFrom(0u);
  SOCKET_PORT replyPort = -1;
  ASSERT_EQ(client.ReadFrom(buffer, sizeof buffer, replyFrom, replyPort), 4);
  EXPECT_EQ(std::memcmp(buffer, pong, 4), 0);
  EXPECT_EQ(replyPort, server.GetLocalPort());
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketEndpointsTest, ReadFromAStreamLeavesTheSenderAlone) {
  TcpPair pair;
  SendAll(pair.server.Get(), "abc", 3);
  octet_t buffer[8];
  IPAddress from(IPAddress(9, 9, 9, 9));
  SOCKET_PORT fromPort = 4242;
  EXPECT_EQ(pair.client.ReadFrom(buffer, sizeof buffer, from, fromPort), 3);
  EXPECT_EQ(from, IPAddress(9, 9, 9, 9));
  EXPECT_EQ(fromPort, 4242);
  ::shutdown(pair.server.Get(), SHUT_WR);
  EXPECT_EQ(pair.client.ReadFrom(buffer, sizeof buffer, from, fromPort), 0);  // end of stream, as Read
}

TEST_F(SocketEndpointsTest, ReadFromMakesReadsChecksInOrder) {
  Socket s = BoundUdpSocket();
  octet_t buffer[4];
  IPAddress from(0u);
  SOCKET_PORT port = 0;
  struct Row {
    octet_t* buffer;
    ssize_t count;
    const char* check;
  };
  const Row rows[] = {
      {nullptr, 4, "buffer != __null"}, {nullptr, -1, "buffer != __null"}, {buffer, -1, "numBytesRequested >= 0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.check);
    recorder.Clear();
    EXPECT_THROW(s.ReadFrom(row.buffer, row.count, from, port), SocketException);
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{row.check, "0"}));
    EXPECT_EQ(LastSocketError(), EINVAL);
  }
  recorder.Clear();
  EXPECT_EQ(s.ReadFrom(buffer, 0, from, port), 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketEndpointsTest, OptionsReachTheSocket) {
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

  s.SetKeepAlive(30, 5, 3);
  EXPECT_NE(IntOption(s.GetHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_TRUE(recorder.Checks().empty());
}

// A UDP receiver, and a TCP socket, size their buffers without TcpSettings on the raw handle.
TEST_F(SocketEndpointsTest, BufferSizesReachTheSocket) {
  struct Row {
    const char* name;
    int type;
    int option;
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
    EXPECT_NE(now, fromCreate);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketEndpointsTest, BadKeepAliveTimingsSetNothing) {
  struct Row {
    int idle, interval, count;
    const char* check;
  };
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

TEST_F(SocketEndpointsTest, ReuseAddressLetsARestartedServerBindAtOnce) {
  SOCKET_PORT port = 0;
  {
    Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    listener.SetReuseAddress(true);
    listener.Bind(Loopback(), 0);
    listener.Listen(1);
    port = listener.GetLocalPort();
    // A connection closed by the server side first leaves it in TIME_WAIT on this port.
    Fd client = RawConnect(port);
    std::unique_ptr<Socket> accepted(listener.Accept());
    ASSERT_TRUE(accepted);
    accepted->Close();
    ReadAll(client.Get());
  }
  Socket restarted(-1);
  restarted.Create(AF_INET, SOCK_STREAM, 0);
  restarted.SetReuseAddress(true);
  EXPECT_NO_THROW(restarted.Bind(Loopback(), port));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketEndpointsTest, ClosedSocketFailsTheOpenCheckWithEBADF) {
  octet_t buffer[4] = {};
  IPAddress from(0u);
  SOCKET_PORT port = 0;
  struct Row {
    const char* name;
    std::function<void(Socket&)> call;
  };
  const Row rows[] = {
      {"GetLocalAddress", [](Socket& s) { s.GetLocalAddress(); }},
      {"GetLocalPort", [](Socket& s) { s.GetLocalPort(); }},
      {"GetPeerAddress", [](Socket& s) { s.GetPeerAddress(); }},
      {"GetPeerPort", [](Socket& s) { s.GetPeerPort(); }},
      {"ReadFrom", [&](Socket& s) { s.ReadFrom(buffer, 4, from, port); }},
      {"Connect with timeout", [](Socket& s) { s.Connect(Loopback(), 9, 100); }},
      {"WaitReadable", [](Socket& s) { s.WaitReadable(10000); }},
      {"WaitWritable", [](Socket& s) { s.WaitWritable(10000); }},
      {"SetReadTimeout", [](Socket& s) { s.SetReadTimeout(-1); }},
      {"SetWriteTimeout", [](Socket& s) { s.SetWriteTimeout(1); }},
      {"SetReuseAddress", [](Socket& s) { s.SetReuseAddress(true); }},
      {"SetSendBufferSize", [](Socket& s) { s.SetSendBufferSize(65536); }},
      {"SetReceiveBufferSize", [](Socket& s) { s.SetReceiveBufferSize(65536); }},
      {"SetCloseOnExec", [](Socket& s) { s.SetCloseOnExec(true); }},
      {"SetKeepAlive", [](Socket& s) { s.SetKeepAlive(0, 1, 1); }},
      {"WriteAll", [&](Socket& s) { s.WriteAll(buffer, 4); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Socket s(-1);
    recorder.Clear();
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(row.call(s), SocketException);
    // The open check is the only check: no wait on -1, no argument check after it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{kOpenCheck, "0"}));
    EXPECT_EQ(LastSocketError(), EBADF);
  }
}

}  // namespace
}  // namespace orvo::test
