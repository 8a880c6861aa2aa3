// A socket's life and its connections through the system-call fake: the calls Create, Connect,
// Bind, Listen, Accept, ShutDown and Close make, and their failures; and the fake itself.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/AllocationHook.h"
#include "support/CheckRecorder.h"
#include "support/FakeCallNames.h"
#include "support/Loopback.h"
#include "support/ScriptedStreams.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using fake::Call;
using fake::CallsTo;
using fake::FakeTest;
using fake::Names;

// The 16 bytes of an IPv4 socket address, as the system expects them.
std::vector<unsigned char> SocketAddressBytes(const unsigned char port[2], const unsigned char address[4]) {
  std::vector<unsigned char> bytes(16, 0);
  const sa_family_t family = AF_INET;
  std::memcpy(bytes.data(), &family, sizeof family);
  bytes[2] = port[0];
  bytes[3] = port[1];
  std::memcpy(bytes.data() + 4, address, 4);
  return bytes;
}

class SocketCallsTest : public FakeTest {};

// The address family of a recorded connect.
int Family(const Call& call) {
  // AF_MAX is no real family, so a recorded address too short to hold one fails the comparison
  // instead of being read past its end.
  sa_family_t family = AF_MAX;
  if (call.address.size() >= sizeof family)
    std::copy_n(call.address.data(), sizeof family, reinterpret_cast<unsigned char*>(&family));
  return family;
}

// The fake must see the library's calls in every build, the sanitizer build included.
TEST_F(SocketCallsTest, FakeSeesTheLibrarysCalls) {
  Socket s(-1);
  fake::Recording recording;
  s.Create(AF_INET, SOCK_STREAM, 0);
  auto calls = recording.Calls();
  // A fatal check, because the indexing below would run past the end of a shorter recording.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].function, "socket");
  EXPECT_EQ(calls[1].function, "setsockopt");
  EXPECT_EQ(calls[2].function, "setsockopt");
}

// A misspelt or forgotten injection fails the test instead of passing silently.
TEST_F(SocketCallsTest, FakeRefusesUnknownFunctionsAndReportsUntakenInjections) {
  // Three ways to get a name wrong: a real call that the fake does not define, wrong capitals, and
  // no name at all.
  for (const char* name : {"writev", "Send", ""}) {
    SCOPED_TRACE(name);
    // Both signals are required. The outer macro accepts exactly one failure with the given text,
    // so the inner EXPECT_THROW must itself succeed and the message must come from the fake.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(fake::Inject(name, -1, EIO), std::invalid_argument), "does not define");
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(fake::PassThrough(name), std::invalid_argument), "does not define");
  }
  fake::Inject("recv", -1, EIO);
  fake::PassThrough("send");
  fake::InjectHostName("vm");
  // A pass-through and a host name count as injections too, so all three entries have to appear in
  // the report.
  EXPECT_NONFATAL_FAILURE(fake::Reset(), R"(injections that no call took: { "recv", "send", "gethostname" })");
  EXPECT_NONFATAL_FAILURE(
      {
        fake::Recording first;
        fake::Recording second;
      },
      "started while another was recording");
  // Reporting leftovers also removes them, so none is found a second time.
  EXPECT_TRUE(fake::TakeUnconsumed().empty());
}

