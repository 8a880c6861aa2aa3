// Read, Write and WriteAll on real loopback: bytes and datagrams across, a peer that closed or
// reset, signals, and write timeouts against a peer that reads slowly or not at all. Time bounds are generous
// (seconds): these machines are shared and noisy.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// Drives a Socket's read and write calls against a peer on the same machine and judges them by the
// bytes that arrive, the reason left in LastSocketError() and the check texts gathered in
// recorder. Most tests build a connected pair, act on pair.client and play the peer through
// pair.server. Where a call may block, a second thread reads, signals or shuts down, and it is
// joined before the results it shares are examined. Tests with one thread instead rely on the
// kernel holding what was sent until the later read.
typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;
using Bytes = std::vector<unsigned char>;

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
    // ReadAll goes on to the end of the stream, so this thread finishes only once the client has
    // shut down its sending side; received may be touched again only after the join.
    std::thread reader([&] { received = ReadAll(pair.server.Get()); });
    int reason = 0;
    bool threw = false;
    {
      // SA_RESTART does not hide the signals from a long send: one that has already moved bytes
      // returns a short count, and on Linux a socket with a send timeout gets EINTR instead of a
      // restart. The storm lives only in this block, so it is gone before the shut-down and the
      // join.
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
    // Needed after a failed Write too, or the reader would wait for more bytes and the join would
    // not return.
    pair.client.ShutDown(SHUT_WR);
    reader.join();
    if (all) {
      EXPECT_FALSE(threw);
      EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes arrived";
    } else {
      // An ASSERT leaves the test at once, so it has to come after the join: destroying a joinable
      // std::thread ends the process.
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
  // 64u << 20 is 67108864 bytes, meant to be far more than the socket buffers hold, so that
  // sending stalls with most of the data left.
  const std::vector<unsigned char> data(64u << 20, 0x42);
  const auto start = Clock::now();
  EXPECT_THROW(pair.client.WriteAll(data.data(), static_cast<ssize_t>(data.size())), SocketException);
  // Linux reports an expired send timeout as EAGAIN, the same value as for a full non-blocking
  // socket.
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_LT(Clock::now() - start, milliseconds(10000));
}

TEST_F(SocketTransferTest, AWriteCutShortNamesWhatCutIt) {
  struct Row {
    const char* name;
    int writeTimeout;   // 0: none
    int signalAfter;    // ms; -1: no signal
    int shutDownAfter;  // ms, by another thread; -1: no shut-down
    int reason;
  };
  const Row rows[] = {
      {"ShutDown(SHUT_WR) by another thread", 0, -1, 200, EPIPE},
      {"ShutDown(SHUT_WR) under a write timeout", 3000, -1, 200, EPIPE},
      {"a signal before the write timeout", 3000, 200, -1, EINTR},
      {"the write timeout", 300, -1, -1, EAGAIN},
  };
  struct sigaction quiet {
  }, previous{};
  // SIGUSR1 would end the process by default, so a handler must be there, even an empty one.
  // sa_flags stays 0 from the braces, without SA_RESTART.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ::sigaction(SIGUSR1, &quiet, &previous);
  const Bytes data = RandomBytes(64u << 20);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair;  // the server never reads
    if (row.writeTimeout > 0) pair.client.SetWriteTimeout(row.writeTimeout);
    // Taken here because pthread_self() inside the lambda would name the helper thread, not the
    // one blocked in Write.
    const pthread_t writer = ::pthread_self();
    std::atomic<bool> returned{false};
    std::thread other([&] {
      // In the last row both delays are -1: the sleep returns at once, neither action runs, and
      // the helper just waits for returned.
      std::this_thread::sleep_for(milliseconds(row.signalAfter >= 0 ? row.signalAfter : row.shutDownAfter));
      if (row.signalAfter >= 0) ::pthread_kill(writer, SIGUSR1);
      if (row.shutDownAfter >= 0) pair.client.ShutDown(SHUT_WR);
      // A write that nothing above ended (one row has no write timeout) is ended by a reset from
      // the server's side, so that the row fails with that reason instead of hanging.
      for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
      // The wait above lasts about 5 s (500 rounds of 10 ms), longer than the largest write
      // timeout of 3000 ms and shorter than the 10000 ms bound checked below.
      if (!returned.load()) {
        // Linger switched on with a time of 0 makes closing the handle send a reset instead of an
        // orderly end.
        const linger abort{1, 0};
        ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        pair.server.Reset();
      }
    });
    int error = 0;
    const auto start = Clock::now();
    try {
      pair.client.Write(data.data(), static_cast<ssize_t>(data.size()));
    } catch (const SocketException&) {
      error = LastSocketError();
    }
    // Set before the join, or the helper would sit out its whole wait and then reset the
    // connection.
    returned = true;
    other.join();
    // error is still 0 if Write returned without throwing, which matches no row.
    EXPECT_EQ(error, row.reason) << SocketErrorText(error).c_str();
    EXPECT_LT(Clock::now() - start, milliseconds(10000));
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(SocketTransferTest, BytesCrossTheConnectionUnchanged) {
  TcpPair pair;
  const std::vector<unsigned char> out = RandomBytes(65536, 7);
  pair.client.Write(out.data(), static_cast<ssize_t>(out.size()));
  EXPECT_EQ(ReadExactly(pair.server.Get(), out.size()), out);

  const std::vector<unsigned char> in = RandomBytes(100, 8);
  SendAll(pair.server.Get(), in.data(), in.size());
  std::vector<unsigned char> received(200, 0xEE);
  // Read takes at most what was asked for, and never loops to fill the buffer.
  ASSERT_EQ(pair.client.Read(received.data(), 10), 10);
  ssize_t have = 10;
  // A stream may hand over the remaining 90 bytes in several pieces. The loop stops at exactly 100
  // because the server stays open, and one more Read would block.
  for (int i = 0; i < 100 && have < 100; ++i) {
    ssize_t got = pair.client.Read(received.data() + have, 200 - have);
    ASSERT_GT(got, 0);
    have += got;
  }
  ASSERT_EQ(have, 100);
  EXPECT_EQ(std::vector<unsigned char>(received.begin(), received.begin() + 100), in);
  // The first byte past the data still has its fill value, so nothing was written beyond what was
  // received.
  EXPECT_EQ(received[100], 0xEE);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferTest, ZeroByteWriteAndReadSucceed) {
  TcpPair pair;
  octet_t byte = 0;
  pair.client.Write(&byte, 0);
  // The peer is open and has sent nothing, so this 0 comes from the zero count, not from the end
  // of the stream.
  EXPECT_EQ(pair.client.Read(&byte, 0), 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferTest, ReadGivesZeroWhenThePeerHasClosed) {
  TcpPair pair;
  pair.server.Reset();
  octet_t buffer[16];
  EXPECT_EQ(pair.client.Read(buffer, sizeof buffer), 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferTest, ReadOnAnUnconnectedSocketThrows) {
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  octet_t buffer[16];
  EXPECT_THROW(s.Read(buffer, sizeof buffer), SocketException);
  // Just "0", with no expression ahead of it as a bad argument gives in
  // ReadFromMakesReadsChecksInOrder.
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketTransferTest, WriteToAClosedPeerThrowsInsteadOfRaisingSigpipe) {
  TcpPair pair;
  pair.server.Reset();
  const std::vector<unsigned char> chunk(1024, 'z');
  bool threw = false;
  // The first sends may still be taken; the kernel's reset makes a later one fail.
  for (int i = 0; i < 200 && !threw; ++i) {
    try {
      pair.client.Write(chunk.data(), static_cast<ssize_t>(chunk.size()));
      // Gives the reset time to come back; without the pause all 200 sends could be over before it
      // arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (const SocketException&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketTransferTest, WriteAfterShutDownThrowsInsteadOfRaisingSigpipe) {
  TcpPair pair;
  pair.client.ShutDown(SHUT_WR);
  EXPECT_EQ(ReadAll(pair.server.Get()).size(), 0u);  // the peer sees the end of the stream
  octet_t byte = 'a';
  EXPECT_THROW(pair.client.Write(&byte, 1), SocketException);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketTransferTest, DatagramsArriveIntact) {
  RawUdpReceiver receiver;
  Socket s(-1);
  s.Create(AF_INET, SOCK_DGRAM, 0);
  for (size_t size : {size_t{1000}, size_t{1}, size_t{0}}) {
    SCOPED_TRACE(size);
    const std::vector<unsigned char> out = RandomBytes(size, static_cast<unsigned>(size) + 3);
    // data() of an empty vector may be null, so the zero-length datagram is sent from a real
    // address.
    const octet_t empty = 0;
    s.WriteTo(size ? out.data() : &empty, static_cast<ssize_t>(size), Loopback(), receiver.port);
    std::vector<unsigned char> in(2000, 0xEE);
    ::ssize_t got = ::recv(receiver.socket.Get(), in.data(), in.size(), 0);
    ASSERT_EQ(got, static_cast<::ssize_t>(size));
    in.resize(size);
    EXPECT_EQ(in, out);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferTest, UdpServerAnswersTheClientThatWrote) {
  Socket server = BoundUdpSocket();
  Socket client = BoundUdpSocket();
  const octet_t ping[4] = {'p', 'i', 'n', 'g'};
  client.WriteTo(ping, 4, Loopback(), server.GetLocalPort());

  octet_t buffer[16];
  IPAddress from(0u);
  SOCKET_PORT fromPort = -1;
  ASSERT_EQ(server.ReadFrom(buffer, sizeof buffer, from, fromPort), 4);
  EXPECT_EQ(from, Loopback());
  EXPECT_EQ(fromPort, client.GetLocalPort());

  const octet_t pong[4] = {'p', 'o', 'n', 'g'};
  // The reply goes to the address and port that ReadFrom reported, so it reaches the client only
  // if both were right.
  server.WriteTo(pong, 4, from, fromPort);
  IPAddress replyFrom(0u);
  SOCKET_PORT replyPort = -1;
  ASSERT_EQ(client.ReadFrom(buffer, sizeof buffer, replyFrom, replyPort), 4);
  EXPECT_EQ(std::memcmp(buffer, pong, 4), 0);
  EXPECT_EQ(replyPort, server.GetLocalPort());
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferTest, ReadFromAStreamLeavesTheSenderAlone) {
  TcpPair pair;
  SendAll(pair.server.Get(), "abc", 3);
  octet_t buffer[8];
  IPAddress from(IPAddress(9, 9, 9, 9));
  SOCKET_PORT fromPort = 4242;
  EXPECT_EQ(pair.client.ReadFrom(buffer, sizeof buffer, from, fromPort), 3);
  // A stream receive supplies no sender address, so the values set beforehand must survive.
  EXPECT_EQ(from, IPAddress(9, 9, 9, 9));
  EXPECT_EQ(fromPort, 4242);
  ::shutdown(pair.server.Get(), SHUT_WR);
  EXPECT_EQ(pair.client.ReadFrom(buffer, sizeof buffer, from, fromPort), 0);  // end of stream, as Read
}

TEST_F(SocketTransferTest, ReadFromMakesReadsChecksInOrder) {
  Socket s = BoundUdpSocket();
  octet_t buffer[4];
  IPAddress from(0u);
  SOCKET_PORT port = 0;
  struct Row {
    octet_t* buffer;
    ssize_t count;
    const char* check;
  };
  const Row rows[] = {
      {nullptr, 4, "buffer != __null"}, {nullptr, -1, "buffer != __null"}, {buffer, -1, "numBytesRequested >= 0"}};
  // The second row breaks both rules, null and -1, and expects only the buffer check, which fixes
  // that check as the first.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.check);
    recorder.Clear();
    EXPECT_THROW(s.ReadFrom(row.buffer, row.count, from, port), SocketException);
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{row.check, "0"}));
    EXPECT_EQ(LastSocketError(), EINVAL);
  }
  recorder.Clear();
  // No datagram was sent to this socket, so a call that waited for one would hang here.
  EXPECT_EQ(s.ReadFrom(buffer, 0, from, port), 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
