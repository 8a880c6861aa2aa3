// The socket stream adapters and Socket::Write of an input stream, on real loopback.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/ScriptedStreams.h"
#include "support/SignalStorm.h"

namespace orvo::test {
namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::microseconds;
using Strings = std::vector<std::string>;

class SocketStreamsTest : public CheckedTest {};

TEST_F(SocketStreamsTest, WriteStreamSendsTheWholeBuffer) {
  const size_t sizes[] = {1, 1399, 1400, 1401, 200000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    TcpPair pair;
    SocketToOutputStreamAdapter adapter(&pair.client);
    Bytes data = RandomBytes(size, static_cast<unsigned>(size));
    // Read on another thread: a large buffer does not fit the socket buffers at once.
    Bytes received;
    std::thread reader([&] { received = ReadExactly(pair.server.Get(), size); });
    try {
      adapter.WriteStream(data.data(), static_cast<ssize_t>(size));
      adapter.FlushStream();
    } catch (...) {
      ADD_FAILURE() << "exception";
    }
    reader.join();
    EXPECT_EQ(received, data);
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketStreamsTest, ReadStreamGivesWhatThePeerSentThenZeroOnceItClosed) {
  TcpPair pair;
  SocketToInputStreamAdapter adapter(&pair.client);
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  SendAll(pair.server.Get(), data.data(), data.size());

  unsigned char buffer[64];
  // A request of 0 gives 0 and leaves the waiting bytes alone.
  ssize_t got = -7;
  got = adapter.ReadStream(buffer, 0);
  EXPECT_EQ(got, 0);

  Bytes received;
  for (int i = 0; i < 10 && received.size() < data.size(); ++i) {
    got = adapter.ReadStream(buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    received.insert(received.end(), buffer, buffer + got);
  }
  EXPECT_EQ(received, data);

  pair.server.Reset();
  got = -7;
  got = adapter.ReadStream(buffer, sizeof buffer);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketStreamsTest, AdapterWithoutSocketReportsAndThrowsSocketException) {
  struct Row {
    const char* name;
    bool read;
  };
  const Row rows[] = {{"ReadStream", true}, {"WriteStream", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    unsigned char buffer[16] = {};
    try {
      if (row.read) {
        SocketToInputStreamAdapter(nullptr).ReadStream(buffer, sizeof buffer);
      } else {
        SocketToOutputStreamAdapter(nullptr).WriteStream(buffer, sizeof buffer);
      }
      ADD_FAILURE() << "no exception";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.m_errorCode, 0);
    }
    EXPECT_EQ(recorder.Checks(), (Strings{"m_socket", "0"}));
  }
}

TEST_F(SocketStreamsTest, FlushStreamMakesNoCheck) {
  SocketToOutputStreamAdapter(nullptr).FlushStream();
  Socket closed(-1);
  SocketToOutputStreamAdapter(&closed).FlushStream();
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketStreamsTest, SetSocketReplacesTheSocket) {
  TcpPair first;
  TcpPair second;
  SocketToOutputStreamAdapter writer(nullptr);
  writer.SetSocket(&first.client);
  writer.WriteStream("one", 3);
  writer.SetSocket(&second.client);
  writer.WriteStream("two", 3);
  EXPECT_EQ(ReadExactly(first.server.Get(), 3), (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(ReadExactly(second.server.Get(), 3), (Bytes{'t', 'w', 'o'}));

  SendAll(first.server.Get(), "1", 1);
  SendAll(second.server.Get(), "2", 1);
  SocketToInputStreamAdapter reader(&first.client);
  reader.SetSocket(&second.client);
  unsigned char c = 0;
  EXPECT_EQ(reader.ReadStream(&c, 1), 1);
  EXPECT_EQ(c, '2');
  reader.SetSocket(&first.client);
  EXPECT_EQ(reader.ReadStream(&c, 1), 1);
  EXPECT_EQ(c, '1');

  reader.SetSocket(nullptr);
  EXPECT_THROW(reader.ReadStream(&c, 1), SocketException);
  writer.SetSocket(nullptr);
  ASSERT_EQ(LastTransferCount(), 3);  // the last write, "two"
  EXPECT_THROW(writer.WriteStream("x", 1), SocketException);
  EXPECT_EQ(LastTransferCount(), 0) << "nothing went";
  EXPECT_EQ(recorder.Checks(), (Strings{"m_socket", "0", "m_socket", "0"}));
}

TEST_F(SocketStreamsTest, DestroyingAnAdapterLeavesTheSocketOpen) {
  RawPair pair;
  const int fd = pair.near.Get();
  Socket socket(pair.near.Release());
  std::unique_ptr<IInputStream> reader = std::make_unique<SocketToInputStreamAdapter>(&socket);
  std::unique_ptr<IOutputStream> writer = std::make_unique<SocketToOutputStreamAdapter>(&socket);
  reader.reset();
  writer.reset();

  EXPECT_TRUE(socket.IsOpen());
  EXPECT_TRUE(IsOpenDescriptor(fd));
  socket.Write(reinterpret_cast<const octet_t*>("ok"), 2);
  EXPECT_EQ(ReadExactly(pair.far.Get(), 2), (Bytes{'o', 'k'}));
  EXPECT_EQ(recorder.Checks(), Strings{});
}

// Socket::Write(IInputStream*) over a SocketToInputStreamAdapter relays one connection into
// another: here 4 MiB of random bytes, from a sending thread, through the relay, to a reading thread.
TEST_F(SocketStreamsTest, RelaysOneConnectionIntoAnotherIntact) {
  const size_t total = 4u << 20;
  const Bytes data = RandomBytes(total, 20240611);

  RelayOutcome outcome = RelayThroughSockets(data, 65536);

  EXPECT_FALSE(outcome.relayFailed);
  EXPECT_FALSE(outcome.senderFailed);
  ASSERT_EQ(outcome.received.size(), total);
  EXPECT_TRUE(outcome.received == data) << "relayed bytes differ";
  EXPECT_LT(outcome.elapsed, std::chrono::seconds(30));
  EXPECT_EQ(recorder.Checks(), Strings{});
}

// The mend: under a 1 kHz timer signal with SA_RESTART, as profilers install it, both stream
// writes deliver every byte; they used to fail with EINTR part-way and leave a cut chunk.
TEST_F(SocketStreamsTest, StreamWritesArriveIntactUnder1kHzSignals) {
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