TEST_F(SocketCallsTest, CreatePassesItsArgumentsAndAsksForBothBufferSizes) {
  struct Row {
    int af, type, protocol;
  };
  const Row rows[] = {
      {AF_INET, SOCK_STREAM, 0}, {AF_INET, SOCK_DGRAM, IPPROTO_UDP}, {AF_INET, SOCK_STREAM, IPPROTO_TCP}};
  for (const Row& row : rows) {
    // Type and protocol are packed into one number to tell the rows apart: SOCK_STREAM (1) with
    // IPPROTO_TCP (6) shows as 1006 on Linux.
    SCOPED_TRACE(row.type * 1000 + row.protocol);
    Socket s(-1);
    fake::Recording recording;
    s.Create(row.af, row.type, row.protocol);
    auto calls = recording.Calls();
    ASSERT_EQ(Names(calls), (std::vector<std::string>{"socket", "setsockopt", "setsockopt"}));
    EXPECT_EQ(calls[0].af, row.af);
    EXPECT_EQ(calls[0].type, row.type);
    EXPECT_EQ(calls[0].protocol, row.protocol);
    // The order matters: the send buffer is set by calls[1] and the receive buffer by calls[2],
    // both on the descriptor that the socket call returned.
    const int options[2] = {SO_SNDBUF, SO_RCVBUF};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(calls[1 + i].fd, calls[0].result);
      EXPECT_EQ(calls[1 + i].level, SOL_SOCKET);
      EXPECT_EQ(calls[1 + i].option, options[i]);
      EXPECT_EQ(calls[1 + i].optionValue, 524289);
      EXPECT_EQ(calls[1 + i].optionLength, 4);
    }
    EXPECT_TRUE(s.IsOpen());
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketCallsTest, CreateIgnoresTheBufferSizeResults) {
  // Each injection is used up by one call. Create makes two setsockopt calls, so a single
  // injection would leave the second one to the real system.
  fake::Inject("setsockopt", -1, ENOBUFS);
  fake::Inject("setsockopt", -1, ENOBUFS);
  Socket s(-1);
  EXPECT_NO_THROW(s.Create(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(s.IsOpen());
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketCallsTest, FailedSocketCallSetsNoOptions) {
  fake::Inject("socket", -1, EMFILE);
  Socket s(-1);
  fake::Recording recording;
  EXPECT_THROW(s.Create(AF_INET, SOCK_STREAM, 0), SocketException);
  // An injected call is recorded like a real one, so "socket" is listed although no descriptor was
  // created. Nothing may follow it, since there is no descriptor to set options on.
  EXPECT_EQ(Names(recording.Calls()), std::vector<std::string>{"socket"});
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
  EXPECT_FALSE(s.IsOpen());
}

TEST_F(SocketCallsTest, CreateOnAnOpenSocketClosesTheHeldHandleBeforeCreating) {
  // Release hands the descriptor over, which leaves the Socket as its only owner. With two owners
  // it would be closed twice.
  int held = RawSocket(SOCK_STREAM).Release();
  Socket s(held);
  fake::Recording recording;
  s.Create(AF_INET, SOCK_STREAM, 0);
  auto calls = recording.Calls();
  // The failed check is recorded but does not stop Create, which goes on to close the old handle
  // and make a new one.
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"m_socket == (SOCKET)(~0)"});
  ASSERT_EQ(Names(calls), (std::vector<std::string>{"close", "socket", "setsockopt", "setsockopt"}));
  // The system may give the new socket the number just freed, so comparing the old and new handles
  // would prove nothing. The order of the calls and the descriptor passed to close do.
  EXPECT_EQ(calls[0].fd, held);
  EXPECT_TRUE(s.IsOpen());
}

