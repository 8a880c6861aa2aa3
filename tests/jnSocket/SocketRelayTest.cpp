// RelaySocket on real loopback: every byte to the end of the stream, the checks, a reset peer,
// a sink that cannot send, a stalled sink resumed, and datagram sockets refused.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/StalledRelay.h"

namespace orvo::test {
namespace {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

// Checks RelaySocket against the real network stack, judging it by the bytes that reach the peer,
// the error left in LastSocketError, the checks recorded and the number of open descriptors. Short
// inputs are queued in full before the relay starts, while large streams need a sender and a
// receiver running beside it. Descriptor counts are taken once a case's sockets exist, so that a
// difference points to the relay. The recorder keeps its entries from row to row, so tables that
// expect an exact list clear it first.
class SocketRelayTest : public CheckedTest {};

// Sends the bytes in advance and closes the sending side, so that the relay finds them all
// waiting, followed by the end of the stream.
struct WaitingStream {
  // Nothing reads while this sends, so the data must fit in the socket buffers or the constructor
  // blocks.
  explicit WaitingStream(const Bytes& data) {
    SendAll(pair.far.Get(), data.data(), data.size());
    ::shutdown(pair.far.Get(), SHUT_WR);
  }
  RawPair pair;
};

// Covers signals pending for the calling thread as well as for the process, so it must run on the
// thread that made the relay call.
bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Global because a signal handler takes no captured state, and atomic because the handler may
// interrupt any code.
std::atomic<int> s_sigpipeCount{0};

// Two UDP sockets on 127.0.0.1, each connected to the other.
struct UdpPair {
  // Binding to port 0 lets the system pick the ports, so both sockets must be bound before either
  // port can be read. The one address is then reused, first with far's port to connect near, then
  // with near's port to connect far.
  UdpPair() : near(RawSocket(SOCK_DGRAM)), far(RawSocket(SOCK_DGRAM)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback().m_addr;
    ::bind(near.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::bind(far.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    sa.sin_port = htons(static_cast<uint16_t>(LocalPort(far.Get())));
    ::connect(near.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    sa.sin_port = htons(static_cast<uint16_t>(LocalPort(near.Get())));
    ::connect(far.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  Fd near;
  Fd far;
};

// The bytes waiting at `fd`, without waiting and without taking them.
ssize_t Waiting(int fd) {
  unsigned char buffer[4096];
  // On a datagram socket this is the size of the first datagram. -1 means nothing is waiting,
  // whereas 0 would mean an empty datagram or the end of a stream.
  return ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
}

TEST_F(SocketRelayTest, MovesEveryByteUntilTheEndOfTheStream) {
  const size_t sizes[] = {0, 1, 1399, 1400, 1401, 64u << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = RandomBytes(size, static_cast<unsigned>(size) + 7);
    const int descriptors = OpenDescriptorCount();
    ssize_t moved = -1;
    RelayOutcome outcome = RelayThroughSockets(data, 65536, [&](Socket& source, Socket& sink) {
      moved = RelaySocket(source, sink);
      // Checked inside the callback, straight after the relay and before the helper can close
      // anything.
      EXPECT_TRUE(source.IsOpen() && sink.IsOpen()) << "neither socket is closed";
    });
    EXPECT_FALSE(outcome.relayFailed);
    EXPECT_FALSE(outcome.senderFailed);
    EXPECT_EQ(moved, static_cast<ssize_t>(size));
    ASSERT_EQ(outcome.received.size(), size);
    EXPECT_EQ(Checksum(outcome.received), Checksum(data));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketRelayTest, ChecksThatBothSocketsAreOpenFromFirst) {
  struct Row {
    const char* name;
    bool fromOpen;
    bool toOpen;
  };
  const Row rows[] = {
      {"from closed", false, true},
      {"to closed", true, false},
      {"both closed: one report, for from", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    const Bytes data = {1, 2, 3};
    WaitingStream input(data);
    RawPair output;
    // Release hands the descriptor over to the Socket, so that only one owner closes it. In a
    // closed row the pair keeps its descriptor and the Socket starts with -1.
    Socket from(row.fromOpen ? input.pair.near.Release() : -1);
    Socket to(row.toOpen ? output.near.Release() : -1);
    const int descriptors = OpenDescriptorCount();
    EXPECT_THROW(RelaySocket(from, to), SocketException);
    EXPECT_EQ(LastSocketError(), EBADF);
    // The failed open check comes first, then the "0" that goes with the exception. With both
    // sockets closed the list is the same, which shows that the relay stops at `from` and never
    // checks `to`.
    EXPECT_EQ(recorder.Checks(), (Strings{kOpenCheck, "0"}));
    EXPECT_EQ(recorder.CheckFiles().front(), "jnSocket/src/SocketRelay.cpp");
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    if (row.fromOpen) {
      // Nothing was taken from the open one: the bytes still wait there.
      EXPECT_EQ(ReadAll(from.GetHandle()), data);
    }
  }
}

TEST_F(SocketRelayTest, APeerResetMidRelayEndsInSocketException) {
  struct Row {
    const char* name;
    bool resetSource;  // else the sink's peer resets
    // Any of these is accepted: a reset sink may show as ECONNRESET, or as EPIPE when a send comes
    // after the reset has already been reported.
    std::vector<int> errors;
  };
  const Row rows[] = {
      {"the source's peer resets", true, {ECONNRESET}},
      {"the sink's peer resets", false, {ECONNRESET, EPIPE}},
  };
  const size_t kBeforeReset = 1u << 20;
  const Bytes data = RandomBytes(kBeforeReset);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    RawPair inbound, outbound;
    Socket source(inbound.near.Release());
    Socket sink(outbound.near.Release());
    const int descriptors = OpenDescriptorCount();
    auto reset = [](Fd& fd) {
      // Lingering on with a time of zero makes close send a reset instead of ending the stream
      // normally, which the relay would take for success.
      linger abort{1, 0};
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      fd.Reset();
    };
    std::thread sender([&] {
      // In the sink row the sending fails once the source is closed. An exception leaving the
      // thread's function would end the whole process, so it stops here.
      try {
        // The sink's peer stops reading: keep sending until the relay gives up and the source closes.
        for (int round = 0; round < (row.resetSource ? 1 : 256); ++round) {
          SendAll(inbound.far.Get(), data.data(), data.size());
        }
      } catch (...) {
      }
      if (row.resetSource) reset(inbound.far);
    });
    std::thread receiver([&] {
      if (row.resetSource) {
        ReadAll(outbound.far.Get());
      } else {
        // Taking 1 MiB first makes sure the relay is under way when the reset comes.
        ReadExactly(outbound.far.Get(), kBeforeReset);
        reset(outbound.far);
      }
    });
    EXPECT_THROW(RelaySocket(source, sink), SocketException);
    // Read before the calls below, which may set another error.
    const int error = LastSocketError();
    // Closing the source frees a sender still blocked on full buffers, and shutting the sink ends
    // the receiver's ReadAll. Both must come before the joins, or these could wait forever.
    source.Close();
    sink.ShutDown(SHUT_WR);
    receiver.join();
    sender.join();
    EXPECT_NE(std::find(row.errors.begin(), row.errors.end(), error), row.errors.end())
        << SocketErrorText(error).c_str();
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    EXPECT_EQ(OpenDescriptorCount(), descriptors - 2) << "the source and the peer that reset are closed; nothing else";
  }
}

TEST_F(SocketRelayTest, ASinkThatCannotSendRaisesNoSigpipeAndLeavesTheMaskAsItWas) {
  struct sigaction counting {
  }, previous{};
  // Counts instead of ignoring, so a SIGPIPE that gets through is seen; the default action would
  // kill the test process.
  counting.sa_handler = [](int) { ++s_sigpipeCount; };
  sigaction(SIGPIPE, &counting, &previous);
  struct Row {
    const char* name;
    bool callerBlocksAPendingSigpipe;
  };
  const Row rows[] = {
      {"SIGPIPE not blocked", false},
      {"the caller's own pending SIGPIPE stays pending", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sigset_t sigpipe, maskBefore, maskAfter;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (row.callerBlocksAPendingSigpipe) {
      // Blocked first, so that the signal raised next stays pending on this thread instead of
      // running the handler.
      pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
      pthread_kill(pthread_self(), SIGPIPE);
    }
    // With no new set given, this only reads the mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    s_sigpipeCount = 0;
    WaitingStream input(RandomBytes(100000));
    RawPair output;
    Socket from(input.pair.near.Release());
    Socket to(output.near.Release());
    // A socket shut for writing fails every send with EPIPE, which is when the system raises SIGPIPE.
    ::shutdown(to.GetHandle(), SHUT_WR);

    EXPECT_THROW(RelaySocket(from, to), SocketException);
    EXPECT_EQ(LastSocketError(), EPIPE);

    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
    EXPECT_EQ(s_sigpipeCount, 0);
    // True only in the second row: the relay must clear up a SIGPIPE of its own without swallowing
    // the one the caller already had.
    EXPECT_EQ(SigpipePending(), row.callerBlocksAPendingSigpipe);
    if (row.callerBlocksAPendingSigpipe) {
      const timespec noWait{0, 0};
      // Takes the pending signal with a zero wait. Unblocking before this would deliver it to the
      // handler.
      EXPECT_EQ(sigtimedwait(&sigpipe, nullptr, &noWait), SIGPIPE);
      pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr);
    }
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(SocketRelayTest, ARelayResumedAfterAStallDeliversTheWholeStream) {
  struct Row {
    const char* name;
    int writeTimeout;  // on `to`; 0: none
    bool nonBlocking;  // `to`
  };
  const Row rows[] = {
      {"`to` under a write timeout", 100, false},
      {"a non-blocking `to`", 0, true},
  };
  const Bytes data = RandomBytes(16u << 20, 5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int descriptors = OpenDescriptorCount();
    StalledRelayOutcome outcome = RelayWithStalls(data, [&](Socket&, Socket& to) {
      if (row.writeTimeout > 0) to.SetWriteTimeout(row.writeTimeout);
      // Adds O_NONBLOCK to the flags already set, so the others are kept.
      if (row.nonBlocking) ::fcntl(to.GetHandle(), F_SETFL, ::fcntl(to.GetHandle(), F_GETFL) | O_NONBLOCK);
    });
    EXPECT_EQ(outcome.otherError, 0) << SocketErrorText(outcome.otherError).c_str();
    EXPECT_TRUE(outcome.ended);
    EXPECT_GT(outcome.stalls, 0) << "the relay never stalled, so the test showed nothing";
    ASSERT_EQ(outcome.received.size(), data.size()) << "after " << outcome.stalls << " stalls";
    EXPECT_EQ(Checksum(outcome.received), Checksum(data));
    // How many stalls occur depends on timing, so only the text of each entry is checked, not
    // their number.
    for (const std::string& check : recorder.Checks()) EXPECT_EQ(check, "0");
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(SocketRelayTest, ARelayWithADatagramSocketFailsBeforeAnyByteMoves) {
  for (bool datagramFrom : {true, false}) {
    SCOPED_TRACE(datagramFrom ? "`from` is a datagram socket" : "`to` is a datagram socket");
    recorder.Clear();
    UdpPair udp;
    RawPair tcp;
    const char text[] = "a datagram";
    if (datagramFrom) {
      // Sent from far, so it queues at near, which becomes `from`. The text is 11 bytes with its
      // closing null, and the empty datagram waits behind it.
      ASSERT_EQ(::send(udp.far.Get(), text, sizeof text, 0), static_cast<ssize_t>(sizeof text));
      ASSERT_EQ(::send(udp.far.Get(), text, 0, 0), 0);  // an empty one, which must not pass for an end
    } else {
      SendAll(tcp.far.Get(), text, sizeof text);
      ::shutdown(tcp.far.Get(), SHUT_WR);
    }
    Socket from(datagramFrom ? udp.near.Release() : tcp.near.Release());
    Socket to(datagramFrom ? tcp.near.Release() : udp.near.Release());
    const int descriptors = OpenDescriptorCount();
    EXPECT_THROW(RelaySocket(from, to), SocketException);
    EXPECT_EQ(LastSocketError(), EINVAL);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    // 11 in both rows: the first datagram is still at the front, or the stream's bytes are all
    // still there.
    EXPECT_EQ(Waiting(from.GetHandle()), static_cast<ssize_t>(sizeof text)) << "nothing was taken from `from`";
    // -1 rather than 0 also shows that the relay did not end the stream towards the TCP peer or
    // send an empty datagram to the UDP one.
    EXPECT_EQ(Waiting(datagramFrom ? tcp.far.Get() : udp.far.Get()), -1) << "nothing reached `to`'s peer";
  }
}

}  // namespace
}  // namespace orvo::test
