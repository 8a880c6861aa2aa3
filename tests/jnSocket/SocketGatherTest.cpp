// Gathered writes on real loopback, under signal streams, and a write timeout that holds under them.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
using Bytes = std::vector<unsigned char>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

class SocketGatherTest : public CheckedTest {};

// Sizes of the buffers of one gathered write, from a rule of the row.
struct GatherRow {
  const char* name;
  int count;
  size_t (*size)(int i);
};

TEST_F(SocketGatherTest, GatheredWriteAllDeliversEveryBufferInOrderUnderSignals) {
  const GatherRow rows[] = {
      {"no buffers", 0, [](int) -> size_t { return 0; }},
      {"one empty buffer", 1, [](int) -> size_t { return 0; }},
      {"header and body", 2, [](int i) -> size_t { return i == 0 ? 200 : 4096; }},
      {"2,000 small buffers, every third empty", 2000, [](int i) -> size_t { return i % 3 == 0 ? 0 : 1 + i % 97; }},
      {"more buffers than one call takes", 1500, [](int i) -> size_t { return 1000 + i; }},
      {"1 MiB buffers between tiny ones", 64,
       [](int i) -> size_t { return i % 2 == 0 ? size_t{1} << 20 : static_cast<size_t>(i % 5); }},
      {"2,000 buffers of sizes 0 to 1 MiB", 2000,
       [](int i) -> size_t { return i % 50 == 7 ? size_t{1} << 20 : static_cast<size_t>(i * 7919 % 4096); }},
  };
  for (const GatherRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The buffers lie apart in `pool`, one byte between each two, so that a call that sent
    // the pool's bytes in a run instead of the buffers' would be seen.
    std::vector<size_t> sizes(row.count);
    size_t poolSize = 0;
    for (int i = 0; i < row.count; ++i) poolSize += (sizes[i] = row.size(i)) + 1;
    const Bytes pool = RandomBytes(poolSize + 1, static_cast<unsigned>(row.count));
    std::vector<ConstBuffer> buffers;
    Bytes expected;
    size_t at = 0;
    for (size_t size : sizes) {
      buffers.push_back(ConstBuffer{pool.data() + at, static_cast<ssize_t>(size)});
      expected.insert(expected.end(), pool.begin() + static_cast<long>(at),
                      pool.begin() + static_cast<long>(at + size));
      at += size + 1;
    }
    TcpPair pair;
    Bytes received;
    {
      SignalStorm storm(::pthread_self(), SA_RESTART, microseconds(200));
      received = ReceiveWhile(pair, [&] { pair.client.WriteAll(buffers.data(), row.count); });
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_EQ(Checksum(received), Checksum(expected));
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketGatherTest, GatheredWriteAllTakesAnInitializerList) {
  TcpPair pair;
  const char head[] = "HTTP/1.1 200 OK\r\n\r\n";
  const char body[] = "hello";
  pair.client.WriteAll({{head, sizeof head - 1}, {nullptr, 0}, {body, 5}});
  const std::string expected = std::string(head) + body;
  EXPECT_EQ(ReadExactly(pair.server.Get(), expected.size()), Bytes(expected.begin(), expected.end()));
  EXPECT_TRUE(recorder.Checks().empty());
}

// The write timeout limits the time without progress: a stream of signals, each of which would
// restart the system's own timer, cannot keep a stalled send waiting past it.
TEST_F(SocketGatherTest, AWriteTimeoutHoldsUnderSignalsForGatheredWritesAndFiles) {
  const Bytes data(64u << 20, 0x42);
  Fd file = MemoryFile(data);
  const ConstBuffer buffers[] = {{data.data(), static_cast<ssize_t>(data.size() / 2)},
                                 {data.data() + data.size() / 2, static_cast<ssize_t>(data.size() / 2)}};
  const std::function<void(Socket&)> sends[] = {
      [&](Socket& s) { s.WriteAll(buffers, 2); },
      [&](Socket& s) { s.SendFile(file.Get(), 0, -1); },
  };
  for (int flags : {SA_RESTART, 0}) {
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::string(i == 0 ? "gathered WriteAll" : "SendFile") + (flags ? ", SA_RESTART" : ""));
      TcpPair pair;  // the server side never reads
      pair.client.SetWriteTimeout(300);
      SignalStorm storm(::pthread_self(), flags, microseconds(50000));
      const auto start = Clock::now();
      EXPECT_THROW(sends[i](pair.client), SocketException);
      const auto elapsed = Clock::now() - start;
      EXPECT_EQ(LastSocketError(), EAGAIN);
      EXPECT_GE(elapsed, milliseconds(300));
      EXPECT_LT(elapsed, milliseconds(2000));
    }
  }
}

}  // namespace
}  // namespace orvo::test