TEST_F(SocketCallsTest, BadArgumentsReachNoSystemCall) {
  octet_t buffer[16] = {};
  // The shift is done in ssize_t because 2^31 does not fit a 32-bit int. Larger sizes are built
  // from it: cut to 32 bits, 2^32 would become 0 and 2^32 + 1 would become 1, both of which look
  // like valid lengths.
  const ssize_t kTwoTo31 = ssize_t{1} << 31;
  struct Row {
    const char* name;
    std::function<void(Socket&)> call;
    std::vector<std::string> checks;
  };
  // Check texts are compared exactly, and __null is what NULL expands to in GCC and Clang. The
  // buffer is checked before the size, so Read(nullptr, -1) records only the buffer check, and a
  // length of 0 does not excuse a null buffer. Sizes from 2^31 up pass the sign check and leave
  // just the "0" that goes with the exception.
  const Row rows[] = {
      {"Read(nullptr, 0)", [&](Socket& s) { s.Read(nullptr, 0); }, {"buffer != __null", "0"}},
      {"Read(nullptr, 8)", [&](Socket& s) { s.Read(nullptr, 8); }, {"buffer != __null", "0"}},
      {"Read(nullptr, -1)", [&](Socket& s) { s.Read(nullptr, -1); }, {"buffer != __null", "0"}},
      {"Read(buffer, -1)", [&](Socket& s) { s.Read(buffer, -1); }, {"numBytesRequested >= 0", "0"}},
      {"Read(buffer, INT64_MIN)", [&](Socket& s) { s.Read(buffer, INT64_MIN); }, {"numBytesRequested >= 0", "0"}},
      {"Write(nullptr, 0)", [&](Socket& s) { s.Write(nullptr, 0); }, {"buffer != __null", "0"}},
      {"Write(nullptr, 8)", [&](Socket& s) { s.Write(nullptr, 8); }, {"buffer != __null", "0"}},
      {"Write(buffer, -1)", [&](Socket& s) { s.Write(buffer, -1); }, {"numBytes >= 0", "0"}},
      {"Write(buffer, 2^31)", [&](Socket& s) { s.Write(buffer, kTwoTo31); }, {"0"}},
      {"Write(buffer, 2^32)", [&](Socket& s) { s.Write(buffer, 2 * kTwoTo31); }, {"0"}},
      {"Write(buffer, 2^32 + 1)", [&](Socket& s) { s.Write(buffer, 2 * kTwoTo31 + 1); }, {"0"}},
      {"Write(buffer, INT64_MAX)", [&](Socket& s) { s.Write(buffer, INT64_MAX); }, {"0"}},
      {"WriteTo(nullptr, 4)", [&](Socket& s) { s.WriteTo(nullptr, 4, Loopback(), 9); }, {"buffer != __null", "0"}},
      {"WriteTo(buffer, -1)", [&](Socket& s) { s.WriteTo(buffer, -1, Loopback(), 9); }, {"numBytes >= 0", "0"}},
      {"WriteTo(buffer, 2^31)", [&](Socket& s) { s.WriteTo(buffer, kTwoTo31, Loopback(), 9); }, {"0"}},
      {"WriteTo(buffer, 2^32 + 1)", [&](Socket& s) { s.WriteTo(buffer, 2 * kTwoTo31 + 1, Loopback(), 9); }, {"0"}},
      {"Write(null stream)", [&](Socket& s) { s.Write(static_cast<IInputStream*>(nullptr)); }, {"stream", "0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets an open socket of its own, so the open check passes and the argument is the
    // only cause of the refusal.
    Socket s(RawSocket(SOCK_DGRAM).Release());
    recorder.Clear();
    fake::Recording recording;
    EXPECT_THROW(row.call(s), SocketException);
    EXPECT_EQ(Names(recording.Calls()), std::vector<std::string>{});
    EXPECT_EQ(recorder.Checks(), row.checks);
  }
}

TEST_F(SocketCallsTest, AddressesGoOutAsTheSystemExpectsThem) {
  const octet_t data[3] = {7, 8, 9};
  struct Port {
    SOCKET_PORT port;
    unsigned char wire[2];
  };
  // A port is wider than the 16 bits on the wire, and the upper bits are dropped: 0x12345 goes out
  // as 0x23 0x45, with no check recorded.
  const Port ports[] = {{80, {0x00, 0x50}}, {65535, {0xFF, 0xFF}}, {0x12345, {0x23, 0x45}}, {0, {0, 0}}};
  const unsigned char address[4] = {10, 1, 2, 3};
  const char* functions[] = {"connect", "bind", "sendto"};
  for (const Port& port : ports) {
    for (const char* function : functions) {
      SCOPED_TRACE(std::string(function) + " port " + std::to_string(port.port));
      Socket s(RawSocket(SOCK_DGRAM).Release());
      // Injected results: nothing is sent to or bound on 10.1.2.3.
      fake::Inject(function, std::string(function) == "sendto" ? 3 : 0);
      fake::Recording recording;
      if (std::string(function) == "connect") s.Connect(IPAddress(10, 1, 2, 3), port.port);
      if (std::string(function) == "bind") s.Bind(IPAddress(10, 1, 2, 3), port.port);
      // The injected result of 3 equals the count passed here, so the datagram counts as sent in
      // full and WriteTo does not throw.
      if (std::string(function) == "sendto") s.WriteTo(data, 3, IPAddress(10, 1, 2, 3), port.port);
      auto calls = recording.Calls();
      ASSERT_EQ(Names(calls), std::vector<std::string>{function});
      EXPECT_EQ(calls[0].address, SocketAddressBytes(port.wire, address));
      if (std::string(function) == "sendto") {
        EXPECT_EQ(calls[0].count, 3);
        // With MSG_NOSIGNAL a broken connection is reported as an error and does not raise
        // SIGPIPE, which by default ends the process.
        EXPECT_EQ(calls[0].flags, MSG_NOSIGNAL);
      }
    }
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketCallsTest, NonZeroConnectBindOrListenResultThrows) {
  struct Row {
    const char* function;
    std::function<void(Socket&)> call;
  };
  const Row rows[] = {
      {"connect", [](Socket& s) { s.Connect(Loopback(), 9); }},
      {"bind", [](Socket& s) { s.Bind(Loopback(), 0); }},
      {"listen", [](Socket& s) { s.Listen(5); }},
  };
  for (const Row& row : rows) {
    // The result 1 shows that the methods compare with 0 and do not look for -1 alone.
    for (long result : {-1L, 1L}) {
      SCOPED_TRACE(std::string(row.function) + " " + std::to_string(result));
      Socket s(RawSocket(SOCK_STREAM).Release());
      recorder.Clear();
      fake::Inject(row.function, result, EADDRINUSE);
      EXPECT_THROW(row.call(s), SocketException);
      EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
    }
  }
}

TEST_F(SocketCallsTest, ListenPassesTheBacklog) {
  Socket s(RawSocket(SOCK_STREAM).Release());
  // Port 0 lets the system pick a free port. Binding before the recording starts keeps that call
  // out of the list checked below.
  s.Bind(Loopback(), 0);
  fake::Recording recording;
  s.Listen(7);
  auto calls = recording.Calls();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"listen"});
  EXPECT_EQ(calls[0].backlog, 7);
}

TEST_F(SocketCallsTest, ClosedSocketGoesOnToTheCallOnMinusOne) {
  Socket s(-1);
  octet_t buffer[4] = {};
  fake::Recording recording;
  // The failed open check does not end Read or Write. Both go on with descriptor -1, and the
  // exception comes from the failing system call.
  EXPECT_THROW(s.Read(buffer, 4), SocketException);
  EXPECT_THROW(s.Write(buffer, 4), SocketException);
  auto calls = recording.Calls();
  ASSERT_EQ(Names(calls), (std::vector<std::string>{"recv", "send"}));
  EXPECT_EQ(calls[0].fd, -1);
  EXPECT_EQ(calls[0].result, -1);
  EXPECT_EQ(calls[1].fd, -1);
  // Two entries for each method: the open check first, then the "0" recorded with the exception.
  EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{kOpenCheck, "0", kOpenCheck, "0"}));
}

