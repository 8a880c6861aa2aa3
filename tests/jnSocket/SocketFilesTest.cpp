// SendFile on real loopback: the range asked for, a large file under signals, a pipe as the
// source, and a peer that reset.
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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/SigpipeBlock>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SignalStorm.h"

namespace orvo::test {
namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::microseconds;

// Runs SendFile over real connections and compares what the peer receives with the bytes of the
// source. In-memory files serve for ranges, bulk and resets, and pipes for sources that have no
// offsets. ReceiveWhile pairs the sending call with the reading side, and its result is checked
// beside SendFile's return value. The pipe and reset tests add a thread of their own, and there
// the order of closing and joining matters.
class SocketFilesTest : public CheckedTest {};

// Atomic because the handler can interrupt any thread that has the signal unblocked, while the
// test thread reads and resets the count.
std::atomic<int> s_sigpipes{0};
void CountSigpipe(int) { ++s_sigpipes; }

TEST_F(SocketFilesTest, SendFileSendsTheRangeAskedForAndLeavesTheFileAsItWas) {
  struct Row {
    const char* name;
    size_t fileSize;
    ssize_t offset;
    ssize_t count;
    ssize_t sent;  // what SendFile returns
  };
  // A count of -1 means up to the end: 300000 - 70000 = 230000. A count that is too large is cut
  // short, not refused: 500 of the 5000 asked for remain after offset 500.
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
    // A value that no row expects, so a result that was never stored shows.
    ssize_t sent = -2;
    const Bytes received = ReceiveWhile(pair, [&] { sent = pair.client.SendFile(file.Get(), row.offset, row.count); });
    EXPECT_EQ(sent, row.sent);
    // Held to the file's size because an iterator may not go past the end: offset 2000 in 1000
    // bytes becomes 1000, and with 0 sent the range is empty.
    const size_t from = std::min(static_cast<size_t>(row.offset), data.size());
    EXPECT_EQ(received,
              Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + row.sent)));
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_CUR), 17) << "the file offset moved";
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketFilesTest, SendFileOf200MBArrivesIntactUnderSignals) {
  const Bytes data = RandomBytes(StormBytes(200u << 20), 7);
  Fd file = MemoryFile(data);
  TcpPair pair;
  ssize_t sent = 0;
  Bytes received;
  {
    SignalStorm storm(::pthread_self(), SA_RESTART, microseconds(200));
    received = ReceiveWhile(pair, [&] { sent = pair.client.SendFile(file.Get(), 0, -1); });
  }
  // Compared with the size of the data, not with 200 MB, because StormBytes decides how much is
  // used.
  EXPECT_EQ(sent, static_cast<ssize_t>(data.size()));
  EXPECT_EQ(received.size(), data.size());
  EXPECT_EQ(Checksum(received), Checksum(data));
  EXPECT_TRUE(recorder.Checks().empty());
}

// A pipe takes no sendfile: the bytes go through the copying path, read from where the pipe stands.
TEST_F(SocketFilesTest, SendFileFromAPipeCopiesWhatThePipeGives) {
  const Bytes data = RandomBytes(3u << 20, 11);
  // -1 drains the pipe to its end; 1 << 20 takes 1 MiB of the 3 and leaves the writer with bytes
  // nobody will read.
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
        // A write to a pipe without a reader raises SIGPIPE besides failing, so the raised signal
        // is dropped while the block still holds.
        if (n <= 0) {  // the test has closed the read end
          block.DiscardRaised();
          break;
        }
        at += static_cast<size_t>(n);
      }
      // With a count of -1 SendFile stops only at end of file, which a pipe gives once its write
      // end is closed. Without this the send would wait forever.
      writeEnd.Reset();
    });
    TcpPair pair;
    ssize_t sent = 0;
    const Bytes received = ReceiveWhile(pair, [&] { sent = pair.client.SendFile(readEnd.Get(), 0, count); });
    // Must come before the join: after the 1 MiB send the writer is blocked on a full pipe, and
    // only closing the read end wakes it.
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

// sendfile has no MSG_NOSIGNAL: into a peer that has reset, SendFile names the reason and
// raises no SIGPIPE, neither during the call nor once it has returned.
TEST_F(SocketFilesTest, SendFileIntoAPeerThatResetRaisesNoSigpipe) {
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
    // Lingering on with a time of zero makes close send a reset instead of an orderly end.
    const linger abort{1, 0};
    ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    std::thread closer;
    if (round == 0) {
      pair.server.Reset();
      // A reset makes the socket readable, so this waits until it has arrived and SendFile starts
      // on a dead connection.
      ASSERT_TRUE(pair.client.WaitReadable(2000));
    } else {
      closer = std::thread([&] {
        // Waits for 1 MiB of the 16, so the reset comes while SendFile still has data to send.
        ReadExactly(pair.server.Get(), 1 << 20);
        pair.server.Reset();
      });
    }
    // In the second round the server's descriptor is still counted: the closer needs bytes that
    // only the SendFile below sends. It closes during the call, hence one fewer afterwards.
    const int before = OpenDescriptorCount();
    EXPECT_THROW(pair.client.SendFile(file.Get(), 0, -1), SocketException);
    if (closer.joinable()) closer.join();
    const int reason = LastSocketError();
    EXPECT_TRUE(reason == EPIPE || reason == ECONNRESET) << SocketErrorText(reason).c_str();
    EXPECT_EQ(s_sigpipes.load(), 0);
    EXPECT_EQ(OpenDescriptorCount(), before - (round == 1 ? 1 : 0));
  }
  // A SIGPIPE that was blocked, not discarded, would leave the handler's count at 0 and show up
  // here as pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace orvo::test
