// DatagramBatch, Socket::WriteBatch, ReadBatch and SetReceiveCoalescing on real loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/DatagramBatch>
#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Datagrams.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

// Sends real UDP datagrams over loopback to pin down what a batch may hold, how sockets write and
// read it, and how coalesced receives are split again. Tests fill a batch through Add or
// ReadBatch, hand it to a Socket and compare the outcome with a list built while the datagrams are
// made. The batch carries state between calls: Count covers the datagrams it now offers, Pending
// those a coalesced receive brought beyond its room. Held datagrams must be read by their own
// socket, or dropped with Clear, before another socket may read into the batch. Failed checks
// reach the fixture's recorder as text, in the order they fail.
class DatagramBatchTest : public CheckedTest {};

// Takes the bytes out of the batch, because the next ReadBatch or Clear changes what the batch
// offers. The truncated flag is not carried over, so a test that needs it must read it from the
// batch itself.
ReceivedDatagram Copy(const DatagramBatch::Datagram& d) {
  ReceivedDatagram r;
  r.bytes.assign(d.data, d.data + d.size);
  r.address = d.address.m_addr;
  r.port = d.port;
  return r;
}

// Calls ReadBatch until `count` datagrams have come (at most `count` + 4 calls) and returns them.
std::vector<ReceivedDatagram> ReadBatches(Socket& socket, DatagramBatch& batch, size_t count) {
  std::vector<ReceivedDatagram> received;
  // One call may return fewer datagrams than the batch has room for, hence the loop. The cap on
  // calls ends it even if reads keep returning nothing; if each call brings at least one, `count`
  // calls are enough.
  for (size_t calls = 0; received.size() < count && calls < count + 4; ++calls) {
    const int n = socket.ReadBatch(batch);
    EXPECT_EQ(n, batch.Count());
    for (int i = 0; i < n; ++i) received.push_back(Copy(batch[i]));
  }
  return received;
}

// Covers both sides of each limit. 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes
// of IP header and 8 of UDP header.
TEST_F(DatagramBatchTest, ConstructorRefusesARoomItCannotHave) {
  struct Row {
    int maxDatagrams;
    ssize_t maxDatagramSize;
    // Text of the condition that is expected to fail, compared literally with what the recorder
    // holds, so rewording the check in the constructor breaks the row.
    const char* check;  // null: accepted
  } rows[] = {
      {0, 2048, "maxDatagrams > 0"},
      {-1, 2048, "maxDatagrams > 0"},
      {1, 0, "maxDatagramSize >= 1"},
      {1, -5, "maxDatagramSize >= 1"},
      {1, 65508, "maxDatagramSize <= 65507"},
      {1, 1, nullptr},
      {2, 65507, nullptr},
      {1000, 2048, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.maxDatagrams) + " x " + std::to_string(row.maxDatagramSize));
    // The recorder keeps its entries from row to row, so without this the accepted rows would
    // still see the checks of the refused ones before them.
    recorder.Clear();
    if (row.check == nullptr) {
      DatagramBatch batch(row.maxDatagrams, row.maxDatagramSize);
      EXPECT_EQ(batch.Count(), 0);
      EXPECT_EQ(batch.Pending(), 0);
      EXPECT_TRUE(recorder.Checks().empty());
      continue;
    }
    EXPECT_THROW(DatagramBatch(row.maxDatagrams, row.maxDatagramSize), SocketException);
    // A refusal that throws leaves two entries, the failed condition and then "0".
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{row.check, "0"}));
    EXPECT_EQ(LastSocketError(), EINVAL);
  }
}

