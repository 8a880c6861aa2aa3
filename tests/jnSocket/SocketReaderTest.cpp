#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include <jnSocket/SocketReader>

#include "support/AllocationHook.h"
#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SignalStorm.h"

namespace orvo::test {
namespace {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

// Copies the bytes out, so the string stays usable after a later reader call has reused the memory
// that the SubString points into.
std::string Str(const SubString& s) { return std::string(s.m_p1, static_cast<size_t>(s.size())); }

// What a call that forgets to write its result would leave behind.
const char kPoison[] = "poison";
// The 6 leaves out the terminating NUL, so Str of a result that was never written compares equal
// to kPoison.
SubString Poisoned() { return SubString(kPoison, kPoison + 6); }

// A connection whose library end has a read timeout, so that a missing byte fails a test
// instead of hanging it.
struct ReaderPair : TcpPair {
  // The tests that provoke a timeout pass 200 to keep the wait short; the others keep 2000, which
  // a healthy run does not reach.
  explicit ReaderPair(int readTimeoutMilliseconds = 2000) { client.SetReadTimeout(readTimeoutMilliseconds); }
  void Send(const std::string& text) const { SendAll(server.Get(), text.data(), text.size()); }
  // The peer ends its side of the stream.
  void End() const { ::shutdown(server.Get(), SHUT_WR); }
};

// Reads everything left through `reader`'s Read until the end of the stream.
std::string ReadRest(SocketReader& reader) {
  std::string rest;
  octet_t buffer[1000];
  // The bound ends the loop if a reader never reports the end of the stream. A SocketException
  // from Read is not caught here and goes on to the calling test.
  for (int i = 0; i < 100000; ++i) {
    const ssize_t n = reader.Read(buffer, sizeof buffer);
    if (n == 0) break;
    rest.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return rest;
}

// ---------------------------------------------------------------------------------------
// Lines and blocks

struct BlockCase {
  const char* name;
  // The limit counts the delimiter too: with 16, a line of 15 bytes and its newline fits, and a
  // line of 16 bytes before a newline does not.
  ssize_t bufferSize;
  const char* delimiter;  // null: ReadLine
  Strings chunks;         // sent in turn, with a pause after each
  // ReadLine blocks are listed without their "\n" or "\r\n", ReadUntil blocks with the delimiter
  // still on them. Bytes left at the end of the stream form a last block without any delimiter.
  Strings blocks;         // what the reads give, in order
  bool tooLong;           // after the blocks, the next read fails with EMSGSIZE
  std::string rest;       // then Read takes these bytes, to the end of the stream
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

class SocketReaderTest : public CheckedTest {};

// Each row gets its own connection and reader, then reads blocks until the call returns false or
// throws, and compares the collected blocks with the row.
TEST_F(SocketReaderTest, LinesAndBlocksComeWholeAndInOrder) {
  // With a buffer of 16, fifteen x and "\n" come back as a line, sixteen x and "\n" fail, but
  // sixteen x at the end of the stream are returned, since no newline has to fit. A "\r" is
  // dropped just when "\n" follows it directly, so "\r\r\n" gives "\r".
  const BlockCase cases[] = {
      {"empty stream", 64, nullptr, {}, {}, false, ""},
      {"empty lines", 64, nullptr, {"\n\n", "\n"}, {"", "", ""}, false, ""},
      {"crlf", 64, nullptr, {"one\r\ntwo\r\n"}, {"one", "two"}, false, ""},
      {"crlf alone", 64, nullptr, {"\r\n"}, {""}, false, ""},
      {"cr alone", 64, nullptr, {"a\rb\n\r\r\n"}, {"a\rb", "\r"}, false, ""},
      {"cr at the end of the stream", 64, nullptr, {"x\r"}, {"x\r"}, false, ""},
      {"bytes after the last newline", 64, nullptr, {"abc\ndef"}, {"abc", "def"}, false, ""},
      {"crlf split across receives", 64, nullptr, {"abc\r", "\ndef\n"}, {"abc", "def"}, false, ""},
      {"line split across receives", 64, nullptr, {"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}, false, ""},
      {"line of the buffer size minus one",
       16,
       nullptr,
       {Repeat('x', 15) + "\nz\n"},
       {Repeat('x', 15), "z"},
       false,
       ""},
      {"line of the buffer size minus one after another",
       16,
       nullptr,
       {"ab\n" + Repeat('y', 15) + "\n"},
       {"ab", Repeat('y', 15)},
       false,
       ""},
      {"line of the buffer size",
       16,
       nullptr,
       {"ok\n" + Repeat('x', 16) + "\nz\n"},
       {"ok"},
       true,
       Repeat('x', 16) + "\nz\n"},
      {"long line arriving slowly",
       16,
       nullptr,
       {Repeat('x', 10), Repeat('x', 10), "\n"},
       {},
       true,
       Repeat('x', 20) + "\n"},
      {"last line of the buffer size", 16, nullptr, {Repeat('x', 16)}, {Repeat('x', 16)}, false, ""},
      {"last line longer than the buffer", 16, nullptr, {Repeat('x', 17)}, {}, true, Repeat('x', 17)},
      {"one-byte delimiter", 64, ";", {"a;b;;c"}, {"a;", "b;", ";", "c"}, false, ""},
      {"one-byte delimiter split", 64, ";", {"a", ";b", ";"}, {"a;", "b;"}, false, ""},
      {"http header block",
       64,
       "\r\n\r\n",
       {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody"},
       {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "body"},
       false,
       ""},
      {"four-byte delimiter split across receives",
       64,
       "\r\n\r\n",
       {"H: 1\r\n\r", "\nH: 2\r", "\n\r\n"},
       {"H: 1\r\n\r\n", "H: 2\r\n\r\n"},
       false,
       ""},
      // The buffer takes 8 bytes at a time, so the delimiter straddles two receives.
      {"four-byte delimiter across a full buffer", 8, "\r\n\r\n", {"abcdef\r\n\r\nxy"}, {}, true, "abcdef\r\n\r\nxy"},
      {"block across a buffer refill",
       8,
       "\r\n\r\n",
       {"abc\r\n\r\nxyz\r\n\r\n"},
       {"abc\r\n\r\n", "xyz\r\n\r\n"},
       false,
       ""},
      // The first receive ends after the first "\r" of the second block's delimiter.
      {"four-byte delimiter split by a buffer refill",
       8,
       "\r\n\r\n",
       {"a\r\n\r\nbc\r\n\r\n"},
       {"a\r\n\r\n", "bc\r\n\r\n"},
       false,
       ""},
      {"block of the buffer size", 8, "\r\n\r\n", {"abcd\r\n\r\n"}, {"abcd\r\n\r\n"}, false, ""},
      {"partial delimiter at the end", 64, "\r\n\r\n", {"abc\r\n\r"}, {"abc\r\n\r"}, false, ""},
      {"delimiter longer than the buffer", 2, "\r\n\r\n", {"\r\n\r\n"}, {}, true, "\r\n\r\n"},
  };
  for (const BlockCase& row : cases) {
    SCOPED_TRACE(row.name);
    ReaderPair pair;
    SocketReader reader(pair.client, row.bufferSize);
    // The sender captures the pair and the row by reference, so it must be joined before the loop
    // body ends; both branches below do that.
    std::thread sender([&] {
      for (const std::string& chunk : row.chunks) {
        pair.Send(chunk);
        // The pause lets the reader take one chunk before the next is sent. Without it "abc\r" and
        // "\ndef\n" could arrive in one receive, and the split would not be exercised.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Without the end of the stream the last read would run into the read timeout instead of
      // returning false.
      pair.End();
    });
    Strings blocks;
    bool failedTooLong = false;
    // The bound is far above the number of blocks in any row, so a reader that never reaches the
    // end fails the comparison instead of looping on.
    for (int i = 0; i < 100; ++i) {
      // Poisoned afresh in each round, so a call that returns true without writing its result
      // shows up as "poison" in the collected blocks.
      SubString block = Poisoned();
      bool more = false;
      try {
        more = row.delimiter == nullptr ? reader.ReadLine(block) : reader.ReadUntil(row.delimiter, block);
      } catch (const SocketException&) {
        failedTooLong = LastSocketError() == EMSGSIZE;
        // Checked apart from the flag, so that a timeout or another failure is shown with its own
        // error number.
        EXPECT_EQ(LastSocketError(), EMSGSIZE);
        EXPECT_EQ(Str(block), kPoison);  // untouched on a failure
        break;
      }
      if (!more) {
        // The end of the stream must write an empty result; an untouched block would still have a
        // size of 6.
        EXPECT_EQ(block.size(), 0);
        // The end stays the end.
        EXPECT_FALSE(row.delimiter == nullptr ? reader.ReadLine(block) : reader.ReadUntil(row.delimiter, block));
        break;
      }
      // The bytes are copied now because the next read may overwrite them.
      blocks.push_back(Str(block));
    }
    EXPECT_EQ(blocks, row.blocks);
    EXPECT_EQ(failedTooLong, row.tooLong);
    if (row.tooLong) {
      // Nothing received was dropped: the bytes of the long line are still there to read.
      sender.join();
      EXPECT_EQ(ReadRest(reader), row.rest);
    } else {
      sender.join();
    }
    EXPECT_EQ(reader.Buffered(), 0);
  }
  // The recorder is not cleared between rows, so this is the sum over the table: five rows have
  // tooLong set, and each adds one "0". A new row of that kind needs the count raised.
  EXPECT_EQ(recorder.Checks(), Strings(5, "0"));  // one report before each EMSGSIZE
}

// A refused line stays refused on every later call, its rest too, until Read has taken it
// through its delimiter; Read stops there, so that the next line comes whole.
TEST_F(SocketReaderTest, ARefusedBlockStaysRefusedUntilReadHasTakenIt) {
  struct Step {
    enum { kBlock, kRefused, kRead } kind;
    std::string expected;  // the block ("": the end of the stream) or the bytes read
    ssize_t count = 100;   // for kRead
  };
  struct Row {
    const char* name;
    ssize_t bufferSize;
    const char* delimiter;  // null: ReadLine
    std::string sent;       // at once, then the end of the stream
    std::vector<Step> steps;
  };
  constexpr auto kBlock = Step::kBlock;
  constexpr auto kRefused = Step::kRefused;
  constexpr auto kRead = Step::kRead;
  const std::string x15 = Repeat('x', 15), x16 = Repeat('x', 16), x17 = Repeat('x', 17);
  const Row rows[] = {
      {"a line one byte too long",
       16,
       nullptr,
       x16 + "\nok\n",
       {{kRefused, ""},
        {kRefused, ""},  // the fast path finds its "\n" and still refuses it
        {kRead, "x", 1},
        {kRefused, ""},  // its rest is no line
        {kRead, x15 + "\n"},
        {kBlock, "ok"},
        {kBlock, ""}}},
      {"a line whose end comes after the refusal",
       16,
       nullptr,
       Repeat('x', 20) + "\r\nok\n",
       {{kRefused, ""},
        {kRead, x17},
        {kRefused, ""},  // finds the end: "xxx\r\n"
        {kRead, "xxx\r\n"},
        {kBlock, "ok"},
        {kBlock, ""}}},
      {"a refused line at the end of the stream",
       8,
       nullptr,
       Repeat('x', 10),
       {{kRefused, ""}, {kRead, "xxxxxxxxx"}, {kRefused, ""}, {kRead, "x"}, {kBlock, ""}}},
      {"a block whose delimiter the refusal splits",
       8,
       "\r\n\r\n",
       "abcdefgh\r\n\r\nx\r\n\r\n",
       {{kRefused, ""},
        {kRefused, ""},
        {kRead, "abcdef"},  // what cannot begin the delimiter
        {kRefused, ""},
        {kRead, "gh\r\n\r\n"},
        {kBlock, "x\r\n\r\n"},
        {kBlock, ""}}},
      {"a block one byte too long",
       8,
       "\r\n",
       "abcdefg\r\nok\r\n",
       {{kRefused, ""}, {kRefused, ""}, {kRead, "abcdefg\r\n"}, {kBlock, "ok\r\n"}, {kBlock, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReaderPair pair;
    SocketReader reader(pair.client, row.bufferSize);
    pair.Send(row.sent);
    pair.End();
    int stepNumber = 0;
    for (const Step& step : row.steps) {
      SCOPED_TRACE(stepNumber++);
      if (step.kind == kRead) {
        octet_t buffer[100];
        const ssize_t n = reader.Read(buffer, step.count);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), step.expected);
        continue;
      }
      SubString block = Poisoned();
      try {
        const bool more = row.delimiter == nullptr ? reader.ReadLine(block) : reader.ReadUntil(row.delimiter, block);
        EXPECT_EQ(step.kind, kBlock) << "a refused block came as " << Str(block);
        EXPECT_EQ(more, !step.expected.empty());
        EXPECT_EQ(Str(block), step.expected);
      } catch (const SocketException&) {
        EXPECT_EQ(LastSocketError(), EMSGSIZE);
        EXPECT_EQ(step.kind, kRefused);
        EXPECT_EQ(Str(block), kPoison);
      }
    }
  }
}

TEST_F(SocketReaderTest, LineStaysValidUntilTheNextCall) {
  ReaderPair pair;
  SocketReader reader(pair.client, 8);
  // These eight bytes can fill the whole buffer, leaving "g" behind the first line. Room for "h\n"
  // can then come only from the space the first line held, which is why `first` must not be used
  // after the second read.
  pair.Send("abcdef\ng");
  SubString first;
  ASSERT_TRUE(reader.ReadLine(first));
  // Taken before the second ReadLine, the last moment at which `first` is sure to point at its
  // line.
  const std::string copy = Str(first);
  pair.Send("h\n");
  pair.End();
  EXPECT_EQ(copy, "abcdef");
  SubString second;
  ASSERT_TRUE(reader.ReadLine(second));
  EXPECT_EQ(Str(second), "gh");
}

// ---------------------------------------------------------------------------------------
// Read and ReadExactly

TEST_F(SocketReaderTest, ReadGivesBufferedBytesFirstAndReceivesOnlyWhenNoneAreLeft) {
  // Leaves "abc" in the reader and "def" in the socket, so that the count each read returns shows
  // where its bytes came from.
  ReaderPair pair;
  SocketReader reader(pair.client);
  pair.Send("x\nabc");
  SubString line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(reader.Buffered(), 3);
  pair.Send("def");
  // Gives "def" time to arrive. The read that returns 1 below then proves that no receive was
  // made, not merely that nothing was there to receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  octet_t buffer[100];
  // A count of 0 returns 0 although three bytes are buffered, so a caller must not take that 0 for
  // the end of the stream.
  EXPECT_EQ(reader.Read(buffer, 0), 0);
  EXPECT_EQ(reader.Read(buffer, 2), 2);  // a part of what is buffered
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ab");
  EXPECT_EQ(reader.ReadStream(buffer, sizeof buffer), 1);  // the rest of it, and no receive
  EXPECT_EQ(buffer[0], 'c');
  EXPECT_EQ(reader.Buffered(), 0);
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 3);  // one receive, straight into the buffer
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "def");
  EXPECT_EQ(reader.Buffered(), 0);
  pair.End();
  // Asked twice, because the end of the stream must be reported again on a repeated call.
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
}

TEST_F(SocketReaderTest, ReadExactlyAcrossManySmallReceives) {
  // Sizes below, at and above the buffer size: the short rest comes through the buffer, a
  // long one straight into the caller's.
  const ssize_t sizes[] = {1, 5, 511, 512, 513, 3000, 1, 20000};
  size_t total = 0;
  for (ssize_t size : sizes) total += static_cast<size_t>(size);
  // The sizes add up to 24543, so 24553 bytes are sent and the read of 64 after the loop finds
  // just 10.
  const Bytes data = RandomBytes(total + 10, 7);
  ReaderPair pair;
  // Turns off Nagle's algorithm, which would gather the small pieces into larger segments and
  // spare the reader the many short receives.
  int on = 1;
  ::setsockopt(pair.server.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SocketReader reader(pair.client, 512);
  std::thread sender([&] {
    // Pieces of 1 to 7 bytes, with a pause now and then so that the reader catches up.
    size_t sent = 0;
    // Seven rounds send 1 + 2 + ... + 7 = 28 bytes, so 24553 bytes take about 6100 rounds, far
    // below the bound.
    for (int i = 0; sent < data.size() && i < 100000; ++i) {
      const size_t piece = std::min<size_t>(1 + i % 7, data.size() - sent);
      SendAll(pair.server.Get(), data.data() + sent, piece);
      sent += piece;
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pair.End();
  });
  Bytes received;
  for (ssize_t size : sizes) {
    SCOPED_TRACE(size);
    // One byte more than requested serves as a guard: it must still be 0xee after the call, and it
    // is left out when the part is appended to `received`.
    Bytes part(static_cast<size_t>(size) + 1, 0xee);
    EXPECT_EQ(reader.ReadExactly(part.data(), size), size);
    EXPECT_EQ(part.back(), 0xee);  // nothing written past the count
    received.insert(received.end(), part.begin(), part.end() - 1);
  }
  // At the end of the stream, fewer.
  Bytes last(64, 0);
  EXPECT_EQ(reader.ReadExactly(last.data(), 64), 10);
  received.insert(received.end(), last.begin(), last.begin() + 10);
  // With the 10 bytes gone, the end of the stream is a plain 0, not an exception; a short count is
  // the caller's sign that the data ended early.
  EXPECT_EQ(reader.ReadExactly(last.data(), 64), 0);
  EXPECT_EQ(reader.ReadExactly(last.data(), 0), 0);
  sender.join();
  EXPECT_EQ(Checksum(received), Checksum(data));
  EXPECT_EQ(received.size(), data.size());
}

TEST_F(SocketReaderTest, AHeaderLineAndItsBodyAsAProtocolReadsThem) {
  ReaderPair pair;
  SocketReader reader(pair.client);
  const Bytes body = RandomBytes(100000, 3);
  // Sending from a second thread keeps the test from blocking itself: 100000 bytes may not fit
  // into the socket buffers before anyone reads.
  std::thread sender([&] {
    pair.Send("LENGTH 100000\r\n");
    SendAll(pair.server.Get(), body.data(), body.size());
    pair.Send("BYE\n");
    pair.End();
  });
  SubString line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(Str(line), "LENGTH 100000");
  Bytes got(body.size());
  // The receive that brought the header may have brought the start of the body as well, so
  // ReadExactly has to hand those bytes out first. Newlines among the random bytes must not
  // matter, as the count alone ends the body.
  EXPECT_EQ(reader.ReadExactly(got.data(), static_cast<ssize_t>(got.size())), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, body);
  // A body read that was one byte off would show here, as a damaged "BYE".
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(Str(line), "BYE");
  EXPECT_FALSE(reader.ReadLine(line));
  sender.join();
}

TEST_F(SocketReaderTest, ServesAsTheInputStreamOfAWrite) {
  ReaderPair in;
  TcpPair out;
  // The line takes 9 bytes, so up to 91 bytes of data can already be in the reader when the relay
  // starts; they must be written first.
  SocketReader reader(in.client, 100);
  const Bytes data = RandomBytes(50000, 9);
  std::thread sender([&] {
    in.Send("to relay\n");
    SendAll(in.server.Get(), data.data(), data.size());
    in.End();
  });
  Bytes received;
  // Started before the write so that `out` is drained meanwhile; otherwise the write could wait
  // for buffer space for good.
  std::thread receiver([&] { received = ReadAll(out.server.Get()); });
  SubString line;
  ASSERT_TRUE(reader.ReadLine(line));
  out.client.Write(&reader);
  // Ends the stream for ReadAll; without it, joining the receiver would not return.
  out.client.ShutDown(SHUT_WR);
  receiver.join();
  sender.join();
  EXPECT_EQ(received, data);
}

// ---------------------------------------------------------------------------------------
// Failures of the socket: the bytes stay, and a later call goes on

TEST_F(SocketReaderTest, AReadTimeoutInTheMiddleOfALineKeepsItsStart) {
  ReaderPair pair(200);
  SocketReader reader(pair.client);
  // Counted once the connection exists, so the comparison at the end shows just what the reader
  // and its failures open or close.
  const int descriptors = OpenDescriptorCount();
  pair.Send("first\nhel");
  SubString line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(Str(line), "first");
  line = Poisoned();
  EXPECT_THROW(reader.ReadLine(line), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_EQ(Str(line), kPoison);
  // The three bytes "hel" stay buffered. The next call searches them again from their start, with
  // whichever delimiter it is given.
  EXPECT_EQ(reader.Buffered(), 3);
  // Again, as a delimited block.
  EXPECT_THROW(reader.ReadUntil("lo", line), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_EQ(reader.Buffered(), 3);

  // Completes the line the two timeouts left open; a reader that had dropped or repeated "hel"
  // would not give "hello".
  pair.Send("lo\r\nnext\n");
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(Str(line), "hello");
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(Str(line), "next");
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(SocketReaderTest, AReadTimeoutInReadExactlyKeepsWhatArrived) {
  // Counts below and above the buffer size of 16; in each, 10 bytes arrive before the pause.
  for (ssize_t count : {14, 100}) {
    SCOPED_TRACE(count);
    ReaderPair pair(200);
    SocketReader reader(pair.client, 16);
    const Bytes data = RandomBytes(static_cast<size_t>(count), static_cast<unsigned>(count));
    SendAll(pair.server.Get(), data.data(), 4);
    octet_t first[2];
    ASSERT_EQ(reader.ReadExactly(first, 2), 2);  // and two more wait in the reader
    // Two bytes wait in the reader and eight more arrive, which makes the 10 expected after the
    // timeout. For a count of 100 the request for 98 exceeds the buffer of 16, yet what arrived
    // still fits into it, so the reader must keep it.
    SendAll(pair.server.Get(), data.data() + 4, 8);
    Bytes got(static_cast<size_t>(count) - 2);
    EXPECT_THROW(reader.ReadExactly(got.data(), count - 2), SocketException);
    EXPECT_EQ(LastSocketError(), EAGAIN);
    EXPECT_EQ(reader.Buffered(), 10);
    SendAll(pair.server.Get(), data.data() + 12, data.size() - 12);
    // Wipes what the failed call may have written, so the second call has to deliver all the bytes
    // itself, the 10 kept ones included.
    std::fill(got.begin(), got.end(), 0);
    EXPECT_EQ(reader.ReadExactly(got.data(), count - 2), count - 2);
    got.insert(got.begin(), first, first + 2);
    EXPECT_EQ(got, data);
  }
}

// A stream of 1 ms signals at the reading thread, with and without SA_RESTART, while the peer
// sends with pauses, so that the reader waits and is interrupted: every call gets every byte.
TEST_F(SocketReaderTest, SignalsAreRetriedAndLoseNoByte) {
  constexpr int kLines = 300;
  const Bytes body = RandomBytes(4u << 20, 5);
  for (int flags : {SA_RESTART, 0}) {
    SCOPED_TRACE(flags == SA_RESTART ? "SA_RESTART" : "no SA_RESTART");
    ReaderPair pair;
    SetReceiveAndSendTimeouts(pair.server.Get());  // a reader that stops reading fails the sender
    SocketReader reader(pair.client, 64 * 1024);
    std::atomic<bool> senderFailed{false};
    std::thread sender([&] {
      try {
        for (int i = 0; i < kLines; ++i) {
          pair.Send("line " + std::to_string(i) + "\n");
          if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pair.Send("HEAD\r\n\r\n");
        SendAll(pair.server.Get(), body.data(), body.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.Send("tail");
        pair.End();
      } catch (...) {
        senderFailed = true;
      }
    });
    Strings lines;
    std::string head;
    Bytes got(body.size());
    ssize_t bodyBytes = 0, tailBytes = 0;
    octet_t tail[16];
    bool end = true;
    int error = 0;
    {
      SignalStorm storm(::pthread_self(), flags, std::chrono::microseconds(1000), std::chrono::seconds(10));
      try {
        SubString line;
        for (int i = 0; i < kLines && reader.ReadLine(line); ++i) lines.push_back(Str(line));
        SubString block;
        reader.ReadUntil("\r\n\r\n", block);
        head = Str(block);
        bodyBytes = reader.ReadExactly(got.data(), static_cast<ssize_t>(got.size()));
        tailBytes = reader.Read(tail, sizeof tail);  // nothing buffered: it waits in its receive
        end = reader.ReadLine(line);
      } catch (const SocketException&) {
        error = LastSocketError();
      }
    }
    sender.join();
    EXPECT_EQ(error, 0) << SocketErrorText(error).c_str();
    EXPECT_FALSE(senderFailed);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i));
    EXPECT_EQ(head, "HEAD\r\n\r\n");
    EXPECT_EQ(bodyBytes, static_cast<ssize_t>(body.size()));
    EXPECT_TRUE(got == body);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), static_cast<size_t>(tailBytes)), "tail");
    EXPECT_FALSE(end);
  }
}

// Signals do not stretch the read timeout: a peer that falls silent fails each call with
// EAGAIN after about the timeout, with what had arrived kept in the reader.
TEST_F(SocketReaderTest, AReadTimeoutStillEndsACallUnderAStreamOfSignals) {
  struct Row {
    const char* name;
    const char* sent;  // before the peer falls silent
    void (*call)(SocketReader&);
  };
  const Row rows[] = {
      {"ReadLine", "half a li",
       [](SocketReader& r) {
         SubString s;
         r.ReadLine(s);
       }},
      {"ReadUntil", "HEAD\r\n",
       [](SocketReader& r) {
         SubString s;
         r.ReadUntil("\r\n\r\n", s);
       }},
      {"ReadExactly through the buffer", "abc",
       [](SocketReader& r) {
         octet_t b[8];
         r.ReadExactly(b, sizeof b);
       }},
      {"ReadExactly straight into the caller's buffer", "abc",
       [](SocketReader& r) {
         octet_t b[100];
         r.ReadExactly(b, sizeof b);
       }},
      {"Read", "",
       [](SocketReader& r) {
         octet_t b[8];
         r.Read(b, sizeof b);
       }},
  };
  for (const Row& row : rows) {
    for (int flags : {SA_RESTART, 0}) {
      SCOPED_TRACE(std::string(row.name) + (flags == SA_RESTART ? ", SA_RESTART" : ", no SA_RESTART"));
      ReaderPair pair(300);
      SocketReader reader(pair.client, 16);
      pair.Send(row.sent);
      int error = 0;
      const auto start = std::chrono::steady_clock::now();
      {
        // Ten seconds at most, so that a call that never times out under them still ends.
        SignalStorm storm(::pthread_self(), flags, std::chrono::microseconds(1000), std::chrono::seconds(10));
        try {
          row.call(reader);
        } catch (const SocketException&) {
          error = LastSocketError();
        }
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(error, EAGAIN) << SocketErrorText(error).c_str();
      EXPECT_GE(elapsed, 300);
      EXPECT_LT(elapsed, 2000);
      EXPECT_EQ(reader.Buffered(), static_cast<ssize_t>(std::strlen(row.sent)));
    }
  }
}

// A full buffer and the byte past it (an over-long line's bytes) go back into the reader when
// a long ReadExactly fails: no byte is lost, so the reader stays whole.
TEST_F(SocketReaderTest, AFailureThatLosesNoByteLeavesTheReaderWhole) {
  ReaderPair pair(200);
  SocketReader reader(pair.client, 16);
  const Bytes data = RandomBytes(40, 4);
  Bytes first(data.begin(), data.begin() + 17);
  std::replace(first.begin(), first.end(), static_cast<unsigned char>('\n'), static_cast<unsigned char>('.'));
  SendAll(pair.server.Get(), first.data(), first.size());
  SubString line;
  EXPECT_THROW(reader.ReadLine(line), SocketException);
  EXPECT_EQ(LastSocketError(), EMSGSIZE);
  ASSERT_EQ(reader.Buffered(), 17);
  Bytes got(data.size());
  EXPECT_THROW(reader.ReadExactly(got.data(), static_cast<ssize_t>(got.size())), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_EQ(reader.Buffered(), 17);
  SendAll(pair.server.Get(), data.data() + 17, data.size() - 17);
  std::fill(got.begin(), got.end(), 0);
  EXPECT_EQ(reader.ReadExactly(got.data(), static_cast<ssize_t>(got.size())), static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + 17) == first);
  EXPECT_TRUE(Bytes(got.begin() + 17, got.end()) == Bytes(data.begin() + 17, data.end()));
}

TEST_F(SocketReaderTest, AFailureAfterMoreThanTheBufferOfALongReadExactlyIsFinal) {
  ReaderPair pair(200);
  SocketReader reader(pair.client, 16);
  // Forty bytes are more than the reader's 16 and fewer than the 100 asked for, so the call times
  // out with more received than the reader could take back.
  const Bytes data = RandomBytes(40, 1);
  SendAll(pair.server.Get(), data.data(), data.size());
  octet_t buffer[100];
  EXPECT_THROW(reader.ReadExactly(buffer, sizeof buffer), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_EQ(Bytes(buffer, buffer + 40), data);  // what arrived is in the caller's buffer
  // The reader cannot hold the 40 bytes, so it will not go on as if the stream were whole.
  EXPECT_EQ(reader.Buffered(), 0);
  // New bytes are waiting, so a reader that forgot the failure would return "more" as a line and
  // hide the gap of 40 bytes. Instead each of the four calls below fails with EIO.
  pair.Send("more\n");
  SubString line;
  EXPECT_THROW(reader.ReadLine(line), SocketException);
  EXPECT_EQ(LastSocketError(), EIO);
  EXPECT_THROW(reader.ReadUntil("\n", line), SocketException);
  EXPECT_EQ(LastSocketError(), EIO);
  EXPECT_THROW(reader.Read(buffer, 1), SocketException);
  EXPECT_EQ(LastSocketError(), EIO);
  EXPECT_THROW(reader.ReadExactly(buffer, 1), SocketException);
  EXPECT_EQ(LastSocketError(), EIO);
}

TEST_F(SocketReaderTest, AResetEndsInItsReasonWithTheBufferedBytesKept) {
  ReaderPair pair(200);
  SocketReader reader(pair.client);
  const int descriptors = OpenDescriptorCount();
  pair.Send("partial");
  SubString line;
  EXPECT_THROW(reader.ReadLine(line), SocketException);  // the timeout: the bytes are in the reader
  EXPECT_EQ(reader.Buffered(), 7);
  // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
  // end of stream.
  linger reset{1, 0};
  ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  pair.server.Reset();
  // Gives the reset time to arrive, so that the next receive meets ECONNRESET rather than an idle
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THROW(reader.ReadLine(line), SocketException);
  EXPECT_EQ(LastSocketError(), ECONNRESET);
  EXPECT_EQ(reader.Buffered(), 7);
  octet_t buffer[16];
  // Buffered bytes are handed out even though the connection is gone, since this read needs no
  // receive.
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "partial");
  EXPECT_EQ(OpenDescriptorCount(), descriptors - 1);  // only the peer's descriptor closed
}

// ---------------------------------------------------------------------------------------
// Checks

TEST_F(SocketReaderTest, ChecksReportTheirTextsThenFailWithEinvalAndTakeNothing) {
  // Counted before the pair is made, hence the two descriptors more at the end of the test.
  const int descriptors = OpenDescriptorCount();
  ReaderPair pair;
  Socket& socket = pair.client;
  for (ssize_t size : {ssize_t{0}, ssize_t{-1}}) {
    recorder.Clear();
    EXPECT_THROW({ SocketReader refused(socket, size); }, SocketException);
    EXPECT_EQ(LastSocketError(), EINVAL);
    // A failed check reports twice: first the text of its condition, then the "0" that goes with
    // the exception.
    EXPECT_EQ(recorder.Checks(), (Strings{"bufferSize > 0", "0"}));
  }

  SocketReader reader(socket);
  pair.Send("abc\ndef");
  SubString line;
  ASSERT_TRUE(reader.ReadLine(line));
  ASSERT_EQ(reader.Buffered(), 3);
  octet_t buffer[8];
  struct CheckCase {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing; the reader and a valid
    // buffer are passed in as arguments.
    void (*call)(SocketReader&, octet_t*);
    const char* text;
  };
  // The texts are the conditions as the preprocessor spells them, with NULL expanded to __null, so
  // they depend on the compiler's definition of NULL. ReadStream is given a count of 0 to show
  // that a null buffer is refused even when nothing is asked for.
  const CheckCase checks[] = {
      {"ReadUntil null",
       [](SocketReader& r, octet_t*) {
         SubString s;
         r.ReadUntil(nullptr, s);
       },
       "delimiter != __null"},
      {"ReadUntil empty",
       [](SocketReader& r, octet_t*) {
         SubString s;
         r.ReadUntil("", s);
       },
       "*delimiter != '\\0'"},
      {"ReadExactly null", [](SocketReader& r, octet_t*) { r.ReadExactly(nullptr, 1); }, "buffer != __null"},
      {"ReadExactly negative", [](SocketReader& r, octet_t* b) { r.ReadExactly(b, -1); }, "numBytes >= 0"},
      {"Read null", [](SocketReader& r, octet_t*) { r.Read(nullptr, 1); }, "buffer != __null"},
      {"Read negative", [](SocketReader& r, octet_t* b) { r.Read(b, -1); }, "numBytes >= 0"},
      {"ReadStream null", [](SocketReader& r, octet_t*) { r.ReadStream(nullptr, 0); }, "buffer != __null"},
  };
  for (const CheckCase& row : checks) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    EXPECT_THROW(row.call(reader, buffer), SocketException);
    EXPECT_EQ(LastSocketError(), EINVAL);
    EXPECT_EQ(recorder.Checks(), (Strings{row.text, "0"}));
    // The three bytes "def" are still there after each refused call, and the line read after the
    // loop returns them whole.
    EXPECT_EQ(reader.Buffered(), 3);
  }
  pair.End();
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(Str(line), "def");
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 2);  // the pair's two ends
}

TEST_F(SocketReaderTest, AClosedSocketFailsItsOpenCheckOnlyWhenTheReaderMustReceive) {
  Socket closed(-1);
  // Construction does not look at the descriptor, so -1 passes here. The first ReadLine finds the
  // buffer empty, has to receive, and fails with EBADF, not with the EINVAL of the argument
  // checks.
  SocketReader reader(closed);
  SubString line;
  EXPECT_THROW(reader.ReadLine(line), SocketException);
  EXPECT_EQ(LastSocketError(), EBADF);
  EXPECT_EQ(recorder.Checks(), (Strings{kOpenCheck, "0"}));
}

// ---------------------------------------------------------------------------------------
// Allocation

TEST_F(SocketReaderTest, NothingAllocatesAfterConstruction) {
  // If counting did not work, the count of 0 expected below would hold for any reader.
  ASSERT_TRUE(AllocationCountingWorks());
  ReaderPair pair;
  std::string text;
  // The 200 lines come to 1890 bytes and the whole text to 4902, so a buffer of 256 has to be
  // refilled many times while allocations are counted.
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "HEAD\r\n\r\n";
  text += Repeat('b', 3000);
  text += "tail";
  pair.Send(text);  // the socket buffers hold it all
  pair.End();
  // A plain pointer lets the reader be created inside one counted stretch, used in the next, and
  // deleted after the checks.
  SocketReader* reader = nullptr;
  EXPECT_EQ(AllocationsDuring([&] { reader = new SocketReader(pair.client, 256); }), 2);  // the object, its buffer
  int lines = 0;
  SubString block;
  octet_t body[3000];
  octet_t tail[16];
  ssize_t bodyBytes = 0, tailBytes = 0;
  // Starts as true, so the final check fails unless the last ReadLine has really returned false.
  bool end = true;
  // The results go into variables declared outside and are checked afterwards, which keeps
  // allocations made by the test macros out of the count.
  EXPECT_EQ(AllocationsDuring([&] {
              while (lines < 200 && reader->ReadLine(block)) ++lines;
              reader->ReadUntil("\r\n\r\n", block);
              bodyBytes = reader->ReadExactly(body, sizeof body);
              tailBytes = reader->Read(tail, sizeof tail);
              end = reader->ReadLine(block);
            }),
            0);
  EXPECT_EQ(lines, 200);
  EXPECT_EQ(bodyBytes, 3000);
  EXPECT_EQ(tailBytes, 4);
  EXPECT_FALSE(end);
  delete reader;
}

}  // namespace
}  // namespace orvo::test
