// The data paths allocate nothing: this program counts every heap allocation made while a
// library call runs (support/AllocationHook.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/DuplexStream>
#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>
#include <jnUtils/StringStream>
#include <jnUtils/SubString>
#include <jnUtils/Tracer>

#include "support/AllocationHook.h"
#include "support/Loopback.h"
#include "support/ScriptedStreams.h"

namespace orvo::test {
namespace {

// Trace lines go nowhere, so that only the tracing itself is counted.
void DiscardTrace(const char*, ssize_t) {}

// Swaps the process-wide trace sink for the length of a test and puts the earlier one back
// afterwards, so that tests outside this fixture keep theirs.
class AllocationTest : public ::testing::Test {
 protected:
  void SetUp() override { m_previousSink = SetTraceSink(&DiscardTrace); }
  void TearDown() override { SetTraceSink(m_previousSink); }

 private:
  TraceSink m_previousSink = nullptr;
};

TEST_F(AllocationTest, CountsAnAllocation) {
  // Proves the counter works in this build before any zero below is believed.
  ASSERT_TRUE(AllocationCountingWorks());
  // Held in volatile pointers so that the compiler cannot drop the pairs.
  EXPECT_EQ(AllocationsDuring([] {
              int* volatile p = new int(1);
              delete p;
            }),
            1);
  // malloc is checked apart from new: a count of one in both cases shows that the hook sees both,
  // and that a new which calls malloc underneath is not counted twice.
  EXPECT_EQ(AllocationsDuring([] {
              void* volatile p = std::malloc(16);
              std::free(p);
            }),
            1);
}

TEST_F(AllocationTest, SocketReadAndWriteAllocateNothing) {
  TcpPair pair;
  octet_t data[512];
  std::memset(data, 7, sizeof data);
  pair.client.Write(data, 64);  // once before counting, so that first-call set-up is not counted
  // Takes the warm-up bytes off the connection, so that the later read of 8 * 64 bytes sees just
  // what the counted writes sent.
  ReadExactly(pair.server.Get(), 64);

  EXPECT_EQ(AllocationsDuring([&] {
              for (int i = 0; i < 8; ++i) pair.client.Write(data, 64);
            }),
            0);
  // Reading back happens outside the counted lambda, because the container that ReadExactly
  // returns needs heap memory of its own.
  EXPECT_EQ(ReadExactly(pair.server.Get(), 8 * 64).size(), 8u * 64);

  SendAll(pair.server.Get(), data, 256);
  ssize_t received = 0;
  EXPECT_EQ(AllocationsDuring([&] {
              // A TCP read may return fewer bytes than asked for, so the loop asks for the
              // remainder until 256 have arrived. The limit of eight rounds keeps a broken read
              // from looping forever.
              for (int i = 0; i < 8 && received < 256; ++i) received += pair.client.Read(data, 256 - received);
            }),
            0);
  EXPECT_EQ(received, 256);
}

TEST_F(AllocationTest, EndpointsReadFromWriteAllAndWaitsAllocateNothing) {
  TcpPair pair;
  octet_t data[256];
  std::memset(data, 3, sizeof data);
  IPAddress from(0u);
  SOCKET_PORT fromPort = 0;
  pair.client.WriteAll(data, 16);
  ReadExactly(pair.server.Get(), 16);
  EXPECT_EQ(AllocationsDuring([&] {
              for (int i = 0; i < 8; ++i) pair.client.WriteAll(data, sizeof data);
              pair.client.WaitWritable(1000);
              // The server has sent nothing yet, so this covers the wait that finds no data, while
              // the wait before ReadFrom further down covers the one that does.
              pair.client.WaitReadable(0);
              pair.client.GetLocalAddress();
              pair.client.GetLocalPort();
              pair.client.GetPeerAddress();
              pair.client.GetPeerPort();
            }),
            0);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 8 * sizeof data).size(), 8 * sizeof data);

  SendAll(pair.server.Get(), data, 128);
  ssize_t received = 0;
  EXPECT_EQ(AllocationsDuring([&] {
              for (int i = 0; i < 8 && received < 128; ++i) {
                pair.client.WaitReadable(2000);
                received += pair.client.ReadFrom(data, 128 - received, from, fromPort);
              }
            }),
            0);
  EXPECT_EQ(received, 128);
}