TEST_F(DatagramBatchTest, AddCopiesOneDatagramInAndRefusesWhatDoesNotFit) {
  DatagramBatch batch(3, 100);
  std::vector<unsigned char> bytes = DatagramBytes(1, 101);
  // A datagram one byte too large is an ordinary refusal: Add returns false and no check fails, as
  // the empty recorder further down confirms. The same holds for a full batch.
  EXPECT_FALSE(batch.Add(bytes.data(), 101, Loopback(), 9));  // larger than the datagrams
  EXPECT_TRUE(batch.Add(bytes.data(), 100, Loopback(), 9));
  // An empty datagram may come with a null pointer, and it still uses one of the three places.
  // Port 70000 does not fit in 16 bits, yet the batch must give it back unchanged.
  EXPECT_TRUE(batch.Add(nullptr, 0, IPAddress(10, 1, 2, 3), 70000));
  // Saved before the source is zeroed. If the batch kept only the pointer, batch[0] would now read
  // as zeros and differ from this copy.
  const std::vector<unsigned char> original = bytes;
  std::fill(bytes.begin(), bytes.end(), 0);  // the batch holds its own copy
  EXPECT_TRUE(batch.Add(bytes.data(), 1, Loopback(), 11));
  EXPECT_FALSE(batch.Add(bytes.data(), 1, Loopback(), 11));  // full
  ASSERT_EQ(batch.Count(), 3);
  EXPECT_EQ(std::vector<unsigned char>(batch[0].data, batch[0].data + batch[0].size),
            std::vector<unsigned char>(original.begin(), original.begin() + 100));
  EXPECT_EQ(batch[0].address, Loopback());
  EXPECT_EQ(batch[0].port, 9);
  EXPECT_FALSE(batch[0].truncated);
  EXPECT_EQ(batch[1].size, 0);
  EXPECT_EQ(batch[1].address, IPAddress(10, 1, 2, 3));
  EXPECT_EQ(batch[1].port, 70000);
  EXPECT_EQ(batch[2].size, 1);
  EXPECT_EQ(batch[2].data[0], 0);
  EXPECT_TRUE(recorder.Checks().empty());

  // Bad arguments and indexes: the check, then nothing added or an empty datagram.
  EXPECT_FALSE(batch.Add(bytes.data(), -1, Loopback(), 9));
  // Makes room again, so that the next refusal can only come from the null pointer with a size of
  // 5 and not from a full batch.
  batch.Clear();
  EXPECT_EQ(batch.Count(), 0);
  EXPECT_FALSE(batch.Add(nullptr, 5, Loopback(), 9));
  EXPECT_EQ(batch.Count(), 0);
  // Index 0 is out of range too while the batch is empty. The result is an empty datagram with a
  // null pointer, not an exception.
  const DatagramBatch::Datagram outside = batch[0];
  EXPECT_EQ(outside.data, nullptr);
  EXPECT_EQ(outside.size, 0);
  // The returned datagram is dropped on purpose; only the check it leaves behind is of interest.
  batch[-1];
  // One entry for each of the four bad calls, without the "0" that follows when a call throws. The
  // first was made on a full batch, so the size is checked even when there is no room. `__null` is
  // how GCC and Clang define NULL, which ties this text to them.
  EXPECT_EQ(recorder.Checks(),
            (std::vector<std::string>{"size >= 0", "data != __null || size == 0", "index >= 0 && index < Count()",
                                      "index >= 0 && index < Count()"}));
}

// Runs of datagrams for a WriteBatch row: `count` datagrams of `size` bytes to receiver `to`.
struct DatagramRun {
  int count;
  size_t size;
  // Index into the two receivers of the test, 0 or 1.
  int to;
};

