// Gathered writes, SendFile and the stream writes, on real loopback, under signal streams.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/SigpipeBlock>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/ScriptedStreams.h"
#include "support/SignalStorm.h"

namespace orvo::test {
namespace {

typedef std::chrono::steady_clock Clock;
using Bytes = std::vector<unsigned char>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Runs `send` on this thread while another reads everything the server side receives until the
// client shuts its side down, and returns what arrived. The client gets a write timeout of 10 s:
// should the reader give up (its receive timeout), the send fails instead of blocking for good.
Bytes ReceiveWhile(TcpPair& pair, const std::function<void()>& send) {
  pair.client.SetWriteTimeout(10000);
  Bytes received;
  std::thread reader([&] { received = ReadAll(pair.server.Get()); });
  try {
    send();
  } catch (const SocketException&) {  // a failure of the test, named, and no thread left running
    ADD_FAILURE() << "the send failed: " << SocketErrorText(LastSocketError()).c_str();
  }
  pair.client.ShutDown(SHUT_WR);
  reader.join();
  return received;
}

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

TEST_F(SocketGatherTest, SendFileSendsTheRangeAskedForAndLeavesTheFileAsItWas) {
  struct Row {
    const char* name;
    size_t fileSize;
    ssize_t offset;
    ssize_t count;
    ssize_t sent;  // what SendFile returns
  };
  const Row rows[] = {
      {"nothing", 1000, 0, 0, 0},
      {"one byte", 1000, 0, 1, 1},
      {"a range in the middle", 300000, 70000, 150000, 150000},
      {"from an offset to the end", 300000, 70000, -1, 230000},
      {"a count past the end", 1000, 500, 5000, 500},
      {"an offset past the end", 1000, 2000, 10, 0},
      {"an empty file to its end", 0, 0, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes data = RandomBytes(row.fileSize, static_cast<unsigned>(row.fileSize));
    Fd file = MemoryFile(data);
    ::lseek(file.Get(), 17, SEEK_SET);
    TcpPair pair;
    ssize_t sent = -2;
    const Bytes received = ReceiveWhile(pair, [&] { sent = pair.client.SendFile(file.Get(), row.offset, row.count); });
    EXPECT_EQ(sent, row.sent);
    const size_t from = std::min(static_cast<size_t>(row.offset), data.size());
    EXPECT_EQ(received,
              Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + row.sent)));
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_CUR), 17) << "the file offset moved";
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketGatherTest, SendFileOf200MBArrivesIntactUnderSignals) {
  const Bytes data = RandomBytes(StormBytes(200u << 20), 7);
  Fd file = MemoryFile(data);
  TcpPair pair;
  ssize_t sent = 0;
  Bytes received;
  {
    SignalStorm storm(::pthread_self(), SA_RESTART, microseconds(200));
    received = ReceiveWhile(pair, [&] { sent = pair.client.SendFile(file.Get(), 0, -1); });
  }
  EXPECT_EQ(sent, static_cast<ssize_t>(data.size()));
  EXPECT_EQ(received.size(), data.size());
  EXPECT_EQ(Checksum(received), Checksum(data));
  EXPECT_TRUE(recorder.Checks().empty());
}

