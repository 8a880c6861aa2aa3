// LastTransferCount after each transfer call that fails part-way: the write timeout against a
// peer that stops reading, on real loopback, and a reset after a partial send through the
// system-call fake. The count is what the peer receives, and going on from it gives the whole
// stream, each byte once.
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/FakeCallNames.h"
#include "support/Loopback.h"
#include "support/ScriptedStreams.h"

namespace orvo::test {
namespace {

using fake::Fail;
using fake::Pass;
using Steps = std::vector<fake::Scripted>;

class SocketTransferCallsTest : public fake::FakeTest {};

// The stream every row sends: more than the stalled connection below holds.
constexpr size_t kStreamSize = 4u << 20;

// Where a row's bytes come from: the stream in memory, a file holding it, and a connection
// that a thread feeds it into for RelaySocket, started by the first relay.
struct Source {
  Source() : bytes(PatternBytes(kStreamSize)), file(MemoryFile(bytes)), from(relayed.near.Release()) {}
  ~Source() {
    from.Close();  // a feeder still at work fails and ends
    if (feeder.joinable()) feeder.join();
  }
  Socket& RelayedFrom() {
    if (!feeder.joinable()) {
      feeder = std::thread([this] {
        try {
          SendAll(relayed.far.Get(), bytes.data(), bytes.size());
        } catch (...) {
        }
        ::shutdown(relayed.far.Get(), SHUT_WR);
      });
    }
    return from;
  }
  const Bytes bytes;
  Fd file;
  RawPair relayed;
  Socket from;
  std::thread feeder;
};

// A connection whose sending side (the library's) has small buffers and a write timeout of
// 100 ms, and whose peer reads nothing until the test drains it.
struct StalledConnection {
  StalledConnection() : socket(pair.near.Release()) {
    socket.SetSendBufferSize(1 << 16);
    socket.SetWriteTimeout(100);
    const int small = 1 << 16;
    ::setsockopt(pair.far.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  RawPair pair;
  Socket socket;
};

// Leaves 7 in LastTransferCount(), so that a call that forgets to record its count cannot pass.
void PoisonTransferCount() {
  TcpPair scratch;
  scratch.client.WriteAll(reinterpret_cast<const octet_t*>("poison!"), 7);
  ASSERT_EQ(LastTransferCount(), 7);
}

// No byte is waiting on `fd`.
bool NothingWaiting(int fd) {
  unsigned char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Sends the stream from `offset` to its end over `sink` with one of the calls. RelaySocket goes
// on from where its source stands, which is the same place.
using Transfer = std::function<void(Source& source, Socket& sink, ssize_t offset)>;

// The rest of the stream from `offset`, in four buffers.
std::vector<ConstBuffer> Pieces(const Bytes& bytes, ssize_t offset) {
  const ssize_t left = static_cast<ssize_t>(bytes.size()) - offset;
  std::vector<ConstBuffer> pieces;
  for (ssize_t at = 0; at < 4; ++at) {
    const ssize_t begin = left * at / 4, end = left * (at + 1) / 4;
    pieces.push_back(ConstBuffer{bytes.data() + offset + begin, end - begin});
  }
  return pieces;
}

struct Row {
  const char* name;
  Steps script;  // scripted before the first call; none: the kernel alone
  int error;     // its reason; 0: the caller's stream throws instead
  Transfer send;
};

TEST_F(SocketTransferCallsTest, APartialTransferCountsWhatThePeerGetsAndGoesOnFromThere) {
  const auto writeAll = [](Source& source, Socket& sink, ssize_t offset) {
    sink.WriteAll(source.bytes.data() + offset, static_cast<ssize_t>(source.bytes.size()) - offset);
  };
  const auto gathered = [](Source& source, Socket& sink, ssize_t offset) {
    const std::vector<ConstBuffer> pieces = Pieces(source.bytes, offset);
    sink.WriteAll(pieces.data(), static_cast<int>(pieces.size()));
  };
  const auto listed = [](Source& source, Socket& sink, ssize_t offset) {
    const std::vector<ConstBuffer> p = Pieces(source.bytes, offset);
    sink.WriteAll({p[0], p[1], p[2], p[3]});
  };
  const auto sendFile = [](Source& source, Socket& sink, ssize_t offset) {
    EXPECT_EQ(sink.SendFile(source.file.Get(), offset, -1), static_cast<ssize_t>(source.bytes.size()) - offset);
  };
  const auto fromStream = [](Source& source, Socket& sink, ssize_t offset) {
    ScriptedInputStream stream({Supply(source.bytes.size() - static_cast<size_t>(offset))}, Record::kCountsOnly);
    stream.SkipTo(static_cast<uint64_t>(offset));
    sink.Write(&stream);
  };
  // The first call gets a stream that throws after 5000 bytes; going on, one that does not.
  const auto throwingStream = [](Source& source, Socket& sink, ssize_t offset) {
    ScriptedInputStream stream;
    if (offset == 0) {
      stream.Add(Supply(5000));
      stream.Add(Throwing<ssize_t>([] { throw ForeignError{1}; }));
    } else {
      stream.Add(Supply(source.bytes.size() - static_cast<size_t>(offset)));
    }
    stream.SkipTo(static_cast<uint64_t>(offset));
    sink.Write(&stream);
  };
  const auto writeStream = [](Source& source, Socket& sink, ssize_t offset) {
    SocketToOutputStreamAdapter adapter(&sink);
    adapter.WriteStream(source.bytes.data() + offset, static_cast<ssize_t>(source.bytes.size()) - offset);
  };
  const auto relay = [](Source& source, Socket& sink, ssize_t) { RelaySocket(source.RelayedFrom(), sink); };

  const Row rows[] = {
      {"WriteAll: the write timeout", {}, EAGAIN, writeAll},
      {"WriteAll: a reset after a partial send", {Pass("send"), Fail("send", ECONNRESET)}, ECONNRESET, writeAll},
      {"gathered WriteAll: the write timeout", {}, EAGAIN, gathered},
      {"gathered WriteAll: a reset after a partial sendmsg",
       {Pass("sendmsg"), Fail("sendmsg", ECONNRESET)},
       ECONNRESET,
       gathered},
      {"WriteAll of a list: the write timeout", {}, EAGAIN, listed},
      {"SendFile: the write timeout", {}, EAGAIN, sendFile},
      {"SendFile: a broken pipe after a partial sendfile",
       {Pass("sendfile"), Fail("sendfile", EPIPE)},
       EPIPE,
       sendFile},
      {"SendFile by copying: the write timeout", {Fail("sendfile", EINVAL)}, EAGAIN, sendFile},
      {"SendFile by copying: a reset after a chunk",
       {Fail("sendfile", EINVAL), Pass("send"), Fail("send", ECONNRESET)},
       ECONNRESET,
       sendFile},
      {"Write(IInputStream*): the write timeout", {}, EAGAIN, fromStream},
      {"Write(IInputStream*): a reset at the third chunk",
       {Pass("send"), Pass("send"), Fail("send", ECONNRESET)},
       ECONNRESET,
       fromStream},
      {"Write(IInputStream*): the stream throws after 5000 bytes", {}, 0, throwingStream},
      {"WriteStream: the write timeout", {}, EAGAIN, writeStream},
      {"RelaySocket: the write timeout of `to`", {}, EAGAIN, relay},
      {"RelaySocket: `from` reset after a round",
       {Pass("splice"), Pass("splice"), Fail("splice", ECONNRESET)},
       ECONNRESET,
       relay},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int descriptors = OpenDescriptorCount();
    {
      Source source;
      StalledConnection stalled;
      PoisonTransferCount();
      recorder.Clear();
      fake::Script(row.script);
      bool failed = false;
      try {
        row.send(source, stalled.socket, 0);
      } catch (const SocketException&) {
        failed = true;
        EXPECT_EQ(LastSocketError(), row.error) << SocketErrorText(LastSocketError()).c_str();
      } catch (const ForeignError&) {
        failed = row.error == 0;
      }
      const ssize_t counted = LastTransferCount();
      EXPECT_EQ(fake::TakeUnconsumed(), Strings{});
      ASSERT_TRUE(failed);
      EXPECT_EQ(recorder.Checks(), row.error != 0 ? Strings{"0"} : Strings{});
      ASSERT_GT(counted, 0);
      ASSERT_LT(counted, static_cast<ssize_t>(kStreamSize));

      // The peer gets exactly the bytes counted...
      const int peer = stalled.pair.far.Get();
      Bytes received = ReadExactly(peer, static_cast<size_t>(counted));
      ASSERT_EQ(received.size(), static_cast<size_t>(counted));
      EXPECT_TRUE(NothingWaiting(peer)) << "more arrived than was counted";

      // ...and going on from there gives it the rest, each byte once.
      Bytes rest;
      std::thread reader([&] { rest = ReadAll(peer); });
      stalled.socket.SetWriteTimeout(2000);
      try {
        row.send(source, stalled.socket, counted);
      } catch (const SocketException&) {
        ADD_FAILURE() << "going on failed: " << SocketErrorText(LastSocketError()).c_str();
      }
      const ssize_t resumed = LastTransferCount();
      stalled.socket.ShutDown(SHUT_WR);
      reader.join();
      EXPECT_EQ(resumed, static_cast<ssize_t>(kStreamSize) - counted);
      received.insert(received.end(), rest.begin(), rest.end());
      ASSERT_EQ(received.size(), kStreamSize);
      EXPECT_EQ(Checksum(received), Checksum(source.bytes));
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

}  // namespace
}  // namespace orvo::test
