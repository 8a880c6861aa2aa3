// The endpoints of a socket on real loopback: its own and its peer's address and port.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

// Accept by value hands out a Socket, and a move that cannot throw never loses the handle halfway.
static_assert(std::is_nothrow_move_constructible<Socket>::value, "a Socket moves");
// Without assignment, a handle already held cannot be overwritten by another.
static_assert(!std::is_move_assignable<Socket>::value, "a Socket is not assigned");
// Equal sizes rule out a virtual function or any further field, so the open or closed state has to
// be read from the handle itself.
static_assert(sizeof(Socket) == sizeof(SOCKET), "a Socket holds its handle and nothing else");

class SocketEndpointsTest : public CheckedTest {};

TEST_F(SocketEndpointsTest, PortZeroRoundTrip) {
  Socket listener(-1);
  listener.Create(AF_INET, SOCK_STREAM, 0);
  // Port 0 asks the system for a free port, which GetLocalPort then has to report.
  listener.Bind(Loopback(), 0);
  listener.Listen(4);
  const SOCKET_PORT port = listener.GetLocalPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(port, LocalPort(listener.GetHandle()));
  EXPECT_EQ(listener.GetLocalAddress(), Loopback());

  Socket client(-1);
  client.Create(AF_INET, SOCK_STREAM, 0);
  client.Connect(Loopback(), port);
  // The client is already in the listen queue, so Accept does not block in this single thread. The
  // pointer owns the result.
  std::unique_ptr<Socket> accepted(listener.Accept());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(client.GetPeerPort(), port);
  EXPECT_EQ(client.GetPeerAddress(), Loopback());
  // The two ends mirror each other: the peer of one is the local side of the other, and the
  // accepted socket shares the listener's port.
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
  // Each end has one owner, s for pair[0] and other for pair[1], so both are closed once.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd other(pair[1]);
  Socket s(pair[0]);
  // The system can name a local socket without an error, so the refusal has to come from the
  // library looking at the family.
  EXPECT_THROW(s.GetLocalPort(), SocketException);
  EXPECT_EQ(LastSocketError(), EAFNOSUPPORT);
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
    // Cleared for each row, so EBADF cannot be left over from the row before.
    errno = 0;
    // The wait rows ask for 10000 ms, and poll ignores a negative descriptor. A wait on -1 would
    // therefore last the full ten seconds and exceed the limit of five.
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
