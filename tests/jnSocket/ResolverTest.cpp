// Host names through the resolver, the default address and its text, and Accept by value, over
// real loopback. Only "localhost" is looked up: /etc/hosts answers it, so nothing leaves the machine.
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/StringStream>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

const IPAddress kPoison(203, 0, 113, 99);

std::string Text(const xstring& text) { return std::string(text.data(), static_cast<size_t>(text.size())); }

// What operator<< writes for the address.
std::string Written(const IPAddress& address) {
  StringStream stream;
  stream << address;
  return std::string(stream.data(), static_cast<size_t>(stream.size()));
}

class ResolverTest : public CheckedTest {};

TEST_F(ResolverTest, LocalhostResolvesToTheLoopbackAddress) {
  EXPECT_EQ(ResolveIPAddress("localhost"), IPAddress(127, 0, 0, 1));
  IPAddress addresses[4] = {kPoison, kPoison, kPoison, kPoison};
  const int count = ResolveIPAddresses("localhost", addresses, 4);
  ASSERT_GE(count, 1);
  ASSERT_LE(count, 4);
  EXPECT_EQ(addresses[0], IPAddress(127, 0, 0, 1));
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) EXPECT_NE(addresses[i], addresses[j]) << i << ", " << j;
  }
  for (int i = count; i < 4; ++i) EXPECT_EQ(addresses[i], kPoison) << i;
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
    IPAddress addresses[2] = {kPoison, kPoison};
    EXPECT_EQ(ResolveIPAddresses(row.text, addresses, 2), 1);
    EXPECT_EQ(addresses[0], row.address);
    EXPECT_EQ(addresses[1], kPoison);
  }
  // The text constructor reads them through inet_addr, as octal.
  EXPECT_EQ(IPAddress(xstring("010.0.0.1")), IPAddress(8, 0, 0, 1));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(ResolverTest, ConnectsToAName) {
  ListeningSocket listener(1);
  Socket client(-1);
  client.Create(AF_INET, SOCK_STREAM, 0);
  client.Connect(ResolveIPAddress("localhost"), listener.port, 2000);
  EXPECT_EQ(client.GetPeerAddress(), IPAddress(127, 0, 0, 1));
  EXPECT_EQ(client.GetPeerPort(), listener.port);
}

TEST_F(ResolverTest, DefaultAddressIsTheAnyAddress) {
  const IPAddress any;
  EXPECT_EQ(any.GetUint32(), 0u);
  EXPECT_EQ(Text(any.ToString()), "0.0.0.0");
}

TEST_F(ResolverTest, ToStringIsWhatOperatorWrites) {
  struct Row {
    IPAddress address;
    const char* text;
  };
  const Row rows[] = {
      {IPAddress(0, 0, 0, 0), "0.0.0.0"},     {IPAddress(255, 255, 255, 255), "255.255.255.255"},
      {IPAddress(10, 1, 2, 3), "10.1.2.3"},   {IPAddress(9, 10, 99, 100), "9.10.99.100"},
      {IPAddress(127, 0, 0, 1), "127.0.0.1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Text(row.address.ToString()), row.text);
  }
  // Every octet value in every position.
  for (unsigned v = 0; v < 256; ++v) {
    for (int position = 0; position < 4; ++position) {
      const IPAddress address(static_cast<uint32>(v) << (8 * position) | 0x01010101u);
      ASSERT_EQ(Text(address.ToString()), Written(address)) << v << " at " << position;
    }
  }
}

TEST_F(ResolverTest, AcceptByValueNamesThePeer) {
  ListeningSocket listener(1);
  Fd client = RawConnect(listener.port);
  IPAddress peer = kPoison;
  SOCKET_PORT peerPort = -1;
  Socket accepted = listener.socket.Accept(peer, peerPort);
  ASSERT_TRUE(accepted.IsOpen());
  EXPECT_EQ(peer, IPAddress(127, 0, 0, 1));
  EXPECT_EQ(peerPort, LocalPort(client.Get()));
  EXPECT_EQ(accepted.GetPeerPort(), peerPort);

  accepted.WriteAll(reinterpret_cast<const octet_t*>("ping"), 4);
  EXPECT_EQ(ReadExactly(client.Get(), 4), (std::vector<unsigned char>{'p', 'i', 'n', 'g'}));
  SendAll(client.Get(), "pong", 4);
  octet_t answer[4];
  EXPECT_EQ(accepted.Read(answer, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 4), "pong");

  const SOCKET handle = accepted.GetHandle();
  accepted.Close();
  EXPECT_FALSE(IsOpenDescriptor(handle));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(ResolverTest, FailedAcceptByValueThrowsTheReasonAndLeaksNothing) {
  struct Row {
    const char* what;
    bool open;       // false: a Socket that holds no handle
    bool listening;  // Listen before the accept
    int error;
    std::vector<std::string> checks;
  };
  const Row rows[] = {
      {"closed listener", false, false, EBADF, {kOpenCheck, "0"}},
      {"not listening", true, false, EINVAL, {"0"}},
      {"read timeout runs out", true, true, EAGAIN, {"0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.Clear();
    const int before = OpenDescriptorCount();
    {
      Socket listener(-1);
      if (row.open) {
        listener.Create(AF_INET, SOCK_STREAM, 0);
        listener.Bind(Loopback(), 0);
        listener.SetReadTimeout(50);
      }
      if (row.listening) listener.Listen(1);
      IPAddress peer = kPoison;
      SOCKET_PORT peerPort = -1;
      bool threw = false;
      try {
        Socket accepted = listener.Accept(peer, peerPort);
        ADD_FAILURE() << "accepted " << accepted.GetHandle();
      } catch (const SocketException&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
      EXPECT_EQ(LastSocketError(), row.error) << SocketErrorText(LastSocketError()).c_str();
      EXPECT_EQ(peer, kPoison);
      EXPECT_EQ(peerPort, -1);
      EXPECT_EQ(listener.IsOpen(), row.open);
    }
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

}  // namespace
}  // namespace orvo::test