// Rows vary what can end a run of alike datagrams: the number of them, their total size, a change
// of size or destination, a shorter or an empty one. For example, 70 datagrams of 1400 bytes make
// 98000 bytes, more than one UDP payload can carry.
TEST_F(DatagramBatchTest, WriteBatchDeliversEveryDatagramOnceIntactAndInOrder) {
  const struct Row {
    const char* name;
    std::vector<DatagramRun> runs;
  } rows[] = {
      {"one", {{1, 1400, 0}}},
      {"two", {{2, 1400, 0}}},
      {"63", {{63, 1000, 0}}},
      {"64", {{64, 1000, 0}}},
      {"65", {{65, 1000, 0}}},
      {"the most segments and one more", {{129, 500, 0}}},
      {"more than one call's messages", {{1100, 20, 0}}},
      {"the largest datagrams", {{3, 65507, 0}}},
      {"beyond 65507 bytes in all", {{70, 1400, 0}}},
      {"size changes", {{10, 1000, 0}, {10, 700, 0}, {5, 1000, 0}}},
      {"destination changes", {{10, 1000, 0}, {10, 1000, 1}, {10, 1000, 0}}},
      {"a last shorter one", {{20, 1000, 0}, {1, 300, 0}, {5, 1000, 0}}},
      {"empty ones", {{5, 0, 0}, {3, 100, 0}, {2, 0, 0}, {1, 100, 1}}},
      {"a run ending in an empty one", {{4, 100, 0}, {1, 0, 0}}},
      {"alternating destinations",
       {{1, 200, 0}, {1, 200, 1}, {1, 200, 0}, {1, 200, 1}, {1, 200, 0}, {1, 200, 1}, {1, 200, 0}}},
  };
  Socket sender = BoundUdpSocket();
  const int senderPort = sender.GetLocalPort();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New receivers for each row, so nothing left over from one row can be counted in the next.
    DatagramCollector receivers[2];
    int total = 0;
    // Starts at 1 because the constructor refuses a datagram size of 0, which a row of only empty
    // datagrams would otherwise ask for.
    size_t largest = 1;
    for (const DatagramRun& run : row.runs) {
      total += run.count;
      largest = std::max(largest, run.size);
    }
    DatagramBatch batch(total, static_cast<ssize_t>(largest));
    std::vector<ReceivedDatagram> expected[2];
    // Runs on across the runs of a row, so datagrams are numbered in the order they are added,
    // whichever receiver they go to.
    int index = 0;
    for (const DatagramRun& run : row.runs) {
      for (int i = 0; i < run.count; ++i, ++index) {
        ReceivedDatagram d{DatagramBytes(index, run.size), Loopback().m_addr, senderPort};
        ASSERT_TRUE(
            batch.Add(d.bytes.data(), static_cast<ssize_t>(d.bytes.size()), Loopback(), receivers[run.to].port));
        // Kept per receiver, so order is required only among datagrams with the same destination.
        // With alternating destinations, receiver 0 expects numbers 0, 2, 4 and 6.
        expected[run.to].push_back(d);
      }
    }
    // Each collector learns its exact count before anything is sent. In rows that use only
    // receiver 0, receiver 1 is started with 0 and must stay empty.
    for (int r = 0; r < 2; ++r) receivers[r].Start(expected[r].size());
    EXPECT_EQ(sender.WriteBatch(batch), total);
    EXPECT_EQ(batch.CountSent(), total);
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(receivers[r].Wait(), expected[r]) << "receiver " << r;
      // Wait compares the expected datagrams; this catches a duplicate or stray one that arrives
      // after them.
      EXPECT_TRUE(receivers[r].NothingMore()) << "receiver " << r;
    }
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(DatagramBatchTest, ReadBatchTakesWhatIsQueuedEachWithItsSender) {
  Socket receiver = BoundUdpSocket();
  Fd senders[2] = {RawSocket(SOCK_DGRAM), RawSocket(SOCK_DGRAM)};
  std::vector<ReceivedDatagram> expected;
  for (int i = 0; i < 70; ++i) {
    // Mixes the two senders within one batch: datagrams 0, 3, 6 and so on come from sender 1, the
    // others from sender 0.
    const int from = i % 3 == 0 ? 1 : 0;
    // Each tenth datagram is empty and the others differ in size, from 113 bytes for number 1 to
    // 997 for number 69, so a size or sender attached to the wrong datagram shows up.
    const std::vector<unsigned char> bytes = DatagramBytes(i, i % 10 == 0 ? 0 : 100 + 13 * i);
    SendDatagram(senders[from].Get(), receiver.GetLocalPort(), bytes);
    // The port is looked up after the send, since a UDP socket that was never bound has none until
    // its first one.
    expected.push_back(ReceivedDatagram{bytes, Loopback().m_addr, LocalPort(senders[from].Get())});
  }
  DatagramBatch batch(32);
  EXPECT_EQ(receiver.ReadBatch(batch), 32);  // all 70 are queued: the room is the limit
  std::vector<ReceivedDatagram> received;
  // These 32 must be copied out before the batch is reused for the 38 that remain, which take at
  // least two more calls.
  for (int i = 0; i < batch.Count(); ++i) received.push_back(Copy(batch[i]));
  const std::vector<ReceivedDatagram> rest = ReadBatches(receiver, batch, 70 - 32);
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(batch.Pending(), 0);

  // Nothing left: the read timeout ends the wait.
  receiver.SetReadTimeout(50);
  EXPECT_THROW(receiver.ReadBatch(batch), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  // A read that fails while waiting leaves the batch empty; the datagrams of the call before are
  // no longer offered.
  EXPECT_EQ(batch.Count(), 0);
}

TEST_F(DatagramBatchTest, ReadBatchCutsALargerDatagramAndSaysSo) {
  Socket receiver = BoundUdpSocket();
  Fd sender = RawSocket(SOCK_DGRAM);
  // One size above the batch's room of 100, one exactly at it and one below. Only the first may be
  // marked as truncated.
  const size_t sizes[] = {150, 100, 99};
  for (int i = 0; i < 3; ++i) SendDatagram(sender.Get(), receiver.GetLocalPort(), DatagramBytes(i, sizes[i]));
  DatagramBatch batch(4, 100);
  std::vector<ReceivedDatagram> received;
  std::vector<bool> truncated;
  for (int calls = 0; received.size() < 3 && calls < 4; ++calls) {
    receiver.ReadBatch(batch);
    for (int i = 0; i < batch.Count(); ++i) {
      received.push_back(Copy(batch[i]));
      truncated.push_back(batch[i].truncated);
    }
  }
  ASSERT_EQ(received.size(), 3u);
  const std::vector<unsigned char> first = DatagramBytes(0, 150);
  EXPECT_EQ(received[0].bytes, std::vector<unsigned char>(first.begin(), first.begin() + 100));
  EXPECT_EQ(received[1].bytes, DatagramBytes(1, 100));
  EXPECT_EQ(received[2].bytes, DatagramBytes(2, 99));
  EXPECT_EQ(truncated, (std::vector<bool>{true, false, false}));
}

// With coalescing on, a segmented send arrives as one receive; ReadBatch gives back the datagrams.
TEST_F(DatagramBatchTest, CoalescedReceivesAreSplitBackExactly) {
  Socket receiver = BoundUdpSocket();
  receiver.SetReceiveCoalescing(true);
  Fd a = RawSocket(SOCK_DGRAM), b = RawSocket(SOCK_DGRAM);
  const int port = receiver.GetLocalPort();
  std::vector<ReceivedDatagram> expected;
  // Sends `count` datagrams as one segmented send, all of `size` bytes but the last, and appends
  // them to `expected` one by one. A failed ASSERT_GT leaves only the lambda, not the test.
  auto segmented = [&](Fd& from, int first, int count, size_t size, size_t lastSize) {
    std::vector<std::vector<unsigned char>> datagrams;
    for (int i = 0; i < count; ++i) datagrams.push_back(DatagramBytes(first + i, i + 1 == count ? lastSize : size));
    ASSERT_GT(SendSegmented(from.Get(), port, datagrams), 0);
    for (const auto& d : datagrams) expected.push_back(ReceivedDatagram{d, Loopback().m_addr, LocalPort(from.Get())});
  };
  segmented(a, 0, 11, 1000, 300);  // a last shorter segment
  SendDatagram(b.Get(), port, DatagramBytes(11, 500));
  expected.push_back(ReceivedDatagram{DatagramBytes(11, 500), Loopback().m_addr, LocalPort(b.Get())});
  segmented(b, 12, 64, 64, 64);
  // 46 segments of 1400 bytes are 64400 bytes, the most of that size that stay within one UDP
  // payload of 65507; a 47th would make 65800.
  segmented(a, 76, 46, 1400, 1400);
  // Room for 64, while 11 + 1 + 64 + 46 = 122 datagrams are on their way, so reading takes several
  // calls and whatever a coalesced receive brings beyond the room has to be held in between.
  DatagramBatch batch(64);
  EXPECT_EQ(ReadBatches(receiver, batch, expected.size()), expected);
  EXPECT_EQ(batch.Pending(), 0);
}

TEST_F(DatagramBatchTest, HeldDatagramsComeFirstWithoutWaiting) {
  Socket receiver = BoundUdpSocket(100);
  receiver.SetReceiveCoalescing(true);
  Fd sender = RawSocket(SOCK_DGRAM);
  std::vector<std::vector<unsigned char>> datagrams;
  for (int i = 0; i < 11; ++i) datagrams.push_back(DatagramBytes(i, i == 10 ? 300 : 1000));
  ASSERT_GT(SendSegmented(sender.Get(), receiver.GetLocalPort(), datagrams), 0);

  DatagramBatch batch(4);
  std::vector<std::vector<unsigned char>> received;
  // Nothing else is queued, so a call that went to the system would wait and fail with EAGAIN.
  for (int expectedPending : {7, 3, 0}) {
    // The first call receives all 11 and offers 4, leaving 7. The second offers 4 of those and
    // leaves 3, and the third offers just these 3 without filling up from the system.
    receiver.ReadBatch(batch);
    EXPECT_EQ(batch.Pending(), expectedPending);
    for (int i = 0; i < batch.Count(); ++i) received.emplace_back(batch[i].data, batch[i].data + batch[i].size);
  }
  EXPECT_EQ(received, datagrams);
  // With nothing held any more, this call does go to the system, and the empty queue ends it with
  // EAGAIN.
  EXPECT_THROW(receiver.ReadBatch(batch), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);

  // Clear drops what is held.
  ASSERT_GT(SendSegmented(sender.Get(), receiver.GetLocalPort(), datagrams), 0);
  receiver.ReadBatch(batch);
  EXPECT_EQ(batch.Pending(), 7);
  batch.Clear();
  EXPECT_EQ(batch.Pending(), 0);
  // The dropped datagrams had already left the socket's queue, so they cannot be read again.
  EXPECT_THROW(receiver.ReadBatch(batch), SocketException);
}

// Held datagrams go only to the socket they came from. Another socket, and a new one that got
// the handle number of the closed one, are refused with EINVAL and leave the batch as it was.
TEST_F(DatagramBatchTest, HeldDatagramsGoOnlyToTheSocketTheyCameFrom) {
  // What the recorder holds after a refused read: the ownership condition, then the "0" of the
  // throw.
  const std::vector<std::string> refused = {"batch.Pending() == 0 || HeldFrom(batch, m_socket)", "0"};
  Fd sender = RawSocket(SOCK_DGRAM);
  std::vector<std::vector<unsigned char>> datagrams;
  for (int i = 0; i < 11; ++i) datagrams.push_back(DatagramBytes(i, i == 10 ? 300 : 1000));
  Socket receiver = BoundUdpSocket(100);
  receiver.SetReceiveCoalescing(true);
  ASSERT_GT(SendSegmented(sender.Get(), receiver.GetLocalPort(), datagrams), 0);
  DatagramBatch batch(4);
  ASSERT_EQ(receiver.ReadBatch(batch), 4);
  ASSERT_EQ(batch.Pending(), 7);

  // Another socket with a datagram of its own waiting, which it would not get either.
  Socket other = BoundUdpSocket(100);
  SendDatagram(sender.Get(), other.GetLocalPort(), DatagramBytes(99, 10));
  recorder.Clear();
  EXPECT_THROW(other.ReadBatch(batch), SocketException);
  EXPECT_EQ(recorder.Checks(), refused);
  EXPECT_EQ(LastSocketError(), EINVAL);
  EXPECT_EQ(batch.Pending(), 7);
  // Unlike a read that times out, a refused one must not touch the batch: the 4 offered datagrams
  // and the 7 held ones are both still there.
  EXPECT_EQ(batch.Count(), 4);
  EXPECT_EQ(std::vector<unsigned char>(batch[0].data, batch[0].data + batch[0].size), datagrams[0]);

  // Their own socket still gets every one of them, in order.
  std::vector<std::vector<unsigned char>> received;
  // The first 4 were offered before the refusal and must be copied now, because the next ReadBatch
  // replaces them. The loop below then brings the other 7 as 4 and 3.
  for (int i = 0; i < batch.Count(); ++i) received.emplace_back(batch[i].data, batch[i].data + batch[i].size);
  while (batch.Pending() > 0 && received.size() < datagrams.size()) {
    receiver.ReadBatch(batch);
    for (int i = 0; i < batch.Count(); ++i) received.emplace_back(batch[i].data, batch[i].data + batch[i].size);
  }
  EXPECT_EQ(received, datagrams);
  // The datagram of 10 bytes sent before the refusal is still queued, so the refused call took
  // nothing from the socket.
  ASSERT_EQ(other.ReadBatch(batch), 1) << "with nothing held, any socket reads";
  EXPECT_EQ(batch[0].size, 10);

  // A socket that took over the handle number after its socket closed is another socket.
  ASSERT_GT(SendSegmented(sender.Get(), receiver.GetLocalPort(), datagrams), 0);
  ASSERT_EQ(receiver.ReadBatch(batch), 4);
  // Taken before Close so that a different socket can be put under the same number. Comparing
  // handle numbers alone would let `reused` have the 7 datagrams still held.
  const SOCKET handle = receiver.GetHandle();
  receiver.Close();
  Fd fresh = RawSocket(SOCK_DGRAM);
  ASSERT_EQ(::dup2(fresh.Get(), handle), handle);
  Socket reused(handle);
  recorder.Clear();
  EXPECT_THROW(reused.ReadBatch(batch), SocketException);
  EXPECT_EQ(recorder.Checks(), refused);
  EXPECT_EQ(LastSocketError(), EINVAL);
  EXPECT_EQ(batch.Pending(), 7);
}

TEST_F(DatagramBatchTest, CoalescedSegmentsLargerThanTheBatchTakesAreCutEach) {
  Socket receiver = BoundUdpSocket();
  receiver.SetReceiveCoalescing(true);
  Fd sender = RawSocket(SOCK_DGRAM);
  std::vector<std::vector<unsigned char>> datagrams;
  for (int i = 0; i < 3; ++i) datagrams.push_back(DatagramBytes(i, i == 2 ? 400 : 1000));
  ASSERT_GT(SendSegmented(sender.Get(), receiver.GetLocalPort(), datagrams), 0);
  // The room of 500 limits what is kept of each segment, not where segments begin. The 2400 bytes
  // are split at 1000 and 2000, so the second datagram starts at byte 1000 and 500, 500 and 400
  // bytes are kept.
  DatagramBatch batch(8, 500);
  ASSERT_EQ(receiver.ReadBatch(batch), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t kept = i == 2 ? 400 : 500;
    EXPECT_EQ(std::vector<unsigned char>(batch[i].data, batch[i].data + batch[i].size),
              std::vector<unsigned char>(datagrams[i].begin(), datagrams[i].begin() + kept));
    EXPECT_EQ(batch[i].truncated, i != 2);
  }
}

// Both ends batched, with and without coalescing, and a received batch sent back to its senders.
TEST_F(DatagramBatchTest, BatchesBothWaysAndBackToTheSenders) {
  for (bool coalescing : {false, true}) {
    SCOPED_TRACE(coalescing ? "coalescing" : "plain");
    Socket receiver = BoundUdpSocket();
    if (coalescing) receiver.SetReceiveCoalescing(true);
    Socket sender = BoundUdpSocket();
    DatagramBatch out(300, 1400);
    std::vector<ReceivedDatagram> expected;
    for (int i = 0; i < 300; ++i) {
      // Three stretches: 200 datagrams of 1400 bytes, 90 of 64, then ten that grow by one byte
      // each, from 300 to 309, so that no two neighbours there have the same size.
      const size_t size = i < 200 ? 1400 : (i < 290 ? 64 : 10 + i);
      expected.push_back(ReceivedDatagram{DatagramBytes(i, size), Loopback().m_addr, sender.GetLocalPort()});
      ASSERT_TRUE(
          out.Add(expected.back().bytes.data(), static_cast<ssize_t>(size), Loopback(), receiver.GetLocalPort()));
    }
    EXPECT_EQ(sender.WriteBatch(out), 300);
    DatagramBatch in(64, 1400);
    std::vector<ReceivedDatagram> received;
    for (int calls = 0; received.size() < expected.size() && calls < 40; ++calls) {
      receiver.ReadBatch(in);
      // ReadBatch leaves each sender's address and port in the datagram, and WriteBatch takes them
      // as the destination, so the batch can be sent back without being rebuilt.
      for (int i = 0; i < in.Count(); ++i) received.push_back(Copy(in[i]));
      // An echo: each datagram goes back where it came from.
      EXPECT_EQ(receiver.WriteBatch(in), in.Count());
    }
    EXPECT_EQ(received, expected);
    // The batch can move to `sender` only because the loop has drained it: datagrams still held
    // from `receiver` would make this read fail.
    const std::vector<ReceivedDatagram> back = ReadBatches(sender, in, expected.size());
    ASSERT_EQ(back.size(), expected.size());
    // Only bytes are compared, since the echoes carry the receiver's port and not the one in
    // `expected`.
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].bytes, expected[i].bytes) << i;
  }
}

