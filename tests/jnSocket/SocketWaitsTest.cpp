// The read and write timeouts and the waits, on real loopback. Time bounds are generous
// (seconds): these machines are shared and noisy. Only "no earlier than asked" is exact.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SignalStorm.h"

namespace orvo::test {
namespace {

typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;

class SocketWaitsTest : public CheckedTest {};

TEST_F(SocketWaitsTest, ReadTimeoutFiresNoEarlierThanAsked) {
  TcpPair pair;
  pair.client.SetReadTimeout(300);
  octet_t buffer[16];
  const auto start = Clock::now();
  EXPECT_THROW(pair.client.Read(buffer, sizeof buffer), SocketException);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(5000));

  // The data that comes later is still read whole.
  SendAll(pair.server.Get(), "late", 4);
  EXPECT_EQ(pair.client.Read(buffer, sizeof buffer), 4);
}

TEST_F(SocketWaitsTest, TimeoutOfZeroRemovesTheLimitAndANegativeOneFailsWithEINVAL) {
  TcpPair pair;
  pair.client.SetReadTimeout(1500);
  pair.client.SetWriteTimeout(250);
  timeval tv{};
  socklen_t length = sizeof tv;
  for (auto set : {&Socket::SetReadTimeout, &Socket::SetWriteTimeout}) {
    recorder.Clear();
    EXPECT_THROW((pair.client.*set)(-5), SocketException);
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{"milliseconds >= 0", "0"}));
    EXPECT_EQ(LastSocketError(), EINVAL);
  }
  ASSERT_EQ(::getsockopt(pair.client.GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1500, 10);  // kept in clock ticks
  ASSERT_EQ(::getsockopt(pair.client.GetHandle(), SOL_SOCKET, SO_SNDTIMEO, &tv, &length), 0);
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 250, 10);

  pair.client.SetReadTimeout(0);
  ASSERT_EQ(::getsockopt(pair.client.GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
  EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);
}

TEST_F(SocketWaitsTest, WaitsSayWhenTheNextCallWillNotBlock) {
  TcpPair pair;
  EXPECT_TRUE(pair.client.WaitWritable(2000));

  auto start = Clock::now();
  EXPECT_FALSE(pair.client.WaitReadable(200));
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  EXPECT_FALSE(pair.client.WaitReadable(0));

  SendAll(pair.server.Get(), "x", 1);
  EXPECT_TRUE(pair.client.WaitReadable(2000));
  octet_t byte;
  EXPECT_EQ(pair.client.Read(&byte, 1), 1);

  ::shutdown(pair.server.Get(), SHUT_WR);  // end of stream counts as readable
  EXPECT_TRUE(pair.client.WaitReadable(-1));
  EXPECT_EQ(pair.client.Read(&byte, 1), 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketWaitsTest, ASignalDoesNotEndAWaitEarly) {
  TcpPair pair;
  // No SA_RESTART: poll itself returns EINTR on every signal.
  SignalStorm storm(::pthread_self(), 0, std::chrono::microseconds(20000));
  const auto start = Clock::now();
  EXPECT_FALSE(pair.client.WaitReadable(400));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(400));
  EXPECT_LT(elapsed, milliseconds(5000));
}

}  // namespace
}  // namespace orvo::test