TEST_F(SocketCallsTest, ShutDownAndCloseOnAClosedSocketMakeNoCall) {
  // The recording outlives the inner block, so the destructor of the closed Socket is covered as
  // well.
  fake::Recording recording;
  {
    Socket s(-1);
    s.ShutDown(SHUT_RDWR);
    s.Close();
  }
  EXPECT_TRUE(recording.Calls().empty());
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketCallsTest, ShutDownPassesHowAndIgnoresTheResult) {
  Socket s(RawSocket(SOCK_STREAM).Release());
  // One socket serves all three rounds, since ShutDown neither gives up the handle nor reacts to
  // the failure. Each round needs its own injection.
  for (int how : {SHUT_RD, SHUT_WR, SHUT_RDWR}) {
    SCOPED_TRACE(how);
    fake::Inject("shutdown", -1, ENOTCONN);
    fake::Recording recording;
    EXPECT_NO_THROW(s.ShutDown(how));
    auto calls = recording.Calls();
    ASSERT_EQ(Names(calls), std::vector<std::string>{"shutdown"});
    EXPECT_EQ(calls[0].how, how);
    EXPECT_TRUE(s.IsOpen());
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketCallsTest, CloseClosesOnce) {
  int fd = RawSocket(SOCK_STREAM).Release();
  fake::Recording recording;
  {
    // Three chances to close the descriptor: two explicit calls and the destructor at the end of
    // the block. Just the first may reach the system, because by the next one the number could
    // belong to another file.
    Socket s(fd);
    s.Close();
    s.Close();
  }
  // Stop ends this recording, which is necessary because the fake reports a second one started
  // while the first still runs.
  auto calls = recording.Stop();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"close"});
  EXPECT_EQ(calls[0].fd, fd);

  fd = RawSocket(SOCK_STREAM).Release();
  fake::Recording destruction;
  { Socket s(fd); }
  calls = destruction.Calls();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"close"});
  EXPECT_EQ(calls[0].fd, fd);
}

