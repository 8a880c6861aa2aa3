// The socket options through the system-call fake: the one setsockopt each makes, and what the
// kernel will not produce on demand, SetKeepAlive refused half-way.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/FakeCallNames.h"
#include "support/Loopback.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

// Checks which setsockopt calls the option setters make and what a refusal does to the socket and
// the caller. The fake lets chosen calls through, makes one fail, and records arguments, while
// values read back from the descriptor show what the kernel holds. The setters differ on failure:
// SetKeepAlive undoes its work and throws, whereas DisableNagleAlgorithm only reports a failed
// check.
class SocketOptionsCallsTest : public fake::FakeTest {};

TEST_F(SocketOptionsCallsTest, SetKeepAliveRefusedHalfWayPutsTheEarlierValuesBack) {
  struct Row {
    const char* name;
    // The order of the sets is idle time, interval, count, then SO_KEEPALIVE. With 1 passing, the
    // idle time is already 20 when the interval is refused; with 3, all of 20, 6 and 4 are in
    // place.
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
    // Switches keep-alive off again but leaves 10, 5 and 3 set, so the state to be restored
    // differs from both the defaults and the new values.
    int keepAlive = 0;
    socklen_t length = sizeof keepAlive;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, length);
    recorder.Clear();
    fake::PassThrough("setsockopt", row.passing);
    // Only one set is refused. Those that put the old values back come after it and reach the
    // system.
    fake::Inject("setsockopt", -1, ENOBUFS);
    EXPECT_THROW(s.SetKeepAlive(20, 6, 4), SocketException);
    // The successful sets of the restoring must not replace the reason of the refused one.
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
  // Without the old values there would be nothing to go back to, so the failure has to come before
  // the first set.
  fake::Inject("getsockopt", -1, ENOBUFS);
  fake::Recording recording;
  EXPECT_THROW(s.SetKeepAlive(20, 6, 4), SocketException);
  EXPECT_EQ(LastSocketError(), ENOBUFS);
  EXPECT_TRUE(CallsTo(recording.Stop(), "setsockopt").empty());
}

TEST_F(SocketOptionsCallsTest, DisableNagleAlgorithmSetsNoDelayToOne) {
  Socket s(RawSocket(SOCK_STREAM).Release());
  fake::Recording recording;
  s.DisableNagleAlgorithm();
  auto calls = recording.Calls();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"setsockopt"});
  EXPECT_EQ(calls[0].level, IPPROTO_TCP);
  EXPECT_EQ(calls[0].option, TCP_NODELAY);
  EXPECT_EQ(calls[0].optionValue, 1);
  EXPECT_EQ(calls[0].optionLength, 4);
  EXPECT_TRUE(recorder.Checks().empty());

  fake::Inject("setsockopt", -1, ENOPROTOOPT);
  EXPECT_NO_THROW(s.DisableNagleAlgorithm());
  // A single check and no "0" after it: the failure path that throws is not entered, and the
  // socket stays usable without the option.
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"result >= 0"});
}

// One setsockopt each, of an int; on a closed socket the open check ends the call before any.
TEST_F(SocketOptionsCallsTest, BufferSizesAreOneSetsockoptEach) {
  struct Row {
    const char* name;
    int option;
    void (Socket::*set)(int);
  };
  const Row rows[] = {
      {"SetSendBufferSize", SO_SNDBUF, &Socket::SetSendBufferSize},
      {"SetReceiveBufferSize", SO_RCVBUF, &Socket::SetReceiveBufferSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Socket s(RawSocket(SOCK_DGRAM).Release());
    recorder.Clear();
    fake::Recording recording;
    (s.*row.set)(123457);
    auto calls = recording.Stop();
    ASSERT_EQ(Names(calls), std::vector<std::string>{"setsockopt"});
    EXPECT_EQ(calls[0].fd, s.GetHandle());
    EXPECT_EQ(calls[0].level, SOL_SOCKET);
    EXPECT_EQ(calls[0].option, row.option);
    // Taken from the recorded call because Linux doubles the size it is given, so getsockopt would
    // not return 123457.
    EXPECT_EQ(calls[0].optionValue, 123457);
    EXPECT_EQ(calls[0].optionLength, 4);
    EXPECT_TRUE(recorder.Checks().empty());

    Socket closed(-1);
    fake::Recording none;
    EXPECT_THROW((closed.*row.set)(123457), SocketException);
    EXPECT_EQ(Names(none.Stop()), std::vector<std::string>{});
    // The open check fails first, then the failure path adds its "0" and throws with EBADF as the
    // reason.
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{kOpenCheck, "0"}));
    EXPECT_EQ(LastSocketError(), EBADF);
  }
}

}  // namespace
}  // namespace orvo::test
