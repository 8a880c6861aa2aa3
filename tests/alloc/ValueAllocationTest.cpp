// The value forms cost no allocation: an address's text, an endpoint's forms, and Accept by value.
#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/AllocationHook.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

TEST(ValueAllocationTest, ToStringAndAcceptByValueAllocateNothing) {
  // If the hook counted nothing, every zero below would pass without proving anything.
  ASSERT_TRUE(AllocationCountingWorks());
  const IPAddress widest(255, 255, 255, 255);
  EXPECT_EQ(AllocationsDuring([&] { EXPECT_EQ(widest.ToString().size(), 15); }), 0);

  ListeningSocket listener(2);
  // Two clients connect because the warm-up Accept takes one and the counted Accept needs another
  // waiting.
  Fd first = RawConnect(listener.port);
  Fd second = RawConnect(listener.port);
  IPAddress peer;
  SOCKET_PORT peerPort = 0;
  listener.socket.Accept(peer, peerPort);  // once before counting, so that first-call set-up is not counted
  EXPECT_EQ(AllocationsDuring([&] { EXPECT_TRUE(listener.socket.Accept(peer, peerPort).IsOpen()); }), 0);
}

TEST(ValueAllocationTest, TheSocketMembersThatTakeASocketAddressAllocateNothing) {
  ASSERT_TRUE(AllocationCountingWorks());
  ListeningSocket listener(2);
  Fd first = RawConnect(listener.port);
  Fd second = RawConnect(listener.port);
  SocketAddress peer;
  listener.socket.Accept(peer);  // once before counting, so that first-call set-up is not counted
  EXPECT_EQ(AllocationsDuring([&] {
              Socket accepted = listener.socket.Accept(peer);
              EXPECT_TRUE(accepted.IsOpen());
              // The endpoint asked from the accepted socket must match the one Accept filled in.
              EXPECT_EQ(accepted.GetPeerEndpoint(), peer);
              EXPECT_EQ(accepted.GetLocalEndpoint().GetPort(), listener.port);
            }),
            0);

  Socket receiver(-1);
  receiver.Create(AF_INET, SOCK_DGRAM, 0);
  // Bounds the read below to two seconds, so a lost datagram cannot hang the test.
  receiver.SetReadTimeout(2000);
  // Port 0 lets the system pick a free port, so the real one is read back on the next line.
  receiver.Bind(SocketAddress(Loopback(), 0));
  const SocketAddress at = receiver.GetLocalEndpoint();
  octet_t datagram[4] = {1, 2, 3, 4};
  SocketAddress from;
  // The socket sends to its own address, so one socket covers both directions and the sender
  // reported must equal the target.
  EXPECT_EQ(AllocationsDuring([&] {
              receiver.WriteTo(datagram, 4, at);
              EXPECT_EQ(receiver.ReadFrom(datagram, 4, from), 4);
            }),
            0);
  EXPECT_EQ(from, at);
}

TEST(ValueAllocationTest, SocketAddressAllocatesNothingButLongText) {
  ASSERT_TRUE(AllocationCountingWorks());
  const uint8 loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  SocketAddress endpoint;
  // The first text is long on purpose: a full IPv6 address with the largest 32-bit scope number
  // and the largest port. The others cover IPv4, a path and an abstract local name.
  const char* const texts[] = {"[fe80::1234:5678:9abc:def0%4294967295]:65535", "255.255.255.255:65535", "/tmp/x.sock",
                               "@name"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AllocationsDuring([&] { EXPECT_TRUE(SocketAddress::Parse(text, endpoint)); }), 0);
  }
  const SocketAddress v6 = SocketAddress::IPv6(loopback6, 80);
  EXPECT_EQ(AllocationsDuring([&] {
              const SocketAddress copy = SocketAddress::FromSystem(v6.Data(), v6.Size());
              EXPECT_TRUE(copy == v6 && !(copy < v6));
              // Two bytes of address family plus five for the name, where a zero byte takes the
              // place of the @.
              EXPECT_EQ(SocketAddress::Local("@name").Size(), 7u);
            }),
            0);
  // Texts of up to 15 characters fit xstring's own storage.
  EXPECT_EQ(AllocationsDuring([&] { EXPECT_EQ(v6.ToString().size(), 8); }), 0);
  EXPECT_EQ(AllocationsDuring([&] { EXPECT_EQ(SocketAddress(IPAddress(1, 2, 3, 4), 80).ToString().size(), 10); }), 0);
}

}  // namespace
}  // namespace orvo::test