TEST_F(SocketCallsTest, CloseIgnoresTheResult) {
  Fd fd = RawSocket(SOCK_STREAM);
  fake::Inject("close", -1, EIO);  // the descriptor stays open; Fd closes it afterwards
  // Get leaves ownership with fd, unlike Release in the other tests. Two holders are acceptable
  // here because the injected result keeps the Socket's close from reaching the system.
  Socket s(fd.Get());
  EXPECT_NO_THROW(s.Close());
  // The handle is given up even when close fails, so the destructor does not try again.
  EXPECT_FALSE(s.IsOpen());
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketCallsTest, FailedAcceptGivesNullAndNothingElse) {
  Socket s(RawSocket(SOCK_STREAM).Release());
  fake::Inject("accept", -1, EMFILE);
  fake::Recording recording;
  Socket* accepted = nullptr;
  EXPECT_NO_THROW(accepted = s.Accept());
  auto calls = recording.Calls();
  // For this form of Accept the null pointer is the whole report: no exception, no recorded check,
  // and the listening socket stays open.
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(Names(calls), std::vector<std::string>{"accept"});
  EXPECT_TRUE(recorder.Checks().empty());
  EXPECT_TRUE(s.IsOpen());
}

TEST_F(SocketCallsTest, AcceptAsksForNoPeerAddressAndSetsNoOption) {
  RawListener listener;
  Socket server(listener.socket.Release());
  // The system completes the connection into the listen queue by itself, so one thread can connect
  // first and Accept then returns without waiting.
  Fd client = RawConnect(listener.port);
  fake::Recording recording;
  Socket* accepted = server.Accept();
  auto calls = recording.Stop();
  ASSERT_NE(accepted, nullptr);
  ASSERT_EQ(Names(calls), std::vector<std::string>{"accept"});
  EXPECT_FALSE(calls[0].peerAddressAsked);
  EXPECT_FALSE(calls[0].peerLengthAsked);
  // Kept in a variable because calls is overwritten by the second recording below.
  const long acceptedFd = calls[0].result;
  EXPECT_GE(acceptedFd, 0);
  fake::Recording deletion;
  // The caller owns the Socket that Accept returns, and deleting it closes the accepted
  // descriptor.
  delete accepted;
  calls = deletion.Calls();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"close"});
  EXPECT_EQ(calls[0].fd, acceptedFd);
}

