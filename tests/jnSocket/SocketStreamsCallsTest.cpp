// The socket stream adapters and Socket::Write of an input stream through the system-call fake.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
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

class SocketStreamsCallsTest : public fake::FakeTest {};

std::vector<long> Counts(const std::vector<Call>& calls) {
  std::vector<long> counts;
  for (const Call& call : calls) counts.push_back(call.count);
  return counts;
}

std::vector<Call> OnDescriptor(const std::vector<Call>& calls, const std::string& function, int fd) {
  std::vector<Call> found;
  for (const Call& call : CallsTo(calls, function)) {
    if (call.fd == fd) found.push_back(call);
  }
  return found;
}

// ---- Socket::Write(IInputStream*) ----------------------------------------------------------

TEST_F(SocketStreamsCallsTest, WriteStreamMakesOneSendPerReadThatYieldedData) {
  struct Row {
    const char* name;
    std::vector<ssize_t> reads;  // what the input gives before its 0
  };
  const Row rows[] = {
      {"1400, 1400, 200", {1400, 1400, 200}},
      {"short chunks are not gathered", {10, 1, 1399, 700}},
      {"nothing", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair;
    ScriptedInputStream input;
    for (ssize_t n : row.reads) input.Add(n);

    fake::Recording recording;
    pair.client.Write(&input);
    auto calls = recording.Calls();

    ASSERT_EQ(input.ReadCount(), row.reads.size() + 1) << "reads stop at the first 0";
    for (const auto& read : input.Reads()) EXPECT_EQ(read.numBytes, 1400);
    auto sends = CallsTo(calls, "send");
    EXPECT_EQ(Counts(sends), std::vector<long>(row.reads.begin(), row.reads.end()));
    for (const Call& send : sends) EXPECT_EQ(send.result, send.count);
    EXPECT_EQ(calls.size(), sends.size()) << "nothing but sends";
    pair.client.Close();
    EXPECT_EQ(ReadAll(pair.server.Get()), input.Given());
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketStreamsCallsTest, WriteStreamStopsAtAFailedSend) {
  TcpPair pair;
  ScriptedInputStream input{1400, 1400, 200};
  fake::Inject("send", -1, ECONNRESET);

  fake::Recording recording;
  EXPECT_THROW(pair.client.Write(&input), SocketException);
  auto calls = recording.Calls();

  EXPECT_EQ(input.ReadCount(), 1u);
  EXPECT_EQ(Counts(CallsTo(calls, "send")), std::vector<long>{1400});
  EXPECT_EQ(recorder.Checks(), Strings{"0"});
}

TEST_F(SocketStreamsCallsTest, WriteStreamLetsTheStreamsExceptionsThrough) {
  TcpPair pair;
  ScriptedInputStream input{300, Throwing<ssize_t>([] { throw ForeignError{5}; })};

  fake::Recording recording;
  try {
    pair.client.Write(&input);
    ADD_FAILURE() << "no exception";
  } catch (const ForeignError& e) {
    EXPECT_EQ(e.tag, 5);
  }
  auto calls = recording.Calls();

  EXPECT_EQ(input.ReadCount(), 2u);
  EXPECT_EQ(Counts(calls), std::vector<long>{300});
  EXPECT_TRUE(pair.client.IsOpen());
  EXPECT_EQ(recorder.Checks(), Strings{});
}

// A negative count from the stream is not the end of the input: it goes on to Write, whose
// count check refuses it before any send.
TEST_F(SocketStreamsCallsTest, WriteStreamPassesANegativeCountOnToWrite) {
  TcpPair pair;
  ScriptedInputStream input{-2};
  fake::Recording recording;
  try {
    pair.client.Write(&input);
  } catch (const SocketException&) {
  }
  auto calls = recording.Calls();
  EXPECT_EQ(calls.size(), 0u);
  auto checks = recorder.Checks();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0], "numBytes >= 0");
}

// A stream that claims more than the 1400 bytes it was asked for would have the bytes beyond
// the buffer sent: nothing is sent and the failure path is taken.
TEST_F(SocketStreamsCallsTest, WriteStreamRefusesAReadLargerThanAsked) {
  for (ssize_t claimed : {ssize_t{1401}, ssize_t{1} << 40}) {
    SCOPED_TRACE(claimed);
    recorder.Clear();
    TcpPair pair;
    ScriptedInputStream input{100, claimed, 100};
    fake::Recording recording;
    EXPECT_THROW(pair.client.Write(&input), SocketException);
    auto calls = recording.Calls();
    EXPECT_EQ(Counts(calls), std::vector<long>{100}) << "the chunk before is sent, the oversized one is not";
    EXPECT_EQ(input.ReadCount(), 2u);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
  }
}

