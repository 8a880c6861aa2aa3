// Read, Write and WriteAll through the system-call fake: the calls they make, the reason of a
// short or interrupted send, the wait after an interrupt, and LastTransferCount after each
// transfer call that fails part-way (the count is what the peer receives, and going on from it
// gives the whole stream, each byte once).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/FakeCallNames.h"
#include "support/Loopback.h"
#include "support/ScriptedStreams.h"
#include "support/SystemCallFake.h"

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

TEST_F(SocketTransferCallsTest, AnInterruptWhoseWaitRunsOutEndsInEAGAIN) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, long>> injections;  // function, result; -1 with EINTR, else as given
    int pollError;                                         // for an injected poll of -1
    int reason;                                            // 0: the call succeeds
    bool relay;                                            // RelaySocket, else WriteAll
  };
  const Row rows[] = {
      {"WriteAll: the wait runs out", {{"send", -1}, {"poll", 0}}, 0, EAGAIN, false},
      {"WriteAll: the wait fails", {{"send", -1}, {"poll", -1}}, ENOMEM, ENOMEM, false},
      {"WriteAll: the socket becomes writable", {{"send", -1}, {"poll", 1}}, 0, 0, false},
      {"RelaySocket: the wait for `from` runs out", {{"splice", -1}, {"poll", 0}}, 0, EAGAIN, true},
  };
  const Bytes data = RandomBytes(1000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    const int descriptors = OpenDescriptorCount();
    int error = 0;
    std::vector<Call> calls;
    {
      RawPair in, out;
      Socket from(in.near.Release());
      Socket to(out.near.Release());
      Socket& timed = row.relay ? from : to;
      if (row.relay) {
        from.SetReadTimeout(300);
      } else {
        to.SetWriteTimeout(300);
      }
      for (const auto& [function, result] : row.injections) {
        const bool isPoll = std::string(function) == "poll";
        fake::Inject(function, result, result == -1 ? (isPoll ? row.pollError : EINTR) : 0);
      }
      fake::Recording recording;
      try {
        if (row.relay) {
          RelaySocket(from, to);
        } else {
          to.WriteAll(data.data(), static_cast<ssize_t>(data.size()));
        }
      } catch (const SocketException&) {
        error = LastSocketError();
      }
      calls = recording.Stop();
      EXPECT_EQ(error, row.reason) << SocketErrorText(error).c_str();
      auto polls = CallsTo(calls, "poll");
      ASSERT_FALSE(polls.empty());
      EXPECT_EQ(polls[0].fd, timed.GetHandle());
      EXPECT_EQ(polls[0].events, row.relay ? POLLIN : POLLOUT);
      EXPECT_GT(polls[0].timeoutMilliseconds, 0);
      EXPECT_LE(polls[0].timeoutMilliseconds, 310) << "no more than what is left of the timeout (kept in clock ticks)";
      if (row.reason == 0) {
        to.ShutDown(SHUT_WR);
        EXPECT_TRUE(ReadAll(out.far.Get()) == data);
      }
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(SocketTransferCallsTest, WithoutATimeoutAnInterruptedSendIsMadeAgainAtOnce) {
  TcpPair pair;
  timeval none{0, 0};
  ::setsockopt(pair.client.GetHandle(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  const Bytes data = RandomBytes(1000);
  fake::Inject("send", -1, EINTR);
  fake::Inject("send", -1, EINTR);
  fake::Recording recording;
  pair.client.WriteAll(data.data(), 1000);
  auto calls = recording.Stop();
  EXPECT_EQ(CallsTo(calls, "send").size(), 3u);
  EXPECT_TRUE(CallsTo(calls, "poll").empty());
  EXPECT_EQ(ReadExactly(pair.server.Get(), 1000), data);
}

TEST_F(SocketTransferCallsTest, AShortSendIsExplainedByAZeroByteProbe) {
  struct Row {
    const char* name;
    long probeResult;  // the zero-byte send's answer; -1 with probeError
    int probeError;
    bool nonBlocking;
    int reason;
  };
  const Row rows[] = {
      {"the socket is shut for writing", -1, EPIPE, false, EPIPE},
      {"it is not: a signal cut the send", 0, 0, false, EINTR},
      {"a probe that fails otherwise says nothing", -1, ENOTCONN, false, EINTR},
      {"a non-blocking socket", 0, 0, true, EAGAIN},
      {"shut for writing and non-blocking", -1, EPIPE, true, EPIPE},
  };
  octet_t buffer[100] = {};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair;  // its write timeout of two seconds has not passed when the short count comes back
    if (row.nonBlocking) ::fcntl(pair.client.GetHandle(), F_SETFL, O_NONBLOCK);
    recorder.Clear();
    fake::Inject("send", 40);
    fake::Inject("send", row.probeResult, row.probeError);
    fake::Recording recording;
    EXPECT_THROW(pair.client.Write(buffer, 100), SocketException);
    EXPECT_EQ(LastSocketError(), row.reason) << SocketErrorText(LastSocketError()).c_str();
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    auto sends = CallsTo(recording.Stop(), "send");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[1].count, 0);
    EXPECT_EQ(sends[1].flags, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // A pending error answers first: no probe.
  TcpPair pair;
  fake::Inject("send", 40);
  fake::Inject("getsockopt", 0, 0, ECONNRESET);  // SO_ERROR
  fake::Recording recording;
  EXPECT_THROW(pair.client.Write(buffer, 100), SocketException);
  EXPECT_EQ(LastSocketError(), ECONNRESET);
  EXPECT_EQ(CallsTo(recording.Stop(), "send").size(), 1u);
}

TEST_F(SocketTransferCallsTest, ZeroByteReadMakesNoCall) {
  Socket s(RawSocket(SOCK_STREAM).Release());
  octet_t buffer[1] = {0x5A};
  fake::Recording recording;
  EXPECT_EQ(s.Read(buffer, 0), 0);
  EXPECT_TRUE(recording.Calls().empty());
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferCallsTest, ReadAsksForAtMostIntMax) {
  const ssize_t kTwoTo31 = ssize_t{1} << 31;
  struct Row {
    ssize_t requested;
    long expectedCount;
  };
  const Row rows[] = {
      {1, 1}, {1400, 1400}, {INT_MAX, INT_MAX}, {kTwoTo31, INT_MAX}, {2 * kTwoTo31 + 5, INT_MAX}, {INT64_MAX, INT_MAX}};
  Socket s(RawSocket(SOCK_STREAM).Release());
  octet_t buffer[8];
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    fake::Inject("recv", 3);  // nothing is really received, so the small buffer is safe
    fake::Recording recording;
    EXPECT_EQ(s.Read(buffer, row.requested), 3);
    auto calls = recording.Calls();
    ASSERT_EQ(Names(calls), std::vector<std::string>{"recv"});
    EXPECT_EQ(calls[0].count, row.expectedCount);
    EXPECT_EQ(calls[0].flags, 0);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferCallsTest, ReadGivesWhatTheCallGives) {
  Socket s(RawSocket(SOCK_STREAM).Release());
  octet_t buffer[8];
  fake::Inject("recv", 0);
  EXPECT_EQ(s.Read(buffer, 8), 0);
  fake::Inject("recv", 8);
  EXPECT_EQ(s.Read(buffer, 8), 8);
  EXPECT_TRUE(recorder.Checks().empty());
  fake::Inject("recv", -1, ECONNRESET);
  EXPECT_THROW(s.Read(buffer, 8), SocketException);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketTransferCallsTest, WriteSendsOnceWithoutSigpipe) {
  TcpPair pair;
  const octet_t data[5] = {1, 2, 3, 4, 5};
  fake::Recording recording;
  pair.client.Write(data, 5);
  pair.client.Write(data, 0);  // a count of 0 still makes the call
  auto calls = recording.Calls();
  ASSERT_EQ(Names(calls), (std::vector<std::string>{"send", "send"}));
  EXPECT_EQ(calls[0].count, 5);
  EXPECT_EQ(calls[1].count, 0);
  for (const Call& call : calls) EXPECT_EQ(call.flags, MSG_NOSIGNAL);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 5), std::vector<unsigned char>(data, data + 5));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferCallsTest, WriteOfIntMaxBytesGoesOutWhole) {
  Socket s(RawSocket(SOCK_STREAM).Release());
  octet_t buffer[1] = {};
  fake::Inject("send", INT_MAX);
  fake::Recording recording;
  s.Write(buffer, INT_MAX);
  auto calls = recording.Calls();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"send"});
  EXPECT_EQ(calls[0].count, INT_MAX);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTransferCallsTest, ShortOrFailedSendIsAFailureThatNamesItsReason) {
  octet_t buffer[100] = {};
  struct Row {
    const char* name;
    const char* function;
    long result;
    int reason;  // LastSocketError() and errno at the catch
  };
  // A short count carries no errno. These sockets have a write timeout of two seconds, which
  // has not passed when the injected count comes back at once: a signal cut the send.
  const Row rows[] = {
      {"short send", "send", 99, EINTR},      {"failed send", "send", -1, EPIPE},
      {"empty send", "send", 0, EINTR},       {"short sendto", "sendto", 99, EINTR},
      {"failed sendto", "sendto", -1, EPIPE}, {"overlong send", "send", 101, EINTR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Socket s(RawSocket(SOCK_DGRAM).Release());
    recorder.Clear();
    fake::Inject(row.function, row.result, row.result < 0 ? EPIPE : 0);
    fake::Recording recording;
    errno = EACCES;  // a stale value that must not survive
    int caught = 0;
    try {
      if (std::string(row.function) == "send") {
        s.Write(buffer, 100);
      } else {
        s.WriteTo(buffer, 100, Loopback(), 9);
      }
    } catch (const SocketException&) {
      caught = errno;
    }
    auto calls = CallsTo(recording.Calls(), row.function);
    // No retry; a short send is followed only by the zero-byte probe of ShortSendReason.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Call& call) { return call.count != 0; }), 1);
    EXPECT_EQ(caught, row.reason);
    EXPECT_EQ(LastSocketError(), row.reason);
    EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
  }
}

TEST_F(SocketTransferCallsTest, ShortSendReasonIsThePendingErrorElseASignal) {
  octet_t buffer[100] = {};
  TcpPair pair;  // connected, so that the zero-byte probe finds it open for writing
  Socket& s = pair.client;
  fake::Inject("send", 40);
  fake::Inject("getsockopt", 0, 0, ECONNRESET);  // SO_ERROR
  EXPECT_THROW(s.Write(buffer, 100), SocketException);
  EXPECT_EQ(LastSocketError(), ECONNRESET);

  s.SetWriteTimeout(0);  // blocking without a limit: only a signal cuts a send short
  fake::Inject("send", 40);
  EXPECT_THROW(s.Write(buffer, 100), SocketException);
  EXPECT_EQ(LastSocketError(), EINTR);
}

TEST_F(SocketTransferCallsTest, WriteAllRetriesAnInterruptedSendAndGoesOnAfterAShortOne) {
  TcpPair pair;
  const std::vector<unsigned char> data = RandomBytes(1000);
  fake::Inject("send", -1, EINTR);
  fake::Recording recording;
  pair.client.WriteAll(data.data(), 1000);
  auto sends = CallsTo(recording.Stop(), "send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].count, 1000);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 1000), data);

  // A short count (the fake sends nothing for it): the rest follows from where it stopped.
  fake::Inject("send", 400);
  fake::Recording shortSend;
  pair.client.WriteAll(data.data(), 1000);
  sends = CallsTo(shortSend.Calls(), "send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].count, 600);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 600), std::vector<unsigned char>(data.begin() + 400, data.end()));
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