// A pipe takes no sendfile: the bytes go through the copying path, read from where the pipe stands.
TEST_F(SocketGatherTest, SendFileFromAPipeCopiesWhatThePipeGives) {
  const Bytes data = RandomBytes(3u << 20, 11);
  for (ssize_t count : {ssize_t{-1}, ssize_t{1} << 20}) {
    SCOPED_TRACE(count);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    std::thread writer([&] {
      SigpipeBlock block;  // the read end closes before the pipe has given everything
      for (size_t at = 0; at < data.size();) {
        ::ssize_t n = ::write(writeEnd.Get(), data.data() + at, data.size() - at);
        if (n <= 0) {  // the test has closed the read end
          block.DiscardRaised();
          break;
        }
        at += static_cast<size_t>(n);
      }
      writeEnd.Reset();
    });
    TcpPair pair;
    ssize_t sent = 0;
    const Bytes received = ReceiveWhile(pair, [&] { sent = pair.client.SendFile(readEnd.Get(), 0, count); });
    readEnd.Reset();
    writer.join();
    const size_t expected = count < 0 ? data.size() : static_cast<size_t>(count);
    EXPECT_EQ(sent, static_cast<ssize_t>(expected));
    EXPECT_EQ(received, Bytes(data.begin(), data.begin() + static_cast<long>(expected)));
  }
  // A pipe has no offsets to start from: nothing is read from it.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  ASSERT_EQ(::write(writeEnd.Get(), "abc", 3), 3);
  TcpPair pair;
  EXPECT_THROW(pair.client.SendFile(readEnd.Get(), 1, -1), SocketException);
  EXPECT_EQ(LastSocketError(), ESPIPE);
  char left[4];
  EXPECT_EQ(::read(readEnd.Get(), left, sizeof left), 3) << "the pipe's bytes stay";
}

std::atomic<int> s_sigpipes{0};
void CountSigpipe(int) { ++s_sigpipes; }

// sendfile has no MSG_NOSIGNAL: into a peer that has reset, SendFile names the reason and
// raises no SIGPIPE, neither during the call nor once it has returned.
TEST_F(SocketGatherTest, SendFileIntoAPeerThatResetRaisesNoSigpipe) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &CountSigpipe;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, &previous);
  const Bytes data = RandomBytes(16u << 20, 5);
  Fd file = MemoryFile(data);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "reset before the call" : "reset during the call");
    s_sigpipes = 0;
    TcpPair pair;
    const linger abort{1, 0};
    ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    std::thread closer;
    if (round == 0) {
      pair.server.Reset();
      ASSERT_TRUE(pair.client.WaitReadable(2000));
    } else {
      closer = std::thread([&] {
        ReadExactly(pair.server.Get(), 1 << 20);
        pair.server.Reset();
      });
    }
    const int before = OpenDescriptorCount();
    EXPECT_THROW(pair.client.SendFile(file.Get(), 0, -1), SocketException);
    if (closer.joinable()) closer.join();
    const int reason = LastSocketError();
    EXPECT_TRUE(reason == EPIPE || reason == ECONNRESET) << SocketErrorText(reason).c_str();
    EXPECT_EQ(s_sigpipes.load(), 0);
    EXPECT_EQ(OpenDescriptorCount(), before - (round == 1 ? 1 : 0));
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// The mend: under a 1 kHz timer signal with SA_RESTART, as profilers install it, both stream
// writes deliver every byte; they used to fail with EINTR part-way and leave a cut chunk.
TEST_F(SocketGatherTest, StreamWritesArriveIntactUnder1kHzSignals) {
  const Bytes data = RandomBytes(StormBytes(64u << 20), 13);
  {
    SCOPED_TRACE("SocketToOutputStreamAdapter::WriteStream");
    TcpPair pair;
    SocketToOutputStreamAdapter adapter(&pair.client);
    SignalStorm storm(::pthread_self(), SA_RESTART, microseconds(1000));
    const Bytes received = ReceiveWhile(pair, [&] {
      for (size_t at = 0; at < data.size(); at += 1u << 20) adapter.WriteStream(data.data() + at, 1 << 20);
    });
    EXPECT_EQ(received.size(), data.size());
    EXPECT_EQ(Checksum(received), Checksum(data));
  }
  {
    SCOPED_TRACE("Socket::Write(IInputStream*)");
    TcpPair pair;
    ScriptedInputStream input{Supply(data.size())};
    SignalStorm storm(::pthread_self(), SA_RESTART, microseconds(1000));
    const Bytes received = ReceiveWhile(pair, [&] { pair.client.Write(&input); });
    EXPECT_EQ(received.size(), data.size());
    EXPECT_EQ(Checksum(received), Checksum(input.Given()));
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