TEST_F(SocketCallsTest, AcceptClosesTheNewConnectionWhenItsSocketCannotBeAllocated) {
  RawListener listener;
  Socket server(listener.socket.Release());
  Fd client = RawConnect(listener.port);
  // Counted once the listener and the client exist, so any difference afterwards comes from Accept
  // alone.
  int before = OpenDescriptorCount();
  fake::Recording recording;
  // Armed directly before Accept, so that the allocation it hits is the one for the new Socket,
  // after the system has already handed over a descriptor.
  FailNextAllocationOfSize(sizeof(Socket));
  EXPECT_THROW(server.Accept(), std::bad_alloc);
  // Set back to 0 at once, so a request that Accept did not use cannot fail a later allocation.
  FailNextAllocationOfSize(0);
  auto calls = recording.Calls();
  ASSERT_EQ(Names(calls), (std::vector<std::string>{"accept", "close"}));
  EXPECT_GE(calls[0].result, 0);
  // The descriptor closed must be the one just accepted and not that of the listening socket.
  EXPECT_EQ(calls[1].fd, calls[0].result);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(ReadAll(client.Get()).size(), 0u);  // the peer sees the connection end
  EXPECT_TRUE(recorder.Checks().empty());

  // The listening socket is unchanged and accepts the next connection.
  Fd second = RawConnect(listener.port);
  Socket* accepted = server.Accept();
  ASSERT_NE(accepted, nullptr);
  delete accepted;
}

