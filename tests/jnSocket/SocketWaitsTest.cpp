// The read and write timeouts and the waits, on real loopback, also under streams of signals.
// Time bounds are generous (seconds): these machines are shared and noisy. Only "no earlier
// than asked" is exact.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <functional>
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

typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;
using Bytes = std::vector<unsigned char>;

class SocketWaitsTest : public CheckedTest {};

void SetTimeout(int fd, int option, int milliseconds) {
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Sends `data` from a thread into `fd` and then ends the stream; a send that fails (the relay
// side closed, or ten seconds without progress) ends it early.
class Feeder {
 public:
  Feeder(int fd, const Bytes& data)
      : m_thread([fd, &data] {
          SetTimeout(fd, SO_SNDTIMEO, 10000);
          try {
            SendAll(fd, data.data(), data.size());
          } catch (...) {
          }
          ::shutdown(fd, SHUT_WR);
        }) {}
  ~Feeder() { m_thread.join(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  std::thread m_thread;
};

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

TEST_F(SocketWaitsTest, ATimeoutHoldsUnderAStreamOfSignals) {
  struct Row {
    const char* name;
    std::function<void(RawPair& in, RawPair& out)> call;
  };
  const Bytes data = RandomBytes(64u << 20);
  const Row rows[] = {
      {"WriteAll under a write timeout, the peer never reads",
       [&](RawPair& in, RawPair&) {
         Socket s(in.near.Release());
         s.SetWriteTimeout(300);
         s.WriteAll(data.data(), static_cast<ssize_t>(data.size()));
       }},
      {"RelaySocket, `from` under a read timeout and silent",
       [](RawPair& in, RawPair& out) {
         Socket from(in.near.Release());
         Socket to(out.near.Release());
         from.SetReadTimeout(300);
         RelaySocket(from, to);
       }},
      {"RelaySocket, `to` under a write timeout, its peer never reads",
       [&](RawPair& in, RawPair& out) {
         Socket from(in.near.Release());
         Socket to(out.near.Release());
         to.SetWriteTimeout(300);
         Feeder feeder(in.far.Get(), data);
         try {
           RelaySocket(from, to);
         } catch (...) {
           from.Close();  // the feeder's next send fails, so it ends
           throw;
         }
       }},
  };
  for (const Row& row : rows) {
    for (int flags : {SA_RESTART, 0}) {
      SCOPED_TRACE(std::string(row.name) + (flags == SA_RESTART ? ", SA_RESTART" : ", no SA_RESTART"));
      const int descriptors = OpenDescriptorCount();
      {
        RawPair in, out;
        int error = 0;
        const auto start = Clock::now();
        {
          // Five seconds at most, so that a call that never times out under them still ends.
          SignalStorm storm(::pthread_self(), flags, std::chrono::milliseconds(50), std::chrono::seconds(5));
          try {
            row.call(in, out);
          } catch (const SocketException&) {
            error = LastSocketError();
          }
        }
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(error, EAGAIN) << SocketErrorText(error).c_str();
        EXPECT_GE(elapsed, 300);
        EXPECT_LT(elapsed, 2000);
      }
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
  }
}

}  // namespace
}  // namespace orvo::test