TEST_F(SocketStreamsCallsTest, WriteStreamWithoutStreamReportsAndCallsNothing) {
  TcpPair pair;
  fake::Recording recording;
  EXPECT_THROW(pair.client.Write(static_cast<IInputStream*>(nullptr)), SocketException);
  auto calls = recording.Calls();
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_EQ(recorder.Checks(), (Strings{"stream", "0"}));
}

// ---- The socket adapters -------------------------------------------------------------------

TEST_F(SocketStreamsCallsTest, OutputAdapterWriteIsOneSendOfTheWholeBuffer) {
  const ssize_t sizes[] = {0, 1, 1400, 70000};
  for (ssize_t size : sizes) {
    SCOPED_TRACE(size);
    TcpPair pair;
    SocketToOutputStreamAdapter adapter(&pair.client);
    Bytes data = RandomBytes(static_cast<size_t>(size) + 1, 3);  // never empty: data() must not be null
    Bytes received;
    std::thread reader([&] { received = ReadExactly(pair.server.Get(), static_cast<size_t>(size)); });

    fake::Recording recording;
    try {
      adapter.WriteStream(data.data(), size);
      adapter.FlushStream();
    } catch (...) {
      ADD_FAILURE() << "exception";
    }
    auto calls = recording.Calls();
    reader.join();

    auto sends = CallsTo(calls, "send");
    EXPECT_EQ(Counts(sends), std::vector<long>{size});
    EXPECT_EQ(received, Bytes(data.begin(), data.begin() + size));
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

// A send that a signal cut short (the fake moves nothing for it) is no failure of the stream:
// the rest of the buffer or chunk follows from where it stopped.
TEST_F(SocketStreamsCallsTest, StreamWritesGoOnAfterAShortSend) {
  {
    TcpPair pair;
    SocketToOutputStreamAdapter adapter(&pair.client);
    const Bytes data = RandomBytes(500);
    fake::Inject("send", 499);
    fake::Recording recording;
    adapter.WriteStream(data.data(), 500);
    EXPECT_EQ(Counts(fake::CallsTo(recording.Stop(), "send")), (std::vector<long>{500, 1}));
    EXPECT_EQ(ReadExactly(pair.server.Get(), 1), Bytes(data.end() - 1, data.end()));
  }
  {
    TcpPair pair;
    ScriptedInputStream input{1400, 1400, 200};
    fake::Inject("send", 1000);
    fake::Recording recording;
    pair.client.Write(&input);
    EXPECT_EQ(Counts(CallsTo(recording.Stop(), "send")), (std::vector<long>{1400, 400, 1400, 200}));
    const Bytes given = input.Given();
    pair.client.Close();
    EXPECT_EQ(ReadAll(pair.server.Get()), Bytes(given.begin() + 1000, given.end()));
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketStreamsCallsTest, InputAdapterReadIsOneReceive) {
  struct Row {
    const char* name;
    ssize_t request;
    long injected;  // the receive's result, and so the adapter's
    bool throws;
    size_t receives;  // 0: no receive is made, and nothing is injected
  };
  const Row rows[] = {
      {"bytes", 64, 17, false, 1},         {"large request", 70000, 70000, false, 1}, {"peer closed", 64, 0, false, 1},
      {"failed receive", 64, -1, true, 1}, {"empty request", 0, 0, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    TcpPair pair;
    SocketToInputStreamAdapter adapter(&pair.client);
    std::vector<unsigned char> buffer(70000);
    if (row.receives > 0) fake::Inject("recv", row.injected);

    fake::Recording recording;
    if (row.throws) {
      EXPECT_THROW(adapter.ReadStream(buffer.data(), row.request), SocketException);
    } else {
      const ssize_t got = adapter.ReadStream(buffer.data(), row.request);
      EXPECT_EQ(got, row.injected);
    }
    auto calls = recording.Calls();

    auto receives = CallsTo(calls, "recv");
    ASSERT_EQ(receives.size(), row.receives);
    if (row.receives > 0) {
      EXPECT_EQ(receives[0].count, row.request);
    }
    EXPECT_EQ(calls.size(), receives.size());
    EXPECT_EQ(recorder.Checks(), row.throws ? Strings{"0"} : Strings{});
  }
}

TEST_F(SocketStreamsCallsTest, AdaptersWithoutSocketCallNothing) {
  unsigned char buffer[16] = {};
  fake::Recording recording;
  EXPECT_THROW(SocketToInputStreamAdapter(nullptr).ReadStream(buffer, sizeof buffer), SocketException);
  EXPECT_THROW(SocketToOutputStreamAdapter(nullptr).WriteStream(buffer, sizeof buffer), SocketException);
  SocketToOutputStreamAdapter(nullptr).FlushStream();
  auto calls = recording.Calls();
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_EQ(recorder.Checks(), (Strings{"m_socket", "0", "m_socket", "0"}));
}

TEST_F(SocketStreamsCallsTest, AdaptersNeitherCloseNorShutDownTheSocket) {
  TcpPair pair;
  fake::Recording recording;
  {
    std::unique_ptr<IInputStream> reader = std::make_unique<SocketToInputStreamAdapter>(&pair.client);
    std::unique_ptr<IOutputStream> writer = std::make_unique<SocketToOutputStreamAdapter>(&pair.client);
    writer->WriteStream("x", 1);
    writer->FlushStream();
    unsigned char c = 0;
    SendAll(pair.server.Get(), "y", 1);
    EXPECT_EQ(reader->ReadStream(&c, 1), 1);
  }
  auto calls = recording.Calls();
  EXPECT_EQ(CallsTo(calls, "close").size(), 0u);
  EXPECT_EQ(CallsTo(calls, "shutdown").size(), 0u);
  EXPECT_TRUE(pair.client.IsOpen());
  EXPECT_EQ(recorder.Checks(), Strings{});
}

// The relay of one connection into another through Socket::Write(IInputStream*) and a
// SocketToInputStreamAdapter: every send carries at most 1400 bytes, exactly what the
// receive before it gave, and everything arrives.
TEST_F(SocketStreamsCallsTest, RelaySendsAtMost1400BytesAtATime) {
  const size_t total = 1u << 20;
  const Bytes data = RandomBytes(total, 77);

  std::optional<fake::Recording> recording;  // from the moment the connections exist
  RelayOutcome outcome = RelayThroughSockets(data, 32768, [&] { recording.emplace(); });
  auto calls = recording->Stop();

  EXPECT_FALSE(outcome.relayFailed);
  EXPECT_FALSE(outcome.senderFailed);
  EXPECT_TRUE(outcome.received == data) << "relayed bytes differ";
  EXPECT_LT(outcome.elapsed, std::chrono::seconds(30));

  auto receives = OnDescriptor(calls, "recv", outcome.sourceFd);
  auto sends = OnDescriptor(calls, "send", outcome.sinkFd);
  ASSERT_FALSE(sends.empty());
  ASSERT_EQ(receives.size(), sends.size() + 1) << "one receive per send, and the final 0";
  long sent = 0;
  for (size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(receives[i].count, 1400) << "receive " << i;
    EXPECT_LE(sends[i].count, 1400) << "send " << i;
    EXPECT_EQ(sends[i].count, receives[i].result) << "send " << i;
    sent += sends[i].count;
  }
  EXPECT_EQ(receives.back().result, 0);
  EXPECT_EQ(sent, static_cast<long>(total));
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketStreamsCallsTest, WriteFromAStreamSendsEachChunkAsItCame) {
  TcpPair pair;
  ScriptedInputStream stream{1400, 1400, 200};
  fake::Recording recording;
  pair.client.Write(&stream);
  auto sends = CallsTo(recording.Calls(), "send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].count, 1400);
  EXPECT_EQ(sends[1].count, 1400);
  EXPECT_EQ(sends[2].count, 200);
  ASSERT_EQ(stream.ReadCount(), 4u);
  for (const auto& read : stream.Reads()) EXPECT_EQ(read.numBytes, 1400);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 3000), stream.Given());
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketStreamsCallsTest, WriteFromAStreamLetsTheStreamsExceptionThrough) {
  TcpPair pair;
  ScriptedInputStream stream{10, Throwing<ssize_t>([] { throw std::runtime_error("stream failed"); }), 20};
  fake::Recording recording;
  EXPECT_THROW(pair.client.Write(&stream), std::runtime_error);
  EXPECT_EQ(CallsTo(recording.Calls(), "send").size(), 1u);
  EXPECT_EQ(stream.ReadCount(), 2u);
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
