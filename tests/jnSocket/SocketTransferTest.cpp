// Read, Write and WriteAll on real loopback: signals and write timeouts against a peer that
// reads slowly or not at all. Time bounds are generous (seconds): these machines are shared and noisy.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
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

class SocketTransferTest : public CheckedTest {};

// Milliseconds without progress after which a writer into a reading thread has stalled.
const int kStalledWriter = 10000;

TEST_F(SocketTransferTest, WriteAllSurvivesSignalsWhereWriteFailsWithAReason) {
  const std::vector<unsigned char> data = RandomBytes(StormBytes(64u << 20));
  for (bool all : {true, false}) {
    SCOPED_TRACE(all ? "WriteAll" : "Write");
    TcpPair pair;
    pair.client.SetWriteTimeout(kStalledWriter);  // a reader that gave up fails the send instead of hanging it
    std::vector<unsigned char> received;
    std::thread reader([&] { received = ReadAll(pair.server.Get()); });
    int reason = 0;
    bool threw = false;
    {
      SignalStorm storm(::pthread_self(), SA_RESTART, std::chrono::microseconds(200));
      try {
        if (all) {
          pair.client.WriteAll(data.data(), static_cast<ssize_t>(data.size()));
        } else {
          pair.client.Write(data.data(), static_cast<ssize_t>(data.size()));
        }
      } catch (const SocketException&) {
        threw = true;
        reason = LastSocketError();
      }
    }
    pair.client.ShutDown(SHUT_WR);
    reader.join();
    if (all) {
      EXPECT_FALSE(threw);
      EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes arrived";
    } else {
      ASSERT_TRUE(threw) << "no signal cut the send short";
      EXPECT_EQ(reason, EINTR);
      EXPECT_LT(received.size(), data.size());
      EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin())) << "what arrived is a prefix";
    }
  }
}

TEST_F(SocketTransferTest, WriteAllFailsWhenAWriteTimeoutPassesWithNothingSent) {
  TcpPair pair;  // the server side never reads
  pair.client.SetWriteTimeout(200);
  const std::vector<unsigned char> data(64u << 20, 0x42);
  const auto start = Clock::now();
  EXPECT_THROW(pair.client.WriteAll(data.data(), static_cast<ssize_t>(data.size())), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_LT(Clock::now() - start, milliseconds(10000));
}

}  // namespace
}  // namespace orvo::test