// Out of memory, the allocation of the thrown exception must not turn the reason into ENOMEM.
TEST_F(AllocationTest, AnExhaustedHeapKeepsTheReasonOfAFailure) {
  if (!kCanExhaustHeap) GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail here";
  // The port and the socket are prepared before the heap is exhausted, so that Connect is the
  // library call that has to cope without memory.
  const int closedPort = ClosedPort();
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  int caught = 0;
  {
    // The inner scope gives the heap back before the expectations run, since reporting a mismatch
    // needs memory.
    ExhaustedHeap exhausted;
    try {
      s.Connect(Loopback(), closedPort);
    } catch (const SocketException&) {
      // errno is copied first thing in the handler, before another call can overwrite it. ENOMEM
      // here would mean that allocating the exception had replaced the reason for the refused
      // connection.
      caught = errno;
    }
  }
  EXPECT_EQ(caught, ECONNREFUSED);
  EXPECT_EQ(LastSocketError(), ECONNREFUSED);
}

TEST_F(AllocationTest, WriteToAllocatesNothing) {
  RawUdpReceiver receiver;
  Socket sender(-1);
  sender.Create(AF_INET, SOCK_DGRAM, 0);
  octet_t datagram[1400] = {1};
  // The first datagram is the warm-up. None of the datagrams is read back, as the test measures
  // the sending side alone.
  sender.WriteTo(datagram, sizeof datagram, Loopback(), receiver.port);
  EXPECT_EQ(AllocationsDuring([&] {
              for (int i = 0; i < 4; ++i) sender.WriteTo(datagram, sizeof datagram, Loopback(), receiver.port);
            }),
            0);
}

TEST_F(AllocationTest, WritingAStreamAllocatesNothing) {
  TcpPair pair;
  ScriptedInputStream warmUp{Supply(10)};
  pair.client.Write(&warmUp);
  ReadExactly(pair.server.Get(), 10);

  // The stream's own methods run inside the counted call, so its record keeping must not allocate
  // either; the warm-up stream above is not counted and can do without this mode.
  ScriptedInputStream input({Supply(5000)}, Record::kCountsOnly);
  EXPECT_EQ(AllocationsDuring([&] { pair.client.Write(&input); }), 0);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 5000).size(), 5000u);
}

TEST_F(AllocationTest, SocketAdaptersAndRelayAllocateNothing) {
  TcpPair source, destination;
  // The adapters are given pointers to the sockets, so both pairs are declared before them and
  // outlive them.
  SocketToInputStreamAdapter input(&source.client);
  SocketToOutputStreamAdapter output(&destination.client);
  octet_t data[300];
  std::memset(data, 3, sizeof data);
  output.WriteStream(data, 10);
  ReadExactly(destination.server.Get(), 10);
  SendAll(source.server.Get(), data, 10);
  input.ReadStream(data, 10);

  EXPECT_EQ(AllocationsDuring([&] {
              output.WriteStream(data, sizeof data);
              output.FlushStream();
            }),
            0);
  EXPECT_EQ(ReadExactly(destination.server.Get(), sizeof data).size(), sizeof data);

  SendAll(source.server.Get(), data, 100);
  ssize_t got = 0;
  EXPECT_EQ(AllocationsDuring([&] {
              for (int i = 0; i < 8 && got < 100; ++i) got += input.ReadStream(data, 100 - got);
            }),
            0);
  EXPECT_EQ(got, 100);

  // A relay from one socket into the other, until the source's peer closes.
  std::vector<unsigned char> payload = RandomBytes(4000);
  // One thread plays both ends, so the 4000 bytes and the end of the stream are queued before the
  // relay starts. Without the shutdown the relay would wait for more input and not return.
  SendAll(source.server.Get(), payload.data(), payload.size());
  ::shutdown(source.server.Get(), SHUT_WR);
  EXPECT_EQ(AllocationsDuring([&] { destination.client.Write(&input); }), 0);
  EXPECT_EQ(ReadExactly(destination.server.Get(), payload.size()), payload);
}

TEST_F(AllocationTest, RelaySocketAllocatesNothing) {
  TcpPair warmUpSource, warmUpDestination, source, destination;
  const std::vector<unsigned char> payload = RandomBytes(100000);
  // Both sources are filled and shut down in advance, so that each relay finds its data and then
  // the end of the stream. Nobody reads the destinations while a relay runs, so their socket
  // buffers have to hold the 100000 bytes.
  for (TcpPair* pair : {&warmUpSource, &source}) {
    SendAll(pair->server.Get(), payload.data(), payload.size());
    ::shutdown(pair->server.Get(), SHUT_WR);
  }
  // Once before counting, so that first-call set-up is not counted.
  RelaySocket(warmUpSource.client, warmUpDestination.client);
  // Starts at a value that no successful relay returns, so a result that was not assigned cannot
  // pass the check below.
  ssize_t moved = -1;
  EXPECT_EQ(AllocationsDuring([&] { moved = RelaySocket(source.client, destination.client); }), 0);
  EXPECT_EQ(moved, static_cast<ssize_t>(payload.size()));
  EXPECT_EQ(ReadExactly(destination.server.Get(), payload.size()), payload);
}

