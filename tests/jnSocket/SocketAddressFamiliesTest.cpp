// The Socket members that take a SocketAddress, on real loopback in both IP families (127.0.0.1
// and ::1), a dual-stack listener, and what the IPAddress members say on an IPv6 socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

typedef std::vector<std::string> Strings;

// Compared with the recorder's text of the check, so it has to match that text character for
// character.
constexpr char kEndpointCheck[] = "endpoint.Family() != AF_UNSPEC";

// `endpoint` with another port.
SocketAddress WithPort(const SocketAddress& endpoint, SOCKET_PORT port) {
  // Whatever is not AF_INET is treated as IPv6, so callers must pass an endpoint of one of these
  // two families. The scope id is carried over, as it is part of an IPv6 endpoint.
  if (endpoint.Family() == AF_INET) return SocketAddress(endpoint.GetIPv4(), port);
  return SocketAddress::IPv6(endpoint.GetIPv6Bytes(), port, endpoint.GetScopeId());
}

// Whether this machine can bind ::1.
bool HaveIPv6Loopback() {
  // The probe runs on the first call only and its result is kept for the rest of the run. It goes
  // as far as bind because creating an IPv6 socket can succeed on a machine without ::1; the
  // zeroed port lets the system pick a free one.
  static const bool have = [] {
    Fd probe(::socket(AF_INET6, SOCK_DGRAM, 0));
    if (probe.Get() < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }();
  return have;
}

constexpr char kNoIPv6[] = "this machine has no ::1 (IPv6 off or no loopback address): the IPv6 cases cannot run";

// A library socket of `af` and `type` with two-second timeouts, bound to `at`.
Socket BoundSocket(int af, int type, const SocketAddress& at) {
  // -1 stands for a closed socket until Create opens one. The timeouts turn a lost packet or a
  // missing peer into a failed test instead of a hanging one.
  Socket s(-1);
  s.Create(af, type, 0);
  s.SetReadTimeout(2000);
  s.SetWriteTimeout(2000);
  s.Bind(at);
  return s;
}

// A listening TCP socket of `af`, bound to `at`.
Socket ListenerAt(int af, const SocketAddress& at) {
  // The read timeout set by BoundSocket limits Accept as well, so waiting for a client that never
  // comes ends after two seconds.
  Socket listener = BoundSocket(af, SOCK_STREAM, at);
  listener.Listen(8);
  return listener;
}

// An unconnected library socket of `af` and `type` with two-second timeouts.
Socket NewSocket(int af, int type) {
  Socket s(-1);
  s.Create(af, type, 0);
  s.SetReadTimeout(2000);
  s.SetWriteTimeout(2000);
  return s;
}

// A dual-stack TCP listener: IPv6, IPV6_V6ONLY off, bound to [::] with a port the system picks.
Socket DualStackListener() {
  Socket listener = NewSocket(AF_INET6, SOCK_STREAM);
  // Has to come before Bind: Linux refuses to change IPV6_V6ONLY once the socket has a port.
  listener.SetIPv6Only(false);
  listener.Bind(Endpoint("[::]:0"));
  listener.Listen(8);
  return listener;
}

// One parameter set for the tests that run in both families. The endpoints are kept as text and
// parsed by Endpoint() inside the tests, so the static table constructs no SocketAddress.
struct Family {
  const char* name;
  int af;
  const char* loopback;  // the loopback address with port 0
  const char* other;     // an endpoint of the other family
};

const Family kFamilies[] = {
    {"IPv4", AF_INET, "127.0.0.1:0", "[::1]:9"},
    {"IPv6", AF_INET6, "[::1]:0", "127.0.0.1:9"},
};

// Runs each TEST_P once per entry of kFamilies; the tests read their family through Af() and
// Loopback0() instead of naming one.
class SocketAddressFamiliesTest : public CheckedTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The IPv4 instance is not affected by a
    // missing ::1.
    if (GetParam().af == AF_INET6 && !HaveIPv6Loopback()) GTEST_SKIP() << kNoIPv6;
  }
  int Af() const { return GetParam().af; }
  SocketAddress Loopback0() const { return Endpoint(GetParam().loopback); }
  // An endpoint of this family on loopback where nothing listens (a listener's, closed again).
  SocketAddress ClosedEndpoint() const {
    // The endpoint is read while the listener is still open; the listener closes on return, which
    // leaves a port that was valid a moment ago and now refuses connections.
    Socket listener = ListenerAt(Af(), Loopback0());
    return listener.GetLocalEndpoint();
  }
};