// Datagrams added after a receive go beside the received ones, which stay intact.
TEST_F(DatagramBatchTest, AddAfterReadBatchKeepsTheReceivedDatagrams) {
  for (bool coalescing : {false, true}) {
    SCOPED_TRACE(coalescing ? "coalescing" : "plain");
    Socket socket = BoundUdpSocket();
    if (coalescing) socket.SetReceiveCoalescing(true);
    Fd peer = RawSocket(SOCK_DGRAM);
    std::vector<std::vector<unsigned char>> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(DatagramBytes(i, 2048));
    // Coalesced, the three come as one receive, which is what a batch this small takes a call.
    if (coalescing) {
      ASSERT_GT(SendSegmented(peer.Get(), socket.GetLocalPort(), sent), 0);
    } else {
      for (const auto& d : sent) SendDatagram(peer.Get(), socket.GetLocalPort(), d);
    }
    // Room for the 3 received datagrams and the 3 added after them, so one Add more has to be
    // refused.
    DatagramBatch batch(6);
    ASSERT_EQ(socket.ReadBatch(batch), 3);
    DatagramCollector other;
    other.Start(3);
    for (int i = 3; i < 6; ++i) {
      sent.push_back(DatagramBytes(i, 2048));
      ASSERT_TRUE(batch.Add(sent.back().data(), 2048, Loopback(), other.port));
    }
    EXPECT_FALSE(batch.Add(sent.back().data(), 1, Loopback(), other.port));  // full
    // One call serves both destinations: the first three datagrams go back to `peer`, the last
    // three to `other`.
    EXPECT_EQ(socket.WriteBatch(batch), 6);
    // Checked after Add and WriteBatch, so neither may have disturbed the received bytes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Copy(batch[i]).bytes, sent[static_cast<size_t>(i)]) << i;
    const std::vector<ReceivedDatagram> added = other.Wait();
    ASSERT_EQ(added.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(added[i].bytes, sent[i + 3]) << i;
    // Twice the datagram size, so a datagram longer than 2048 bytes would show in the length recv
    // returns instead of being cut to fit.
    std::vector<unsigned char> back(4096);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(::recv(peer.Get(), back.data(), back.size(), 0), 2048);
      EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 2048), sent[i]) << i;
    }
  }
}

