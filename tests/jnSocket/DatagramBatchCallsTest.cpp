// The batch paths through the system-call fake: refused segmentation, a send that fails part
// way, refused coalescing, and the calls a receive makes.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/DatagramBatch>
#include <jnSocket/Socket>

#include "support/Datagrams.h"
#include "support/Loopback.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using fake::CallsTo;
using fake::FakeTest;
using fake::Inject;
using fake::Names;
using fake::Recording;

// Scripts the results of chosen system calls with Inject, runs a library socket over loopback, and
// compares the recorded calls, LastSocketError and CountSent with what the socket should do. The
// sending tests that expect datagrams fill a batch, start collectors with the number that will
// really arrive, and only then inject and write; Wait afterwards shows what got through.
// Collectors make calls too, so recordings taken beside them pass through On before their names
// are compared. A call with no injected result goes to the system.
class DatagramBatchCallsTest : public FakeTest {};

// The calls of `calls` made on `handle`: the receivers' threads make calls of their own.
std::vector<fake::Call> On(const std::vector<fake::Call>& calls, int handle) {
  std::vector<fake::Call> result;
  for (const fake::Call& call : calls) {
    if (call.fd == handle) result.push_back(call);
  }
  return result;
}

// `count` datagrams of `size` bytes for `port`, numbered from 0; the same ones in `expected`.
void Fill(DatagramBatch& batch, int count, size_t size, int port, int senderPort,
          std::vector<ReceivedDatagram>& expected) {
  for (int i = 0; i < count; ++i) {
    ReceivedDatagram d{DatagramBytes(i, size), Loopback().m_addr, senderPort};
    // ASSERT_TRUE returns from Fill alone, so after a refused Add the caller goes on, with an
    // expected list that ends at the same datagram as the batch.
    ASSERT_TRUE(batch.Add(d.bytes.data(), static_cast<ssize_t>(size), Loopback(), port));
    expected.push_back(d);
  }
}

