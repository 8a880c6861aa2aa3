// The value forms cost no allocation: an address's text, and Accept by value.
#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/AllocationHook.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

TEST(ValueAllocationTest, ToStringAndAcceptByValueAllocateNothing) {
  ASSERT_TRUE(AllocationCountingWorks());
  const IPAddress widest(255, 255, 255, 255);
  EXPECT_EQ(AllocationsDuring([&] { EXPECT_EQ(widest.ToString().size(), 15); }), 0);

  ListeningSocket listener(2);
  Fd first = RawConnect(listener.port);
  Fd second = RawConnect(listener.port);
  IPAddress peer;
  SOCKET_PORT peerPort = 0;
  listener.socket.Accept(peer, peerPort);  // once before counting, so that first-call set-up is not counted
  EXPECT_EQ(AllocationsDuring([&] { EXPECT_TRUE(listener.socket.Accept(peer, peerPort).IsOpen()); }), 0);
}

}  // namespace
}  // namespace orvo::test