TEST_F(AllocationTest, GatheredWritesAndSendFileAllocateNothing) {
  TcpPair pair;
  // Small enough for the socket buffers to hold all of it: no reader runs while counting.
  const std::vector<unsigned char> payload = RandomBytes(100000);
  std::vector<ConstBuffer> buffers;
  // Cuts the payload into 100000 / 250 = 400 pieces. The payload size must stay a multiple of 250,
  // or the last piece would reach past the end of the vector.
  for (size_t at = 0; at < payload.size(); at += 250) buffers.push_back(ConstBuffer{payload.data() + at, 250});
  const int count = static_cast<int>(buffers.size());
  Fd file = MemoryFile(payload);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd pipeRead(ends[0]);
  Fd pipeWrite(ends[1]);
  // The whole amount must fit into the pipe, because nothing reads from it yet and a larger write
  // would block; a Linux pipe normally holds 65536 bytes.
  ASSERT_EQ(::write(pipeWrite.Get(), payload.data(), 60000), 60000);
  // Closing the write end lets the SendFile call on the pipe, which is given -1 as its length,
  // reach the end of the data instead of waiting for more.
  pipeWrite.Reset();
  // Once before counting, so that first-call set-up is not counted.
  pair.client.WriteAll({{payload.data(), 10}, {payload.data(), 10}});
  pair.client.SendFile(file.Get(), 0, 10);
  // Drains the warm-up: two gathered buffers of 10 bytes and 10 bytes from the file make 30.
  ReadExactly(pair.server.Get(), 30);

  ssize_t sent = 0;
  EXPECT_EQ(AllocationsDuring([&] {
              pair.client.WriteAll(buffers.data(), count);
              sent += pair.client.SendFile(file.Get(), 0, -1);
              sent += pair.client.SendFile(pipeRead.Get(), 0, -1);  // the copying path
            }),
            0);
  EXPECT_EQ(sent, static_cast<ssize_t>(payload.size()) + 60000);
  // The gathered write and the file bring 100000 bytes each and the pipe 60000, so 260000 bytes
  // are waiting here.
  EXPECT_EQ(ReadExactly(pair.server.Get(), 2 * payload.size() + 60000).size(), 2 * payload.size() + 60000);
}

TEST_F(AllocationTest, DuplexAdaptersAndPumpAllocateNothing) {
  ScriptedDuplexStream stream(Record::kCountsOnly);
  // The script is shared by two steps: ReadStream takes the first 100 bytes, and the pump below
  // moves the remaining 19900 into the sink.
  stream.readScript = {Supply(20000)};
  DuplexStreamToOutputStreamAdapter output(&stream);
  DuplexStreamToInputStreamAdapter input(&stream);
  octet_t data[100] = {};

  EXPECT_EQ(AllocationsDuring([&] {
              output.WriteStream(data, sizeof data);
              output.FlushStream();
              input.ReadStream(data, sizeof data);
            }),
            0);

  // A second stream receives the pumped data, so its count is not mixed with the 100 bytes already
  // written to the first one.
  ScriptedDuplexStream sink(Record::kCountsOnly);
  bool pumped = false;
  EXPECT_EQ(AllocationsDuring([&] { pumped = WriteStreamToDuplexStream(&sink, &input); }), 0);
  EXPECT_TRUE(pumped);
  EXPECT_EQ(sink.WrittenCount(), 20000u - 100);
}

TEST_F(AllocationTest, ParsersAllocateNothingOnShortTexts) {
  // Mixes valid addresses with texts that have too few or too many parts, a part above 255, signs,
  // an empty part, letters or nothing at all. The parse results are not checked: rejecting a text
  // must be as free of allocations as accepting it.
  const char* texts[] = {"192.168.0.1", "10.0.0.1:80", "1.2.3",   "1.2.3.4.5", "1.2.3.256",        "-1.2.3.4",
                         "1..2.3",      "+1.02.003.4", "a.b.c.d", "",          "4294967296.1.2.3", "255.255.255.255"};
  std::vector<xstring> strings;
  // The strings are built before counting, so that their own storage does not show up in the
  // result.
  for (const char* t : texts) strings.emplace_back(t);
  for (size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const char* text = texts[i];
    const xstring& str = strings[i];
    EXPECT_EQ(AllocationsDuring([&] {
                uint32 value = 0;
                StringToIPAddress(str, value);
                SubString s(text, text + std::strlen(text));
                IPAddress address(0u);
                ScanIpAddress(s, address);
                // The second scan gets a fresh SubString, so that it starts from the whole text
                // whatever the first scan did to its own.
                SubString n(text, text + std::strlen(text));
                int number = 0;
                ScanNumber(n, number);
              }),
              0);
  }
}

