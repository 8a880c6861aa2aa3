// Through the system-call fake, the failure paths of the same mends that the kernel will not
// produce on demand: an interrupt whose wait runs out, a relay without a pipe, a zero-byte probe
// after a short send, the abandoned connect (in both IP families), and SetKeepAlive refused
// half-way.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/FakeCallNames.h"
#include "support/Loopback.h"
#include "support/StalledRelay.h"

namespace orvo::test {
namespace {

// Feeds chosen system-call results to real sockets and checks how the socket code reacts. A test
// queues results with fake::Inject, runs one operation, and compares its errno, the bytes that
// arrived and, where a fake::Recording was open, the calls it made. Queued results are used up in
// order by later calls of the same name, so Inject and PassThrough lines must follow the order in
// which the operation makes its calls. Calls with nothing queued still work on real descriptors,
// which is why descriptor counts and option values can be checked afterwards.
class SocketSignalsCallsTest : public fake::FakeTest {};

// The address family of a recorded connect.
int Family(const Call& call) {
  // AF_MAX stands for an address too short to hold a family, so it equals neither AF_INET nor
  // AF_UNSPEC and the comparison fails cleanly.
  sa_family_t family = AF_MAX;
  // The family is copied byte by byte, so the recorded bytes need no particular alignment.
  if (call.address.size() >= sizeof family)
    std::copy_n(call.address.data(), sizeof family, reinterpret_cast<unsigned char*>(&family));
  return family;
}

// A failing fcntl returns -1, which has the O_NONBLOCK bit set, so a bad descriptor counts as not
// blocking.
bool IsBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

TEST_F(SocketSignalsCallsTest, ARelayWithoutAPipeCopiesInstead) {
  // EMFILE is the limit of the process and ENFILE that of the whole system; both must lead to the
  // copying path.
  for (int error : {EMFILE, ENFILE}) {
    SCOPED_TRACE(SocketErrorText(error).c_str());
    const Bytes data = RandomBytes(3u << 20, static_cast<unsigned>(error));
    const int descriptors = OpenDescriptorCount();
    // Starts at -1 so that a relay that threw, or was not run, cannot pass for one that moved
    // bytes.
    ssize_t moved = -1;
    std::vector<Call> calls;
    RelayOutcome outcome = RelayThroughSockets(
        data, 65536,
        [&](Socket& source, Socket& sink) {
          // The recording opens inside the callback, so calls made while the sockets were being
          // set up stay out of `calls`.
          fake::Recording recording;
          moved = RelaySocket(source, sink);
          calls = recording.Stop();
        },
        [&] { fake::Inject("pipe2", -1, error); });
    EXPECT_FALSE(outcome.relayFailed) << SocketErrorText(outcome.relayError).c_str();
    EXPECT_EQ(moved, static_cast<ssize_t>(data.size()));
    // The sizes are asserted first because a checksum over streams of different length would
    // explain nothing.
    ASSERT_EQ(outcome.received.size(), data.size());
    EXPECT_EQ(Checksum(outcome.received), Checksum(data));
    // No splice together with at least one recv shows that the relay fell back to copying, not
    // merely that the bytes arrived.
    EXPECT_TRUE(CallsTo(calls, "splice").empty());
    EXPECT_FALSE(CallsTo(calls, "recv").empty()) << "the bytes went by copying";
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
  // The refused pipe is handled inside the relay, so nothing may reach the recorder as a failure.
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketSignalsCallsTest, ACopyingRelayResumedAfterAStallDeliversTheWholeStream) {
  const Bytes data = RandomBytes(16u << 20, 9);
  const int descriptors = OpenDescriptorCount();
  // The first callback gives the sink a write timeout of 100 ms, so a slow reader makes the relay
  // stop with an error and be called again. The second queues the splice refusal afresh, because
  // one injection serves one call only.
  StalledRelayOutcome outcome = RelayWithStalls(
      data, [](Socket&, Socket& to) { to.SetWriteTimeout(100); },
      [] {
        fake::TakeUnconsumed();              // a relay that stalled before its first splice left its refusal
        fake::Inject("splice", -1, EINVAL);  // so that every relay copies
      });
  // The last relay may also have ended without using its refusal; it is taken out here so that it
  // does not outlive the test.
  fake::TakeUnconsumed();
  EXPECT_EQ(outcome.otherError, 0) << SocketErrorText(outcome.otherError).c_str();
  EXPECT_TRUE(outcome.ended);
  EXPECT_GT(outcome.stalls, 0) << "the relay never stalled, so the test showed nothing";
  // A byte lost or sent twice at a resumption would change the length, and one out of place would
  // change the checksum.
  ASSERT_EQ(outcome.received.size(), data.size()) << "after " << outcome.stalls << " stalls";
  EXPECT_EQ(Checksum(outcome.received), Checksum(data));
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(SocketSignalsCallsTest, BytesInThePipeStillGoWhenTheSinkRefusesThemForAWhile) {
  // The sink's splice fails with EAGAIN after bytes went into the pipe: they are waited for, not dropped.
  const Bytes data = RandomBytes(40000);
  RawPair in, out;
  // All 40000 bytes and the end of the stream are in place before the relay starts, so no feeding
  // thread is needed. The amount must stay small enough for the socket buffers, since nobody reads
  // yet and SendAll would block.
  SendAll(in.far.Get(), data.data(), data.size());
  ::shutdown(in.far.Get(), SHUT_WR);
  Socket from(in.near.Release());
  Socket to(out.near.Release());
  // The order picks the direction: the first splice, source to pipe, reaches the system, and the
  // second, pipe to sink, gets the EAGAIN. At that moment the bytes exist only in the pipe.
  fake::PassThrough("splice");
  fake::Inject("splice", -1, EAGAIN);
  fake::Recording recording;
  EXPECT_EQ(RelaySocket(from, to), static_cast<ssize_t>(data.size()));
  auto calls = recording.Stop();
  // ReadAll reads to the end of the stream, so the sink has to be shut for writing first or the
  // read would go on waiting.
  to.ShutDown(SHUT_WR);
  EXPECT_TRUE(ReadAll(out.far.Get()) == data);
  auto polls = CallsTo(calls, "poll");
  ASSERT_FALSE(polls.empty());
  // The wait must be for room in the sink. Polling the source would be pointless, as its bytes
  // have already been taken.
  EXPECT_EQ(polls[0].fd, to.GetHandle());
  EXPECT_EQ(polls[0].events, POLLOUT);
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketSignalsCallsTest, AnInterruptWhoseWaitRunsOutEndsInEAGAIN) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, long>> injections;  // function, result; -1 with EINTR, else as given
    // Used for a poll result of -1 alone; the other functions fail with EINTR in this table.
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
    // Counted before the sockets exist. The inner block closes them again before the second count,
    // so any difference is a descriptor left open by the call.
    const int descriptors = OpenDescriptorCount();
    int error = 0;
    std::vector<Call> calls;
    {
      RawPair in, out;
      Socket from(in.near.Release());
      Socket to(out.near.Release());
      // The socket that carries the timeout is also the one whose descriptor the first poll must
      // name: the source for a relay, the sink for WriteAll.
      Socket& timed = row.relay ? from : to;
      if (row.relay) {
        from.SetReadTimeout(300);
      } else {
        to.SetWriteTimeout(300);
      }
      for (const auto& [function, result] : row.injections) {
        const bool isPoll = std::string(function) == "poll";
        // In the second row send gives -1 with EINTR and poll gives -1 with ENOMEM, so ENOMEM is
        // the expected reason. In the first row poll gives 0, which carries no errno, and the call
        // itself has to turn that into EAGAIN.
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
      // A timeout of 0 would not wait at all and a negative one would wait without end, so both
      // count as wrong here.
      EXPECT_GT(polls[0].timeoutMilliseconds, 0);
      EXPECT_LE(polls[0].timeoutMilliseconds, 310) << "no more than what is left of the timeout (kept in clock ticks)";
      // Only the row whose poll answers 1 gets this far: its second send is real, and the peer
      // must see the 1000 bytes exactly once.
      if (row.reason == 0) {
        to.ShutDown(SHUT_WR);
        EXPECT_TRUE(ReadAll(out.far.Get()) == data);
      }
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(SocketSignalsCallsTest, WithoutATimeoutAnInterruptedSendIsMadeAgainAtOnce) {
  TcpPair pair;
  // A zero timeval means no timeout to SO_SNDTIMEO. It is needed because a TcpPair comes with a
  // write timeout, under which an interrupted send would be followed by a poll.
  timeval none{0, 0};
  ::setsockopt(pair.client.GetHandle(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  const Bytes data = RandomBytes(1000);
  fake::Inject("send", -1, EINTR);
  fake::Inject("send", -1, EINTR);
  fake::Recording recording;
  pair.client.WriteAll(data.data(), 1000);
  auto calls = recording.Stop();
  // Two interrupted sends and the real one make three. With no deadline to keep there is nothing
  // to measure, hence no poll.
  EXPECT_EQ(CallsTo(calls, "send").size(), 3u);
  EXPECT_TRUE(CallsTo(calls, "poll").empty());
  EXPECT_EQ(ReadExactly(pair.server.Get(), 1000), data);
}

TEST_F(SocketSignalsCallsTest, AShortSendIsExplainedByAZeroByteProbe) {
  struct Row {
    const char* name;
    long probeResult;  // the zero-byte send's answer; -1 with probeError
    int probeError;
    bool nonBlocking;
    // The probe's EPIPE outranks the non-blocking mode, as the last row shows. Without EPIPE the
    // mode decides: EAGAIN if non-blocking, else EINTR while the timeout has not passed.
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
    // Cleared after the pair is built, so the single "0" expected below can come only from the
    // Write.
    recorder.Clear();
    // Write asks for 100 bytes and is told 40, which makes it look for the reason. The next queued
    // result then answers its zero-byte send.
    fake::Inject("send", 40);
    fake::Inject("send", row.probeResult, row.probeError);
    fake::Recording recording;
    EXPECT_THROW(pair.client.Write(buffer, 100), SocketException);
    EXPECT_EQ(LastSocketError(), row.reason) << SocketErrorText(LastSocketError()).c_str();
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    auto sends = CallsTo(recording.Stop(), "send");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[1].count, 0);
    // MSG_DONTWAIT keeps the probe from blocking on a full buffer, and MSG_NOSIGNAL makes a shut
    // socket answer EPIPE instead of raising SIGPIPE, which would end the process.
    EXPECT_EQ(sends[1].flags, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // A pending error answers first: no probe.
  TcpPair pair;
  fake::Inject("send", 40);
  // The call itself succeeds with 0; the last argument is the value it hands back, a pending
  // ECONNRESET.
  fake::Inject("getsockopt", 0, 0, ECONNRESET);  // SO_ERROR
  fake::Recording recording;
  EXPECT_THROW(pair.client.Write(buffer, 100), SocketException);
  EXPECT_EQ(LastSocketError(), ECONNRESET);
  EXPECT_EQ(CallsTo(recording.Stop(), "send").size(), 1u);
}

TEST_F(SocketSignalsCallsTest, AConnectAttemptThatFailedIsAbandoned) {
  struct Row {
    const char* name;
    int timeout;
    std::vector<std::pair<const char*, long>> injections;  // function, result
    std::vector<int> errors;                               // errno of each injection
    int reason;
  };
  const Row rows[] = {
      {"the timed wait runs out", 1000, {{"connect", -1}, {"poll", 0}}, {EINPROGRESS, 0}, ETIMEDOUT},
      {"the timed wait fails", 1000, {{"connect", -1}, {"poll", -1}}, {EINPROGRESS, ENOMEM}, ENOMEM},
      {"a write timeout cuts a blocking connect", -1, {{"connect", -1}}, {EINPROGRESS}, ETIMEDOUT},
      {"abandoning fails too: the first reason stays",
       1000,
       {{"connect", -1}, {"poll", 0}, {"connect", -1}},
       {EINPROGRESS, 0, EBADF},
       ETIMEDOUT},
  };
  // The IPAddress form, and the SocketAddress form with an IPv6 endpoint: one path.
  SocketAddress ipv6;
  ASSERT_TRUE(SocketAddress::Parse("[::1]:9", ipv6));
  for (const int af : {AF_INET, AF_INET6}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (af == AF_INET ? " (IPv4)" : " (IPv6)"));
      recorder.Clear();
      const int descriptors = OpenDescriptorCount();
      {
        Socket client(-1);
        client.Create(af, SOCK_STREAM, 0);
        for (size_t i = 0; i < row.injections.size(); ++i) {
          fake::Inject(row.injections[i].first, row.injections[i].second, row.errors[i]);
        }
        fake::Recording recording;
        if (af == AF_INET) {
          EXPECT_THROW(client.Connect(Loopback(), 9, row.timeout), SocketException);
        } else {
          EXPECT_THROW(client.Connect(ipv6, row.timeout), SocketException);
        }
        EXPECT_EQ(LastSocketError(), row.reason) << SocketErrorText(LastSocketError()).c_str();
        EXPECT_EQ(recorder.Checks(), Strings{"0"});
        auto connects = CallsTo(recording.Stop(), "connect");
        ASSERT_EQ(connects.size(), 2u);
        EXPECT_EQ(Family(connects[0]), af);
        if (af == AF_INET6) {
          EXPECT_EQ(connects[0].address.size(), sizeof(sockaddr_in6));
        }
        EXPECT_EQ(Family(connects[1]), AF_UNSPEC);
        EXPECT_TRUE(IsBlocking(client.GetHandle()));
      }
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
  }
}

TEST_F(SocketSignalsCallsTest, SetKeepAliveRefusedHalfWayPutsTheEarlierValuesBack) {
  struct Row {
    const char* name;
    // The sets go idle time, interval, count, SO_KEEPALIVE. Letting 2 pass therefore changes the
    // idle time and the interval and refuses the count.
    int passing;  // option sets that reach the system before the refused one
  };
  const Row rows[] = {
      {"the interval refused", 1},
      {"the count refused", 2},
      {"SO_KEEPALIVE refused", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Socket s(-1);
    s.Create(AF_INET, SOCK_STREAM, 0);
    s.SetKeepAlive(10, 5, 3);
    const int fd = s.GetHandle();
    // Keep-alive is switched off behind the class's back while 10, 5 and 3 stay set. Putting the
    // earlier state back must then leave it off, which a plain repeat of SetKeepAlive(10, 5, 3)
    // would not do.
    int keepAlive = 0;
    socklen_t length = sizeof keepAlive;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, length);
    recorder.Clear();
    // Only one set is refused, so the later ones that restore the old values reach the system
    // again.
    fake::PassThrough("setsockopt", row.passing);
    fake::Inject("setsockopt", -1, ENOBUFS);
    EXPECT_THROW(s.SetKeepAlive(20, 6, 4), SocketException);
    EXPECT_EQ(LastSocketError(), ENOBUFS);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    // With two sets passed, the idle time had become 20 and the interval 6; reading 10 and 5 here
    // shows that they were undone.
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  }

  // The earlier values cannot be read: nothing is set.
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  // With the old values unknown, a later failure could not be undone, so the call has to give up
  // before its first setsockopt.
  fake::Inject("getsockopt", -1, ENOBUFS);
  fake::Recording recording;
  EXPECT_THROW(s.SetKeepAlive(20, 6, 4), SocketException);
  EXPECT_EQ(LastSocketError(), ENOBUFS);
  EXPECT_TRUE(CallsTo(recording.Stop(), "setsockopt").empty());
}

}  // namespace
}  // namespace orvo::test
