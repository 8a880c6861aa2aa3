// Host names through the resolver, over real loopback. Only "localhost" is looked up: /etc/hosts
// answers it, so nothing leaves the machine.
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

class ResolverTest : public CheckedTest {};

TEST_F(ResolverTest, LocalhostResolvesToTheLoopbackAddress) {
  EXPECT_EQ(ResolveIPAddress("localhost"), IPAddress(127, 0, 0, 1));
  IPAddress addresses[4] = {kPoisonAddress, kPoisonAddress, kPoisonAddress, kPoisonAddress};
  // How many addresses localhost has depends on the machine's hosts file, so the count is only
  // bounded here; the first one is fixed.
  const int count = ResolveIPAddresses("localhost", addresses, 4);
  ASSERT_GE(count, 1);
  ASSERT_LE(count, 4);
  EXPECT_EQ(addresses[0], IPAddress(127, 0, 0, 1));
  for (int i = 0; i < count; ++i) {
    // Starting at i + 1 compares each pair once and never an address with itself.
    for (int j = i + 1; j < count; ++j) EXPECT_NE(addresses[i], addresses[j]) << i << ", " << j;
  }
  for (int i = count; i < 4; ++i) EXPECT_EQ(addresses[i], kPoisonAddress) << i;
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(ResolverTest, DottedTextIsItsOwnAddress) {
  struct Row {
    const char* text;
    IPAddress address;
  };
  const Row rows[] = {
      {"127.0.0.1", IPAddress(127, 0, 0, 1)},
      {"10.1.2.3", IPAddress(10, 1, 2, 3)},
      {"0.0.0.0", IPAddress(0, 0, 0, 0)},
      {"255.255.255.255", IPAddress(255, 255, 255, 255)},
      {"192.168.000.001", IPAddress(192, 168, 0, 1)},  // StringToIPAddress reads leading zeros as decimal
      {"010.0.0.1", IPAddress(10, 0, 0, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ResolveIPAddress(row.text), row.address);
    IPAddress addresses[2] = {kPoisonAddress, kPoisonAddress};
    EXPECT_EQ(ResolveIPAddresses(row.text, addresses, 2), 1);
    EXPECT_EQ(addresses[0], row.address);
    EXPECT_EQ(addresses[1], kPoisonAddress);
  }
  // The text constructor reads them through inet_addr, as octal.
  EXPECT_EQ(IPAddress(xstring("010.0.0.1")), IPAddress(8, 0, 0, 1));
  EXPECT_TRUE(recorder.Checks().empty());
}

// The test never accepts. The kernel completes the handshake for a listening socket by itself, so
// Connect returns and the client can already name its peer.
TEST_F(ResolverTest, ConnectsToAName) {
  ListeningSocket listener(1);
  Socket client(-1);
  client.Create(AF_INET, SOCK_STREAM, 0);
  client.Connect(ResolveIPAddress("localhost"), listener.port, 2000);
  EXPECT_EQ(client.GetPeerAddress(), IPAddress(127, 0, 0, 1));
  EXPECT_EQ(client.GetPeerPort(), listener.port);
}

}  // namespace
}  // namespace orvo::test