TEST_F(DatagramBatchTest, ClosedSocketFailsTheOpenCheckWithEBADF) {
  const std::function<void(Socket&, DatagramBatch&)> calls[] = {
      [](Socket& s, DatagramBatch& b) { s.WriteBatch(b); },
      [](Socket& s, DatagramBatch& b) { s.ReadBatch(b); },
      [](Socket& s, DatagramBatch&) { s.SetReceiveCoalescing(true); },
  };
  // Left empty, which shows that WriteBatch checks the socket even when there is nothing to send.
  DatagramBatch batch(2);
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    recorder.Clear();
    Socket closed(-1);
    EXPECT_THROW(calls[i](closed, batch), SocketException);
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{kOpenCheck, "0"}));
    EXPECT_EQ(LastSocketError(), EBADF);
  }
}

TEST_F(DatagramBatchTest, CoalescingOnAStreamSocketGivesTheSystemsReason) {
  Socket tcp(-1);
  tcp.Create(AF_INET, SOCK_STREAM, 0);
  EXPECT_THROW(tcp.SetReceiveCoalescing(true), SocketException);
  // ENOPROTOOPT is what setsockopt reports for an option the protocol does not know, so the caller
  // sees the system's own error and not an EINVAL from a check.
  EXPECT_EQ(LastSocketError(), ENOPROTOOPT);
}

}  // namespace
}  // namespace orvo::test
