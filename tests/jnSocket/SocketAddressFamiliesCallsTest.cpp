// The Socket members that take a SocketAddress, through the system-call fake, for what the
// kernel will not show or do on demand: the bytes each hands the system, a check that stops
// before any call, and the failures of their system calls. (The timed connect given up on is
// in SocketSignalsCallsTest, beside its IPv4 twin.)
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using fake::CallsTo;
using fake::FakeTest;
using fake::Names;
using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

class SocketAddressFamiliesCallsTest : public FakeTest {};

// Copies the exact bytes that a system call would be given: Size() bytes from Data(). For an IPv6
// endpoint that is the 28-byte sockaddr_in6.
Bytes BytesOf(const SocketAddress& endpoint) {
  const auto* data = reinterpret_cast<const unsigned char*>(endpoint.Data());
  return Bytes(data, data + endpoint.Size());
}

TEST_F(SocketAddressFamiliesCallsTest, EndpointsGoOutAsTheSystemExpectsThem) {
  // 2001:db8::/32 is for documentation: the injected results keep anything from going there.
  const Bytes ipv6 = {AF_INET6 & 0xFF,
                      AF_INET6 >> 8,
                      0x1F,
                      0x90,
                      0,
                      0,
                      0,
                      0,  // family, port 8080, flow 0
                      0x20,
                      0x01,
                      0x0D,
                      0xB8,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      1,  // 2001:db8::1
                      5,
                      0,
                      0,
                      0};  // scope id 5
  // Port and address are in network order, so 8080, which is 0x1F90, appears as 0x1F, 0x90. The
  // family and the scope id are in the machine's own order, written low byte first in the table:
  // scope id 5 is 5, 0, 0, 0.
  const SocketAddress endpoint = Endpoint("[2001:db8::1%5]:8080");
  ASSERT_EQ(BytesOf(endpoint), ipv6);
  const octet_t data[3] = {7, 8, 9};
  struct Row {
    const char* function;
    long result;
    std::function<void(Socket&)> call;
  };
  // `result` is what the fake returns in place of the system. For sendto it equals the count of 3
  // that was passed, so the datagram counts as sent whole.
  const Row rows[] = {
      {"connect", 0, [&](Socket& s) { s.Connect(endpoint); }},
      {"bind", 0, [&](Socket& s) { s.Bind(endpoint); }},
      {"sendto", 3, [&](Socket& s) { s.WriteTo(data, 3, endpoint); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    Socket s(-1);
    // Created before the injection and the recording, so that the calls Create makes are not among
    // those compared below.
    s.Create(AF_INET6, SOCK_DGRAM, 0);
    fake::Inject(row.function, row.result);
    fake::Recording recording;
    row.call(s);
    const auto calls = recording.Stop();
    ASSERT_EQ(Names(calls), Strings{row.function});
    EXPECT_EQ(calls[0].address, ipv6);
    if (std::string(row.function) == "sendto") {
      EXPECT_EQ(calls[0].count, 3);
      // MSG_NOSIGNAL makes a broken connection come back as EPIPE instead of raising SIGPIPE.
      EXPECT_EQ(calls[0].flags, MSG_NOSIGNAL);
    }
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketAddressFamiliesCallsTest, AnEndpointOfNoneReachesNoSystemCall) {
  // Default-constructed, so its family is AF_UNSPEC, the one the endpoint check turns away.
  const SocketAddress none;
  const octet_t data[1] = {1};
  const std::function<void(Socket&)> calls[] = {
      [&](Socket& s) { s.Connect(none); },
      [&](Socket& s) { s.Connect(none, 100); },
      [&](Socket& s) { s.Bind(none); },
      [&](Socket& s) { s.WriteTo(data, 1, none); },
  };
  Socket s(RawSocket(SOCK_DGRAM).Release());
  for (const auto& call : calls) {
    recorder.Clear();
    fake::Recording recording;
    EXPECT_THROW(call(s), SocketException);
    // Holds for the timed Connect too: the endpoint is refused before any preparation for the
    // wait.
    EXPECT_TRUE(recording.Stop().empty());
    EXPECT_EQ(recorder.Checks(), (Strings{"endpoint.Family() != AF_UNSPEC", "0"}));
    EXPECT_EQ(LastSocketError(), EINVAL);
  }
}

TEST_F(SocketAddressFamiliesCallsTest, AFailedCallEndsInItsReasonAndLeaksNothing) {
  ListeningSocket listener(2);  // IPv4: what the fake injects does not depend on the family
  const SocketAddress poison = Endpoint("@poison");
  SocketAddress out = poison;
  octet_t buffer[4] = {};
  struct Row {
    const char* function;
    int error;
    bool onListener;
    std::function<void(Socket&)> call;
  };
  // The EINTR rows show that an interrupted ReadFrom or Connect is not quietly retried: the caller
  // gets the throw with EINTR as its reason.
  const Row rows[] = {
      {"accept", ECONNABORTED, true, [&](Socket& s) { s.Accept(out); }},
      {"accept", EMFILE, true, [&](Socket& s) { s.Accept(out); }},
      {"recvfrom", ENOMEM, false, [&](Socket& s) { s.ReadFrom(buffer, 4, out); }},
      {"recvfrom", EINTR, false, [&](Socket& s) { s.ReadFrom(buffer, 4, out); }},
      {"sendto", ENOBUFS, false, [&](Socket& s) { s.WriteTo(buffer, 4, Endpoint("127.0.0.1:9")); }},
      {"connect", EINTR, false, [&](Socket& s) { s.Connect(Endpoint("127.0.0.1:9")); }},
      {"bind", ENOMEM, false, [&](Socket& s) { s.Bind(Endpoint("127.0.0.1:0")); }},
      {"getsockname", ENOBUFS, false, [&](Socket& s) { out = s.GetLocalEndpoint(); }},
      {"getpeername", ENOBUFS, false, [&](Socket& s) { out = s.GetPeerEndpoint(); }},
      {"setsockopt", ENOMEM, false, [&](Socket& s) { s.SetIPv6Only(false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.function) + " " + SocketErrorText(row.error).c_str());
    recorder.Clear();
    Socket own(-1);
    own.Create(AF_INET, SOCK_DGRAM, 0);
    // accept needs a socket that listens; the other calls use the new datagram socket. Both accept
    // rows share the one listener, so a failure must not close it, which the IsOpen() check at the
    // end confirms.
    Socket& s = row.onListener ? listener.socket : own;
    // Counted once `own` is open, so a difference afterwards can come only from the call under
    // test.
    const int before = OpenDescriptorCount();
    // Injected after Create, which sets socket options itself and could otherwise take the
    // setsockopt failure meant for SetIPv6Only.
    fake::Inject(row.function, -1, row.error);
    EXPECT_THROW(row.call(s), SocketException);
    EXPECT_EQ(LastSocketError(), row.error);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    // Accept and ReadFrom get `out` by reference and must leave it alone when they fail. In the
    // two getter rows the throw comes before the assignment.
    EXPECT_EQ(out, poison);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_TRUE(s.IsOpen());
  }
}

}  // namespace
}  // namespace orvo::test