// Each system call of the endpoints, ReadFrom, the waits, the options, WriteAll and the timed
// Connect failing: SocketException with the injected reason, no descriptor left behind, and a
// socket that still carries bytes afterwards.
TEST_F(SocketCallsTest, AFailingCallEndsInASocketExceptionWithItsReasonAndLeavesTheSocketUsable) {
  octet_t buffer[16] = {};
  IPAddress from(0u);
  SOCKET_PORT fromPort = 0;
  struct Row {
    const char* name;
    std::vector<fake::Scripted> injections;
    std::function<void(Socket&, int listenerPort)> call;
  };
  const Row rows[] = {
      {"GetLocalAddress", {fake::Fail("getsockname", ENOBUFS)}, [](Socket& s, int) { s.GetLocalAddress(); }},
      {"GetLocalPort", {fake::Fail("getsockname", ENOBUFS)}, [](Socket& s, int) { s.GetLocalPort(); }},
      {"GetPeerAddress", {fake::Fail("getpeername", ENOBUFS)}, [](Socket& s, int) { s.GetPeerAddress(); }},
      {"GetPeerPort", {fake::Fail("getpeername", ENOBUFS)}, [](Socket& s, int) { s.GetPeerPort(); }},
      {"ReadFrom",
       {fake::Fail("recvfrom", ECONNRESET)},
       [&](Socket& s, int) { s.ReadFrom(buffer, 16, from, fromPort); }},
      {"WaitReadable", {fake::Fail("poll", ENOMEM)}, [](Socket& s, int) { s.WaitReadable(1000); }},
      {"WaitWritable", {fake::Fail("poll", ENOMEM)}, [](Socket& s, int) { s.WaitWritable(-1); }},
      {"SetReadTimeout", {fake::Fail("setsockopt", ENOMEM)}, [](Socket& s, int) { s.SetReadTimeout(100); }},
      {"SetWriteTimeout", {fake::Fail("setsockopt", ENOMEM)}, [](Socket& s, int) { s.SetWriteTimeout(100); }},
      {"SetReuseAddress", {fake::Fail("setsockopt", ENOPROTOOPT)}, [](Socket& s, int) { s.SetReuseAddress(true); }},
      {"SetSendBufferSize", {fake::Fail("setsockopt", ENOBUFS)}, [](Socket& s, int) { s.SetSendBufferSize(65536); }},
      {"SetReceiveBufferSize",
       {fake::Fail("setsockopt", EPERM)},
       [](Socket& s, int) { s.SetReceiveBufferSize(65536); }},
      {"SetKeepAlive", {fake::Fail("setsockopt", ENOPROTOOPT)}, [](Socket& s, int) { s.SetKeepAlive(1, 1, 1); }},
      {"SetCloseOnExec: reading the flags",
       {fake::Fail("fcntl", EBADF)},
       [](Socket& s, int) { s.SetCloseOnExec(true); }},
      {"WriteAll", {fake::Fail("send", EPIPE)}, [&](Socket& s, int) { s.WriteAll(buffer, 16); }},
      {"timed Connect: reading the flags",
       {fake::Fail("fcntl", EBADF)},
       [](Socket& s, int port) { s.Connect(Loopback(), port, 1000); }},
      {"timed Connect: waiting",
       {fake::Fail("poll", ENOMEM)},
       [](Socket& s, int port) { s.Connect(Loopback(), port, 1000); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = OpenDescriptorCount();
    {
      RawListener listener;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. Connect needs a socket without a connection, while the other rows use the
      // connected pair.
      const bool connects = std::string(row.name).rfind("timed Connect", 0) == 0;
      TcpPair pair;
      Socket fresh(-1);
      if (connects) fresh.Create(AF_INET, SOCK_STREAM, 0);
      Socket& s = connects ? fresh : pair.client;
      recorder.Clear();
      // Scripted after the setup, because Create calls setsockopt itself and would use up an
      // injection meant for the row.
      fake::Script(row.injections);
      fake::Recording recording;
      EXPECT_THROW(row.call(s, listener.port), SocketException);
      auto calls = recording.Calls();
      // The reason must survive whatever the method does between the failing call and the
      // exception, such as restoring flags.
      EXPECT_EQ(LastSocketError(), row.injections.back().error);
      EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
      // Shows that the injected function was really reached, so an exception thrown earlier for
      // another cause does not pass.
      EXPECT_FALSE(CallsTo(calls, row.injections.back().function).empty());
      EXPECT_TRUE(s.IsOpen());
      // A timed Connect has to wait in non-blocking mode, so a failure on the way must put the
      // blocking mode back.
      EXPECT_EQ((::fcntl(s.GetHandle(), F_GETFL) & O_NONBLOCK), 0) << "still blocking";
      if (!connects) {
        s.Write(reinterpret_cast<const octet_t*>("ok"), 2);
        EXPECT_EQ(ReadExactly(pair.server.Get(), 2).size(), 2u);
      }
    }
    // Compared after the inner block, when the listener, the pair and the fresh socket have all
    // closed their descriptors.
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(SocketCallsTest, AConnectAttemptThatFailedIsAbandoned) {
  struct Row {
    const char* name;
    int timeout;
    std::vector<std::pair<const char*, long>> injections;  // function, result
    std::vector<int> errors;                               // errno of each injection
    int reason;
  };
  // The lists run in parallel: errors[i] is the errno of injections[i], so both need the same
  // length. A poll result of 0 means that time ran out and brings no errno, so Connect supplies
  // ETIMEDOUT. With timeout -1 there is no poll, and EINPROGRESS from a blocking connect also
  // becomes ETIMEDOUT. In the last row the third injection hits the abandoning connect, and its
  // EBADF must not replace the first reason.
  const Row rows[] = {
      {"the timed wait runs out", 1000, {{"connect", -1}, {"poll", 0}}, {EINPROGRESS, 0}, ETIMEDOUT},
      {"the timed wait fails", 1000, {{"connect", -1}, {"poll", -1}}, {EINPROGRESS, ENOMEM}, ENOMEM},
      {"a write timeout cuts a blocking connect", -1, {{"connect", -1}}, {EINPROGRESS}, ETIMEDOUT},
      {"abandoning fails too: the first reason stays",
       1000,
       {{"connect", -1}, {"poll", 0}, {"connect", -1}},
       {EINPROGRESS, 0, EBADF},
       ETIMEDOUT},
  };
  // The IPAddress form, and the SocketAddress form with an IPv6 endpoint: one path.
  const SocketAddress ipv6 = Endpoint("[::1]:9");
  for (const int af : {AF_INET, AF_INET6}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (af == AF_INET ? " (IPv4)" : " (IPv6)"));
      recorder.Clear();
      const int descriptors = OpenDescriptorCount();
      {
        Socket client(-1);
        client.Create(af, SOCK_STREAM, 0);
        for (size_t i = 0; i < row.injections.size(); ++i) {
          // Queued after Create, in the order in which Connect will make the calls.
          fake::Inject(row.injections[i].first, row.injections[i].second, row.errors[i]);
        }
        fake::Recording recording;
        if (af == AF_INET) {
          EXPECT_THROW(client.Connect(Loopback(), 9, row.timeout), SocketException);
        } else {
          EXPECT_THROW(client.Connect(ipv6, row.timeout), SocketException);
        }
        EXPECT_EQ(LastSocketError(), row.reason) << SocketErrorText(LastSocketError()).c_str();
        EXPECT_EQ(recorder.Checks(), Strings{"0"});
        auto connects = CallsTo(recording.Stop(), "connect");
        // One connect starts the attempt and the second abandons it, in every row and for both
        // families.
        ASSERT_EQ(connects.size(), 2u);
        EXPECT_EQ(Family(connects[0]), af);
        if (af == AF_INET6) {
          EXPECT_EQ(connects[0].address.size(), sizeof(sockaddr_in6));
        }
        // On Linux, connecting to AF_UNSPEC dissolves the pending attempt. Without it the
        // connection could still be established after the caller was told that it failed.
        EXPECT_EQ(Family(connects[1]), AF_UNSPEC);
        EXPECT_TRUE(IsBlocking(client.GetHandle()));
      }
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
  }
}

TEST_F(SocketCallsTest, AcceptByValueAsksForThePeerAndSetsNoOption) {
  ListeningSocket listener(1);
  Fd client = RawConnect(listener.port);
  IPAddress peer;
  SOCKET_PORT peerPort = 0;
  fake::Recording recording;
  // Unlike the form that returns a pointer, this one passes an address and a length to accept, so
  // peer and peerPort are filled without a further system call.
  Socket accepted = listener.socket.Accept(peer, peerPort);
  const auto calls = recording.Stop();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"accept"});
  EXPECT_TRUE(calls[0].peerAddressAsked);
  EXPECT_TRUE(calls[0].peerLengthAsked);
  EXPECT_EQ(accepted.GetHandle(), calls[0].result);
  // The peer's port as seen by the server is the client's own local port.
  EXPECT_EQ(peerPort, LocalPort(client.Get()));
}

TEST_F(SocketCallsTest, FailingAcceptByValueThrowsItsReason) {
  ListeningSocket listener(1);
  // EINTR is thrown like the others and not retried. After a retry the real accept would wait, as
  // no client has connected yet.
  for (int error : {EMFILE, ECONNABORTED, EINTR}) {
    SCOPED_TRACE(error);
    recorder.Clear();
    const int before = OpenDescriptorCount();
    fake::Inject("accept", -1, error);
    // Start values that no successful accept would leave behind, to show that a failure leaves
    // both outputs untouched.
    IPAddress peer = kPoisonAddress;
    SOCKET_PORT peerPort = -1;
    EXPECT_THROW(listener.socket.Accept(peer, peerPort), SocketException);
    EXPECT_EQ(LastSocketError(), error);
    EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
    EXPECT_EQ(peer, kPoisonAddress);
    EXPECT_EQ(peerPort, -1);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_TRUE(listener.socket.IsOpen());
  }
  // The listener still accepts.
  Fd client = RawConnect(listener.port);
  IPAddress peer;
  SOCKET_PORT peerPort = 0;
  // The returned Socket is a temporary that closes its connection at the end of this statement.
  EXPECT_TRUE(listener.socket.Accept(peer, peerPort).IsOpen());
}

}  // namespace
}  // namespace orvo::test
