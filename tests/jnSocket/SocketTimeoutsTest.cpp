// Timeouts, waits, the timed Connect and WriteAll, on real loopback. Time bounds are generous
// (seconds): these machines are shared and noisy. Only "no earlier than asked" is exact.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SignalStorm.h"

namespace orvo::test {
namespace {

// Measures Socket's time limits with a steady clock: each timed call must last at least as long as
// asked and end within a few seconds. The peer is a raw loopback socket that stays silent, does
// not read or does not accept, so that the limit is what ends the call. Two tests add a
// SignalStorm aimed at the calling thread, to show how waits and sends behave when signals keep
// interrupting them. The reason for a failure is read from LastSocketError right after the
// exception, before another call can replace it.
typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;

class SocketTimeoutsTest : public CheckedTest {};

// Milliseconds without progress after which a writer into a reading thread has stalled.
const int kStalledWriter = 10000;

TEST_F(SocketTimeoutsTest, ReadTimeoutFiresNoEarlierThanAsked) {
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
  // A timeout must not spoil the connection: the same socket goes on reading.
  EXPECT_EQ(pair.client.Read(buffer, sizeof buffer), 4);
}

TEST_F(SocketTimeoutsTest, TimeoutOfZeroRemovesTheLimitAndNegativeChangesNothing) {
  TcpPair pair;
  // The two limits differ, so a setter that reached the wrong option would be noticed. 1500 ms
  // also needs both fields of the timeval: 1 s and 500000 us give 1000 + 500.
  pair.client.SetReadTimeout(1500);
  pair.client.SetWriteTimeout(250);
  timeval tv{};
  socklen_t length = sizeof tv;
  // Both setters must refuse -5 with the same checks and errno; the getsockopt calls below then
  // show that the earlier limits are still there.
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
  // A timeval of zero means no limit. Neither field is negative, so the sum is 0 only if both are.
  EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);
}

TEST_F(SocketTimeoutsTest, ConnectTimesOutAgainstAFullBacklog) {
  RawListener listener;  // never accepts
  // Lowers the backlog of a socket that already listens. Connections then succeed until the queue
  // is full, and the next attempt gets no answer.
  ASSERT_EQ(::listen(listener.socket.Get(), 0), 0);
  std::vector<std::unique_ptr<Socket>> queued;
  bool timedOut = false;
  for (int i = 0; i < 32 && !timedOut; ++i) {
    auto client = std::make_unique<Socket>(-1);
    client->Create(AF_INET, SOCK_STREAM, 0);
    const auto start = Clock::now();
    try {
      client->Connect(Loopback(), listener.port, 300);
      queued.push_back(std::move(client));
    } catch (const SocketException&) {
      const auto elapsed = Clock::now() - start;
      timedOut = true;
      EXPECT_EQ(LastSocketError(), ETIMEDOUT);
      EXPECT_GE(elapsed, milliseconds(300));
      EXPECT_LT(elapsed, milliseconds(5000));
      EXPECT_TRUE(IsBlocking(*client)) << "blocking mode comes back after a failure";
    }
  }
  EXPECT_TRUE(timedOut) << queued.size() << " connections queued without a timeout";
  // Guards front() below, and fails the test if the very first attempt timed out.
  ASSERT_FALSE(queued.empty());
  EXPECT_TRUE(IsBlocking(*queued.front())) << "blocking mode comes back after a success";
}

TEST_F(SocketTimeoutsTest, TimedConnectReportsARefusalAndConnectsLikeConnect) {
  const int closedPort = ClosedPort();
  for (int timeout : {2000, -1}) {
    SCOPED_TRACE(timeout);
    Socket refused(-1);
    refused.Create(AF_INET, SOCK_STREAM, 0);
    EXPECT_THROW(refused.Connect(Loopback(), closedPort, timeout), SocketException);
    EXPECT_EQ(LastSocketError(), ECONNREFUSED);
    EXPECT_TRUE(IsBlocking(refused));

    RawListener listener;
    Socket client(-1);
    client.Create(AF_INET, SOCK_STREAM, 0);
    // Succeeds before anyone accepts, because the system finishes the handshake into the backlog.
    // That is why Accept can follow on the same thread.
    client.Connect(Loopback(), listener.port, timeout);
    EXPECT_TRUE(IsBlocking(client));
    Fd server = listener.Accept();
    client.Write(reinterpret_cast<const octet_t*>("ok"), 2);
    EXPECT_EQ(ReadExactly(server.Get(), 2).size(), 2u);
  }
}

TEST_F(SocketTimeoutsTest, WaitsSayWhenTheNextCallWillNotBlock) {
  TcpPair pair;
  EXPECT_TRUE(pair.client.WaitWritable(2000));

  auto start = Clock::now();
  EXPECT_FALSE(pair.client.WaitReadable(200));
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  // A timeout of 0 looks once and returns.
  EXPECT_FALSE(pair.client.WaitReadable(0));

  SendAll(pair.server.Get(), "x", 1);
  EXPECT_TRUE(pair.client.WaitReadable(2000));
  octet_t byte;
  // Takes the one byte out, so that the next wait can only be answered by the end of the stream.
  EXPECT_EQ(pair.client.Read(&byte, 1), 1);

  ::shutdown(pair.server.Get(), SHUT_WR);  // end of stream counts as readable
  // -1 waits without a limit, which works here because the shutdown has already been made.
  EXPECT_TRUE(pair.client.WaitReadable(-1));
  EXPECT_EQ(pair.client.Read(&byte, 1), 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTimeoutsTest, ASignalDoesNotEndAWaitEarly) {
  TcpPair pair;
  // No SA_RESTART: poll itself returns EINTR on every signal.
  SignalStorm storm(::pthread_self(), 0, std::chrono::microseconds(20000));
  const auto start = Clock::now();
  EXPECT_FALSE(pair.client.WaitReadable(400));
  const auto elapsed = Clock::now() - start;
  // With a signal every 20 ms, a wait that gave up on EINTR would return after about 20 ms, and
  // one that started its full 400 ms again each time would not end while the storm lasts. The two
  // bounds rule out both.
  EXPECT_GE(elapsed, milliseconds(400));
  EXPECT_LT(elapsed, milliseconds(5000));
}

TEST_F(SocketTimeoutsTest, WriteAllSurvivesSignalsWhereWriteFailsWithAReason) {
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
      // With SA_RESTART the system itself resumes a send that has moved nothing. One that has
      // moved part of its data returns a short count instead: WriteAll continues from there, and
      // Write reports EINTR.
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
    // Gives the reader its end of stream. Without it ReadAll would keep waiting, and the join with
    // it.
    pair.client.ShutDown(SHUT_WR);
    reader.join();
    if (all) {
      EXPECT_FALSE(threw);
      // Compared inside EXPECT_TRUE, so a failure prints two sizes and not megabytes of data.
      EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes arrived";
    } else {
      ASSERT_TRUE(threw) << "no signal cut the send short";
      EXPECT_EQ(reason, EINTR);
      EXPECT_LT(received.size(), data.size());
      EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin())) << "what arrived is a prefix";
    }
  }
}

TEST_F(SocketTimeoutsTest, WriteAllFailsWhenAWriteTimeoutPassesWithNothingSent) {
  TcpPair pair;  // the server side never reads
  pair.client.SetWriteTimeout(200);
  // 64 MiB is far more than the buffers hold, so WriteAll first makes progress and then meets 200
  // ms in which nothing moves.
  const std::vector<unsigned char> data(64u << 20, 0x42);
  const auto start = Clock::now();
  EXPECT_THROW(pair.client.WriteAll(data.data(), static_cast<ssize_t>(data.size())), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_LT(Clock::now() - start, milliseconds(10000));
}

}  // namespace
}  // namespace orvo::test