TEST_F(DatagramBatchCallsTest, RefusedSegmentationSendsTheRunAgainBySendmmsg) {
  for (int error : {EIO, EINVAL, ENOPROTOOPT}) {
    SCOPED_TRACE(error);
    Socket sender = BoundUdpSocket();
    DatagramCollector receiver;
    DatagramBatch batch(10, 1000);
    std::vector<ReceivedDatagram> expected;
    Fill(batch, 10, 1000, receiver.port, sender.GetLocalPort(), expected);
    receiver.Start(expected.size());
    const int descriptors = OpenDescriptorCount();
    Inject("sendmsg", -1, error);
    Recording recording;
    EXPECT_EQ(sender.WriteBatch(batch), 10);
    const std::vector<fake::Call> calls = On(recording.Stop(), sender.GetHandle());
    EXPECT_EQ(batch.CountSent(), 10);
    EXPECT_EQ(receiver.Wait(), expected);
    ASSERT_EQ(Names(calls), (std::vector<std::string>{"sendmsg", "sendmmsg"}));
    EXPECT_EQ(calls[0].segmentSize, 1000);
    EXPECT_EQ(calls[0].count, 10000);
    EXPECT_EQ(calls[0].flags, MSG_NOSIGNAL);
    EXPECT_EQ(calls[1].count, 10);
    EXPECT_EQ(calls[1].flags, MSG_NOSIGNAL);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(DatagramBatchCallsTest, AFailureAtDatagramKLeavesCountSentK) {
  // Datagrams alternate between two receivers, so every one goes through sendmmsg; the fake
  // lets the first k go for real and then fails.
  for (int k : {0, 4, 9}) {
    SCOPED_TRACE(k);
    recorder.Clear();
    Socket sender = BoundUdpSocket();
    DatagramCollector receivers[2];
    DatagramBatch batch(10, 100);
    std::vector<ReceivedDatagram> expected[2];
    for (int i = 0; i < 10; ++i) {
      ReceivedDatagram d{DatagramBytes(i, 100), Loopback().m_addr, sender.GetLocalPort()};
      ASSERT_TRUE(batch.Add(d.bytes.data(), 100, Loopback(), receivers[i % 2].port));
      if (i < k) expected[i % 2].push_back(d);
    }
    for (int r = 0; r < 2; ++r) receivers[r].Start(expected[r].size());
    const int descriptors = OpenDescriptorCount();
    if (k > 0) Inject("sendmmsg", k);
    Inject("sendmmsg", -1, EPERM);
    EXPECT_THROW(sender.WriteBatch(batch), SocketException);
    EXPECT_EQ(LastSocketError(), EPERM);
    EXPECT_EQ(batch.CountSent(), k);
    EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
    for (int r = 0; r < 2; ++r) EXPECT_EQ(receivers[r].Wait(), expected[r]);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(DatagramBatchCallsTest, AFailedSegmentedSendCountsOnlyWhatWentBefore) {
  Socket sender = BoundUdpSocket();
  DatagramCollector receivers[2];
  DatagramBatch batch(8, 100);
  std::vector<unsigned char> bytes = DatagramBytes(0, 100);
  for (int to : {1, 0, 1}) batch.Add(bytes.data(), 50, Loopback(), receivers[to].port);     // no run
  for (int i = 0; i < 4; ++i) batch.Add(bytes.data(), 100, Loopback(), receivers[0].port);  // a run of four
  receivers[0].Start(1);
  receivers[1].Start(2);
  Inject("sendmsg", -1, EAGAIN);  // a write timeout is not a refusal to segment
  Recording recording;
  EXPECT_THROW(sender.WriteBatch(batch), SocketException);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_EQ(batch.CountSent(), 3);
  EXPECT_EQ(Names(On(recording.Stop(), sender.GetHandle())), (std::vector<std::string>{"sendmmsg", "sendmsg"}));
  EXPECT_EQ(receivers[0].Wait().size(), 1u);
  EXPECT_EQ(receivers[1].Wait().size(), 2u);
}

TEST_F(DatagramBatchCallsTest, RefusedCoalescingGivesTheSystemsReason) {
  Socket receiver = BoundUdpSocket();
  Inject("setsockopt", -1, ENOPROTOOPT);
  Recording recording;
  EXPECT_THROW(receiver.SetReceiveCoalescing(true), SocketException);
  EXPECT_EQ(LastSocketError(), ENOPROTOOPT);
  const std::vector<fake::Call> calls = CallsTo(recording.Stop(), "setsockopt");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, SOL_UDP);
  EXPECT_EQ(calls[0].option, UDP_GRO);
  EXPECT_EQ(calls[0].optionValue, 1);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

// One recvmmsg per receive; whether coalescing is on is asked once per socket and setting.
TEST_F(DatagramBatchCallsTest, AReceiveIsOneCallOnceTheSettingIsKnown) {
  Socket receiver = BoundUdpSocket();
  Fd sender = RawSocket(SOCK_DGRAM);
  DatagramBatch batch(8);
  std::vector<std::string> names[3];
  for (auto& callNames : names) {
    SendDatagram(sender.Get(), receiver.GetLocalPort(), DatagramBytes(1, 10));
    Recording recording;
    EXPECT_EQ(receiver.ReadBatch(batch), 1);
    callNames = Names(recording.Stop());
    if (&callNames == &names[1]) receiver.SetReceiveCoalescing(true);
  }
  EXPECT_EQ(names[0], (std::vector<std::string>{"getsockopt", "recvmmsg"}));
  EXPECT_EQ(names[1], (std::vector<std::string>{"recvmmsg"}));
  EXPECT_EQ(names[2], (std::vector<std::string>{"getsockopt", "recvmmsg"}));
}

// The cookie that tells the socket of held datagrams apart is asked for only when datagrams stay
// held, and once per hand-over; a socket with another handle is refused before any call.
TEST_F(DatagramBatchCallsTest, HeldDatagramsCostOneCookieEach) {
  Socket receiver = BoundUdpSocket();
  receiver.SetReceiveCoalescing(true);
  Fd sender = RawSocket(SOCK_DGRAM);
  std::vector<std::vector<unsigned char>> datagrams;
  for (int i = 0; i < 6; ++i) datagrams.push_back(DatagramBytes(i, 500));
  ASSERT_GT(SendSegmented(sender.Get(), receiver.GetLocalPort(), datagrams), 0);
  DatagramBatch batch(4, 500);
  Recording receiving;
  ASSERT_EQ(receiver.ReadBatch(batch), 4);
  std::vector<fake::Call> calls = receiving.Stop();
  ASSERT_EQ(Names(calls), (std::vector<std::string>{"getsockopt", "recvmmsg", "getsockopt"}));
  EXPECT_EQ(calls[2].option, SO_COOKIE);
  EXPECT_EQ(calls[2].optionLength, 8);

  Socket other = BoundUdpSocket();
  Recording refusing;
  EXPECT_THROW(other.ReadBatch(batch), SocketException);
  EXPECT_TRUE(refusing.Stop().empty());
  EXPECT_EQ(LastSocketError(), EINVAL);

  Recording handing;
  ASSERT_EQ(receiver.ReadBatch(batch), 2);
  calls = handing.Stop();
  ASSERT_EQ(Names(calls), std::vector<std::string>{"getsockopt"});
  EXPECT_EQ(calls[0].option, SO_COOKIE);
}

TEST_F(DatagramBatchCallsTest, AnEmptyBatchSendsNothing) {
  Socket sender = BoundUdpSocket();
  DatagramBatch batch(4);
  Recording recording;
  EXPECT_EQ(sender.WriteBatch(batch), 0);
  EXPECT_TRUE(recording.Stop().empty());
  EXPECT_EQ(batch.CountSent(), 0);
}

}  // namespace
}  // namespace orvo::test