TEST_F(AllocationTest, WritingAnAddressIntoAPresizedStringStreamAllocatesNothing) {
  StringStream text(64);
  EXPECT_EQ(AllocationsDuring([&] { text << IPAddress(255, 255, 255, 255) << ' ' << IPAddress(10, 1, 2, 3); }), 0);
  // The text has 15 + 1 + 8 = 24 characters. str() is called after counting because it moves the
  // inline text to m_text and reserves the full capacity there.
  EXPECT_EQ(std::string(text.str().data(), static_cast<size_t>(text.str().size())), "255.255.255.255 10.1.2.3");
}

TEST_F(AllocationTest, TcpSettingsThatTraceNothingAllocateNothing) {
  Fd tcp = RawSocket(SOCK_STREAM);
  SOCKET h = tcp.Get();
  TcpSettings defaults;
  TcpSettings nagleOn;
  // With this flag set, ApplyNagle returns true before touching the socket, so that early exit is
  // counted as well.
  nagleOn.enableNagle = true;
  EXPECT_EQ(AllocationsDuring([&] {
              // The expectations sit inside the counted lambda, which works because a passing
              // EXPECT_TRUE allocates nothing. A failing one builds a message and can therefore
              // upset the count too.
              EXPECT_TRUE(defaults.Apply(h));
              EXPECT_TRUE(defaults.ApplySendReceiveBufferSizes(h));
              EXPECT_TRUE(defaults.ApplyKeepAlive(h));
              EXPECT_TRUE(defaults.ApplyNagle(h));
              defaults.SetSendReceiveBuffers(h);
              EXPECT_TRUE(nagleOn.Apply(h));
              int size = 0;
              EXPECT_TRUE(DisableNagle(h));
              EXPECT_TRUE(EnableKeepAlive(h));
              // Called directly, the setters do not compare the size with what the system made of
              // it; ApplyBufferSize does that, so no trace line arises here.
              EXPECT_TRUE(SetSendBufSize(h, 65536));
              EXPECT_TRUE(SetRecvBufSize(h, 65536));
              EXPECT_TRUE(GetSendBufSize(h, size));
              EXPECT_TRUE(GetRecvBufSize(h, size));
            }),
            0);
}

TEST_F(AllocationTest, AcceptAllocatesExactlyTheNewSocket) {
  RawListener raw;
  int port = raw.port;
  // Release hands the descriptor over, so that the new Socket alone closes it.
  Socket listener(raw.socket.Release());
  // Both clients connect before the first Accept, so that neither Accept has to wait for one. The
  // first accepted socket is the warm-up and is deleted at once, as the caller owns the result.
  Fd first = RawConnect(port);
  Fd second = RawConnect(port);
  delete listener.Accept();

  Socket* accepted = nullptr;
  EXPECT_EQ(AllocationsDuring([&] { accepted = listener.Accept(); }), 1);
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->IsOpen());
  delete accepted;
}

TEST_F(AllocationTest, ShortTraceLineAllocatesNothing) {
  // The name is sized to fill the inline room exactly: 18 characters before it and the newline
  // after it add up to the 19 subtracted here. One more character would force a move to the heap.
  std::string name(TracerX::kInlineCapacity - 19, 'n');
  EXPECT_EQ(AllocationsDuring([&] {
              TracerX().put("Local host name = ", 18).put(name.data(), static_cast<ssize_t>(name.size())).put('\n');
              TracerX().put("??? Send buffer set to ", 23).put(1048578).put('\n');
            }),
            0);
  // The size that the system reports back differs from the one asked for, and is traced.
  Fd tcp = RawSocket(SOCK_STREAM);
  TcpSettings sized;
  // Linux doubles the requested size, so 65536 reads back as 131072 where the system limit allows
  // it. ApplyBufferSize traces the difference and still returns true.
  sized.sendBufSize = 65536;
  EXPECT_EQ(AllocationsDuring([&] { EXPECT_TRUE(sized.ApplySendReceiveBufferSizes(tcp.Get())); }), 0);
  // A line longer than the inline room moves to the heap once, with room for the full capacity.
  std::string longLine(TracerX::kInlineCapacity + 1, 'x');
  EXPECT_EQ(AllocationsDuring([&] { TracerX().put(longLine.data(), static_cast<ssize_t>(longLine.size())); }), 1);
}

}  // namespace
}  // namespace orvo::test