// Gives the instances the suffixes IPv4 and IPv6 in place of 0 and 1. GoogleTest accepts only
// letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Families, SocketAddressFamiliesTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

TEST_P(SocketAddressFamiliesTest, StreamConnectsAcceptsAndNamesBothEnds) {
  Socket listener = ListenerAt(Af(), Loopback0());
  const SocketAddress local = listener.GetLocalEndpoint();
  EXPECT_EQ(local.Family(), Af());
  EXPECT_GT(local.GetPort(), 0);
  // The system replaces port 0 with one it picks; the rest of the endpoint has to come back as it
  // was asked for.
  EXPECT_EQ(local, WithPort(Loopback0(), local.GetPort()));

  Socket client = NewSocket(Af(), SOCK_STREAM);
  // Connect returns before Accept is called, because the kernel completes the handshake and queues
  // the connection. That lets one thread play both ends here.
  client.Connect(local);
  SocketAddress peer;
  Socket accepted = listener.Accept(peer);
  // The ends are compared crosswise: what one socket reports as its peer has to be what the other
  // reports as its own endpoint.
  EXPECT_EQ(peer.Family(), Af());
  EXPECT_EQ(peer, client.GetLocalEndpoint());
  EXPECT_EQ(client.GetPeerEndpoint(), local);
  EXPECT_EQ(accepted.GetLocalEndpoint(), local);
  EXPECT_EQ(accepted.GetPeerEndpoint(), peer);

  const octet_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  client.WriteAll(hello, 5);
  octet_t buffer[8];
  SocketAddress from = local;  // a stream names no sender: `from` stays as it is
  accepted.SetReadTimeout(2000);
  ASSERT_EQ(accepted.ReadFrom(buffer, sizeof buffer, from), 5);
  EXPECT_EQ(std::memcmp(buffer, hello, 5), 0);
  EXPECT_EQ(from, local);

  // The timed Connect, and Accept() that names no peer, in this family too.
  Socket timed = NewSocket(Af(), SOCK_STREAM);
  timed.Connect(local, 2000);
  // Accept() without arguments returns a pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<Socket> second(listener.Accept());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetPeerEndpoint(), timed.GetLocalEndpoint());
  // Waiting with a time limit relies on a non-blocking connect. The flag must be off again
  // afterwards, or later reads and writes would return at once instead of blocking.
  EXPECT_EQ(::fcntl(timed.GetHandle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_P(SocketAddressFamiliesTest, RefusalsComeWithTheSystemsReason) {
  const SocketAddress closed = ClosedEndpoint();
  Socket listener = ListenerAt(Af(), Loopback0());
  // The listener stays open through the loop, which keeps this port taken for the Bind row.
  const SocketAddress busy = listener.GetLocalEndpoint();
  struct Row {
    const char* name;
    std::function<void(Socket&)> call;
    int reason;
  };
  // The three forms of Connect, including the one with a timeout of -1, have to give the same
  // reason for the same refusal.
  const Row rows[] = {
      {"Connect to a closed port", [&](Socket& s) { s.Connect(closed); }, ECONNREFUSED},
      {"timed Connect to a closed port", [&](Socket& s) { s.Connect(closed, 2000); }, ECONNREFUSED},
      {"blocking timed Connect to a closed port", [&](Socket& s) { s.Connect(closed, -1); }, ECONNREFUSED},
      {"Bind to a port in use", [&](Socket& s) { s.Bind(busy); }, EADDRINUSE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    Socket s = NewSocket(Af(), SOCK_STREAM);
    EXPECT_THROW(row.call(s), SocketException);
    EXPECT_EQ(LastSocketError(), row.reason) << SocketErrorText(LastSocketError()).c_str();
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
  }
}

TEST_P(SocketAddressFamiliesTest, AcceptWithAPeerFailsAsItsTwinAndLeavesThePeer) {
  Socket listener = ListenerAt(Af(), Loopback0());
  // No client connects in this test, so Accept can only run into these 50 milliseconds; the system
  // reports that as EAGAIN.
  listener.SetReadTimeout(50);
  const SocketAddress poison = Endpoint("@poison");
  SocketAddress peer = poison;
  const int before = OpenDescriptorCount();
  EXPECT_THROW(listener.Accept(peer), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_EQ(recorder.Checks(), Strings{"0"});
  EXPECT_EQ(peer, poison);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_P(SocketAddressFamiliesTest, DatagramsAreAnsweredAtTheSendersEndpoint) {
  // Both sockets are bound to loopback, so each has a complete endpoint that the other side's
  // ReadFrom result can be compared with.
  Socket server = BoundSocket(Af(), SOCK_DGRAM, Loopback0());
  Socket client = BoundSocket(Af(), SOCK_DGRAM, Loopback0());
  const octet_t ping[4] = {'p', 'i', 'n', 'g'};
  // The datagram waits in the server's receive buffer until ReadFrom takes it, so no second thread
  // is needed.
  client.WriteTo(ping, 4, server.GetLocalEndpoint());

  octet_t buffer[16];
  SocketAddress from;
  ASSERT_EQ(server.ReadFrom(buffer, sizeof buffer, from), 4);
  EXPECT_EQ(std::memcmp(buffer, ping, 4), 0);
  EXPECT_EQ(from, client.GetLocalEndpoint());

  const octet_t pong[4] = {'p', 'o', 'n', 'g'};
  // Sent to the endpoint exactly as ReadFrom filled it in, which shows that the result can be used
  // as a destination without changes.
  server.WriteTo(pong, 4, from);
  SocketAddress replyFrom;
  ASSERT_EQ(client.ReadFrom(buffer, sizeof buffer, replyFrom), 4);
  EXPECT_EQ(std::memcmp(buffer, pong, 4), 0);
  EXPECT_EQ(replyFrom, server.GetLocalEndpoint());

  // A connected datagram socket names its peer.
  client.Connect(server.GetLocalEndpoint());
  EXPECT_EQ(client.GetPeerEndpoint(), server.GetLocalEndpoint());

  // A request of 0 makes no receive and leaves the sender alone, as its twin does.
  SocketAddress untouched = Endpoint("@untouched");
  // Nothing is queued at the server by now, since connecting a datagram socket sends no data. A
  // real receive would therefore wait out the timeout and throw instead of returning 0.
  EXPECT_EQ(server.ReadFrom(buffer, 0, untouched), 0);
  EXPECT_EQ(untouched, Endpoint("@untouched"));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_P(SocketAddressFamiliesTest, AnEndpointOfNoneIsACheckFailure) {
  const SocketAddress none;
  octet_t buffer[4] = {};
  struct Row {
    const char* name;
    // False runs the call on Socket(-1), to show how the open check and the endpoint check
    // combine.
    bool open;
    std::function<void(Socket&)> call;
    Strings checks;
    int reason;
  };
  // On a closed socket the forms differ. Plain Connect and Bind record the failed open check, go
  // on to the endpoint check and end there with EINVAL. The timed Connect stops at the open check
  // with EBADF and never gets to look at the endpoint.
  const Row rows[] = {
      {"Connect", true, [&](Socket& s) { s.Connect(none); }, {kEndpointCheck, "0"}, EINVAL},
      {"timed Connect", true, [&](Socket& s) { s.Connect(none, 100); }, {kEndpointCheck, "0"}, EINVAL},
      {"Bind", true, [&](Socket& s) { s.Bind(none); }, {kEndpointCheck, "0"}, EINVAL},
      {"WriteTo", true, [&](Socket& s) { s.WriteTo(buffer, 4, none); }, {kEndpointCheck, "0"}, EINVAL},
      // The checks before it come first.
      {"WriteTo a null buffer",
       true,
       [&](Socket& s) { s.WriteTo(nullptr, 4, none); },
       {"buffer != __null", "0"},
       EINVAL},
      {"WriteTo a negative count",
       true,
       [&](Socket& s) { s.WriteTo(buffer, -1, none); },
       {"numBytes >= 0", "0"},
       EINVAL},
      {"Connect on a closed socket",
       false,
       [&](Socket& s) { s.Connect(none); },
       {kOpenCheck, kEndpointCheck, "0"},
       EINVAL},
      {"Bind on a closed socket", false, [&](Socket& s) { s.Bind(none); }, {kOpenCheck, kEndpointCheck, "0"}, EINVAL},
      {"timed Connect on a closed socket", false, [&](Socket& s) { s.Connect(none, 100); }, {kOpenCheck, "0"}, EBADF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    Socket s = row.open ? NewSocket(Af(), SOCK_DGRAM) : Socket(-1);
    EXPECT_THROW(row.call(s), SocketException);
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(LastSocketError(), row.reason);
    if (row.open) {
      // The timed Connect must refuse the endpoint without leaving the socket in non-blocking
      // mode.
      EXPECT_EQ(::fcntl(s.GetHandle(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_EQ(s.GetLocalEndpoint().GetPort(), 0);  // nothing reached the system: not even bound
    }
  }
}

TEST_P(SocketAddressFamiliesTest, AnEndpointOfTheOtherFamilyGetsWhatTheSystemDoes) {
  // The endpoint is valid in itself, so it passes the library's own check and the refusal has to
  // come from the system.
  const SocketAddress other = Endpoint(GetParam().other);
  const octet_t data[3] = {1, 2, 3};
  struct Row {
    const char* name;
    int type;
    std::function<void(Socket&)> call;
  };
  const Row rows[] = {
      {"Connect", SOCK_STREAM, [&](Socket& s) { s.Connect(other); }},
      {"timed Connect", SOCK_STREAM, [&](Socket& s) { s.Connect(other, 1000); }},
      {"Bind", SOCK_DGRAM, [&](Socket& s) { s.Bind(other); }},
      {"WriteTo from an IPv6-only socket", SOCK_DGRAM,
       [&](Socket& s) {
         // Needed for the failure: with the option off, an IPv6 socket can send to an IPv4
         // endpoint, as ADualStackDatagramSocketAnswersAnIPv4Sender shows. An IPv4 socket does not
         // know the option, so it is left out there.
         if (Af() == AF_INET6) s.SetIPv6Only(true);
         s.WriteTo(data, 3, other);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    Socket s = NewSocket(Af(), row.type);
    EXPECT_THROW(row.call(s), SocketException);
    const int reason = LastSocketError();
    // The system's reason, as it is: an IPv6-only socket answers an IPv4 destination with
    // ENETUNREACH on Linux.
    EXPECT_TRUE(reason == EAFNOSUPPORT || reason == EINVAL || (Af() == AF_INET6 && reason == ENETUNREACH))
        << SocketErrorText(reason).c_str();
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
  }
}

TEST_P(SocketAddressFamiliesTest, CreateAsksForTheBufferSizesAndSetIPv6OnlyReachesTheSocket) {
  // What a socket of this family reports for kSocketBufferSize asked by hand.
  Fd raw(::socket(Af(), SOCK_DGRAM, 0));
  ASSERT_GE(raw.Get(), 0);
  // setsockopt needs the address of an int. Linux doubles the size it is asked for and caps it at
  // a system limit, so the value read back differs from the request; comparing with a socket that
  // asked for the same size avoids relying on those rules.
  const int asked = kSocketBufferSize;
  ASSERT_EQ(::setsockopt(raw.Get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked), 0);
  ASSERT_EQ(::setsockopt(raw.Get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked), 0);
  Socket s = NewSocket(Af(), SOCK_DGRAM);
  EXPECT_EQ(IntOption(s.GetHandle(), SOL_SOCKET, SO_SNDBUF), IntOption(raw.Get(), SOL_SOCKET, SO_SNDBUF));
  EXPECT_EQ(IntOption(s.GetHandle(), SOL_SOCKET, SO_RCVBUF), IntOption(raw.Get(), SOL_SOCKET, SO_RCVBUF));

  // Both values are set and read back, because the initial one is a system setting: checking only
  // one of them could succeed without the call having done anything.
  if (Af() == AF_INET6) {
    s.SetIPv6Only(true);
    EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    s.SetIPv6Only(false);
    EXPECT_EQ(IntOption(s.GetHandle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_TRUE(recorder.Checks().empty());
  } else {
    EXPECT_THROW(s.SetIPv6Only(true), SocketException);
    EXPECT_EQ(LastSocketError(), ENOPROTOOPT) << SocketErrorText(LastSocketError()).c_str();
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
  }
}

TEST_P(SocketAddressFamiliesTest, ClosedSocketFailsTheOpenCheckAsItsTwin) {
  octet_t buffer[4] = {};
  // Any endpoint with a family will do, as it is never reached. With an empty one, Connect and
  // Bind would fail the endpoint check as well and end in EINVAL instead of EBADF.
  const SocketAddress somewhere = Endpoint(GetParam().other);
  SocketAddress out;
  struct Row {
    const char* name;
    std::function<void(Socket&)> call;
    int reason;  // EBADF from the system after the check, or from the check itself
  };
  const Row rows[] = {
      {"Connect", [&](Socket& s) { s.Connect(somewhere); }, EBADF},
      {"Bind", [&](Socket& s) { s.Bind(somewhere); }, EBADF},
      {"WriteTo", [&](Socket& s) { s.WriteTo(buffer, 4, somewhere); }, EBADF},
      {"timed Connect", [&](Socket& s) { s.Connect(somewhere, 100); }, EBADF},
      {"Accept", [&](Socket& s) { s.Accept(out); }, EBADF},
      {"ReadFrom", [&](Socket& s) { s.ReadFrom(buffer, 4, out); }, EBADF},
      {"GetLocalEndpoint", [&](Socket& s) { s.GetLocalEndpoint(); }, EBADF},
      {"GetPeerEndpoint", [&](Socket& s) { s.GetPeerEndpoint(); }, EBADF},
      {"SetIPv6Only", [&](Socket& s) { s.SetIPv6Only(true); }, EBADF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    Socket s(-1);
    EXPECT_THROW(row.call(s), SocketException);
    EXPECT_EQ(LastSocketError(), row.reason);
    EXPECT_EQ(recorder.Checks(), (Strings{kOpenCheck, "0"}));
  }
  // Accept and ReadFrom were given `out` by reference, and it must still be the empty endpoint it
  // started as.
  EXPECT_EQ(out, SocketAddress());
}

// For the tests that have no IPv4 counterpart: the whole suite is skipped where ::1 cannot be
// bound.
class IPv6SocketTest : public CheckedTest {
 protected:
  void SetUp() override {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << kNoIPv6;
  }
};

TEST_F(IPv6SocketTest, ADualStackListenerTakesIPv4AndIPv6Clients) {
  Socket listener = DualStackListener();
  const SOCKET_PORT port = listener.GetLocalEndpoint().GetPort();
  ASSERT_GT(port, 0);

  Socket client4 = NewSocket(AF_INET, SOCK_STREAM);
  // An IPv4 client reaches the IPv6 listener because IPV6_V6ONLY is off. The kernel then presents
  // its address in mapped form, ::ffff:127.0.0.1.
  client4.Connect(SocketAddress(IPAddress(127, 0, 0, 1), port));
  SocketAddress peer;
  Socket accepted4 = listener.Accept(peer);
  EXPECT_EQ(peer.Family(), AF_INET6);
  EXPECT_TRUE(peer.IsIPv4Mapped());
  EXPECT_EQ(peer.GetIPv4(), IPAddress(127, 0, 0, 1));
  // The two endpoints belong to different families, mapped IPv6 here and plain IPv4 at the client,
  // so address and port are compared one by one.
  EXPECT_EQ(peer.GetPort(), client4.GetLocalEndpoint().GetPort());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the port
  // that follows is different in each run.
  EXPECT_EQ(std::string(peer.ToString().c_str()).rfind("[::ffff:127.0.0.1]:", 0), 0u) << peer.ToString().c_str();
  // The IPAddress members read the IPv4 inside a mapped endpoint.
  EXPECT_EQ(accepted4.GetPeerAddress(), IPAddress(127, 0, 0, 1));
  EXPECT_EQ(accepted4.GetPeerPort(), client4.GetLocalPort());
  EXPECT_EQ(accepted4.GetLocalAddress(), IPAddress(127, 0, 0, 1));
  EXPECT_EQ(accepted4.GetLocalPort(), port);

  Socket client6 = NewSocket(AF_INET6, SOCK_STREAM);
  client6.Connect(Endpoint(("[::1]:" + std::to_string(port)).c_str()));
  Socket accepted6 = listener.Accept(peer);
  EXPECT_FALSE(peer.IsIPv4Mapped());
  EXPECT_EQ(peer, client6.GetLocalEndpoint());

  // Accept with an IPAddress takes an IPv4 client's mapped address too.
  Socket client4b = NewSocket(AF_INET, SOCK_STREAM);
  client4b.Connect(IPAddress(127, 0, 0, 1), port);
  IPAddress peerAddress;
  SOCKET_PORT peerPort = 0;
  Socket accepted4b = listener.Accept(peerAddress, peerPort);
  EXPECT_EQ(peerAddress, IPAddress(127, 0, 0, 1));
  EXPECT_EQ(peerPort, client4b.GetLocalPort());

  // Each client sends a byte of its own, 4 or 6, so accepted sockets mixed up between the two
  // would show.
  const octet_t data[2] = {4, 6};
  client4.WriteAll(data, 1);
  client6.WriteAll(data + 1, 1);
  octet_t got = 0;
  accepted4.SetReadTimeout(2000);
  accepted6.SetReadTimeout(2000);
  ASSERT_EQ(accepted4.Read(&got, 1), 1);
  EXPECT_EQ(got, 4);
  ASSERT_EQ(accepted6.Read(&got, 1), 1);
  EXPECT_EQ(got, 6);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(IPv6SocketTest, ADualStackDatagramSocketAnswersAnIPv4Sender) {
  Socket server = NewSocket(AF_INET6, SOCK_DGRAM);
  server.SetIPv6Only(false);
  server.Bind(Endpoint("[::]:0"));
  const SOCKET_PORT port = server.GetLocalEndpoint().GetPort();
  Socket client = BoundSocket(AF_INET, SOCK_DGRAM, Endpoint("127.0.0.1:0"));
  const octet_t one[3] = {'o', 'n', 'e'};
  const octet_t two[3] = {'t', 'w', 'o'};
  // Two datagrams, because each of the two ReadFrom forms below takes one from the queue.
  client.WriteTo(one, 3, SocketAddress(IPAddress(127, 0, 0, 1), port));
  client.WriteTo(two, 3, SocketAddress(IPAddress(127, 0, 0, 1), port));

  octet_t buffer[8];
  IPAddress fromAddress;
  SOCKET_PORT fromPort = 0;
  ASSERT_EQ(server.ReadFrom(buffer, sizeof buffer, fromAddress, fromPort), 3);
  EXPECT_EQ(fromAddress, IPAddress(127, 0, 0, 1));
  EXPECT_EQ(fromPort, client.GetLocalPort());
  SocketAddress from;
  ASSERT_EQ(server.ReadFrom(buffer, sizeof buffer, from), 3);
  EXPECT_TRUE(from.IsIPv4Mapped());
  EXPECT_EQ(from.GetIPv4(), IPAddress(127, 0, 0, 1));
  EXPECT_EQ(from.GetPort(), client.GetLocalPort());

  // Answered at the mapped endpoint, and at the IPv4 endpoint itself: the system takes both.
  server.WriteTo(one, 3, from);
  server.WriteTo(two, 3, client.GetLocalEndpoint());
  SocketAddress replyFrom;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client.ReadFrom(buffer, sizeof buffer, replyFrom), 3);
    EXPECT_EQ(std::memcmp(buffer, i == 0 ? one : two, 3), 0);
    EXPECT_EQ(replyFrom, SocketAddress(IPAddress(127, 0, 0, 1), port));
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

// The two port getters refuse as well, although a port would fit into their result: the family is
// what decides, not the value asked for.
TEST_F(IPv6SocketTest, IPAddressMembersRefuseAnIPv6EndpointWithEAFNOSUPPORT) {
  Socket listener = ListenerAt(AF_INET6, Endpoint("[::1]:0"));
  Socket client = NewSocket(AF_INET6, SOCK_STREAM);
  client.Connect(listener.GetLocalEndpoint());
  struct Row {
    const char* name;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"GetLocalAddress", [&] { client.GetLocalAddress(); }},
      {"GetLocalPort", [&] { client.GetLocalPort(); }},
      {"GetPeerAddress", [&] { client.GetPeerAddress(); }},
      {"GetPeerPort", [&] { client.GetPeerPort(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    EXPECT_THROW(row.call(), SocketException);
    EXPECT_EQ(LastSocketError(), EAFNOSUPPORT);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
  }
}

TEST_F(IPv6SocketTest, ReadFromWithAnIPAddressTakesTheDatagramThenFails) {
  Socket server = BoundSocket(AF_INET6, SOCK_DGRAM, Endpoint("[::1]:0"));
  Socket client = BoundSocket(AF_INET6, SOCK_DGRAM, Endpoint("[::1]:0"));
  const octet_t one[3] = {'o', 'n', 'e'};
  const octet_t two[3] = {'t', 'w', 'o'};
  client.WriteTo(one, 3, server.GetLocalEndpoint());
  client.WriteTo(two, 3, server.GetLocalEndpoint());

  octet_t buffer[8] = {};
  // Marker values for address and port: a failed ReadFrom must not leave a half-written sender
  // behind.
  IPAddress fromAddress(IPAddress(9, 9, 9, 9));
  SOCKET_PORT fromPort = 4242;
  // The sender's family is known only when the receive has returned, and by then the datagram has
  // left the queue.
  EXPECT_THROW(server.ReadFrom(buffer, sizeof buffer, fromAddress, fromPort), SocketException);
  EXPECT_EQ(LastSocketError(), EAFNOSUPPORT);
  EXPECT_EQ(recorder.Checks(), Strings{"0"});
  EXPECT_EQ(fromAddress, IPAddress(9, 9, 9, 9));
  EXPECT_EQ(fromPort, 4242);
  // The first datagram has gone with the failure; the second is next.
  SocketAddress from;
  ASSERT_EQ(server.ReadFrom(buffer, sizeof buffer, from), 3);
  EXPECT_EQ(std::memcmp(buffer, two, 3), 0);
  EXPECT_EQ(from, client.GetLocalEndpoint());
}

TEST_F(IPv6SocketTest, AcceptWithAnIPAddressClosesTheConnectionThenFails) {
  Socket listener = ListenerAt(AF_INET6, Endpoint("[::1]:0"));
  Socket client = NewSocket(AF_INET6, SOCK_STREAM);
  client.Connect(listener.GetLocalEndpoint());
  IPAddress peerAddress(IPAddress(9, 9, 9, 9));
  SOCKET_PORT peerPort = 4242;
  // Counted after the client has connected, so only the accepted descriptor could raise it. It has
  // to be closed before the throw, since the caller gets no socket that could close it.
  const int before = OpenDescriptorCount();
  EXPECT_THROW(listener.Accept(peerAddress, peerPort), SocketException);
  EXPECT_EQ(LastSocketError(), EAFNOSUPPORT);
  EXPECT_EQ(recorder.Checks(), Strings{"0"});
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(peerAddress, IPAddress(9, 9, 9, 9));
  EXPECT_EQ(peerPort, 4242);
  // The client sees its connection end.
  octet_t byte = 0;
  // 0 means the peer closed the connection in an orderly way. Had it been left open, this Read
  // would run into the client's two-second timeout and throw.
  EXPECT_EQ(client.Read(&byte, 1), 0);

  // Accept() names no peer, so an IPv6 one is no failure for it.
  Socket next = NewSocket(AF_INET6, SOCK_STREAM);
  next.Connect(listener.GetLocalEndpoint());
  std::unique_ptr<Socket> accepted(listener.Accept());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->GetPeerEndpoint(), next.GetLocalEndpoint());
}

}  // namespace
}  // namespace orvo::test
