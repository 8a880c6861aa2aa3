// RelaySocket through the system-call fake: splice refused or without a pipe, each failing call,
// an interrupted one made again, and a stalled sink on the copying path.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/FakeCallNames.h"
#include "support/Loopback.h"
#include "support/StalledRelay.h"

namespace orvo::test {
namespace {

// Runs RelaySocket with chosen system calls made to fail, then compares what it returned, counted,
// delivered and called. Small streams are queued beforehand on one thread, through
// RelayWaitingBytes or by hand, and the sink is read only after the relay returns; large ones go
// through RelayThroughSockets or RelayWithStalls, with callbacks that install the faults. Scripted
// steps are shared state, used up in order by calls of the same name, so they are installed after
// the setup traffic and just before the relay. The recorded calls then show whether splicing or
// copying carried the bytes.
class SocketRelayCallsTest : public fake::FakeTest {};

using fake::Fail;
using fake::Pass;
using Steps = std::vector<fake::Scripted>;

// The splice calls' results, in order.
std::vector<long> SpliceResults(const std::vector<Call>& calls) {
  // Failed calls are kept too, as their negative result, so the list shows attempts as well as
  // bytes moved.
  std::vector<long> results;
  for (const Call& call : CallsTo(calls, "splice")) results.push_back(call.result);
  return results;
}

// What a relay of bytes that were all waiting (followed by the end of the stream) did.
struct Relayed {
  bool threw = false;
  int error = 0;
  // Stays -1 when the relay throws, because the assignment from RelaySocket never happens; 0 is a
  // valid result for an empty stream.
  ssize_t moved = -1;
  ssize_t counted = -1;  // LastTransferCount() afterwards
  Bytes delivered;
  std::vector<Call> calls;
  int descriptorsLost = 0;
};

// Everything happens on one thread: the input is sent before anything reads it, and the output is
// read only after the relay returns. The data must therefore fit in the socket buffers on both
// sides, or the helper would block.
Relayed RelayWaitingBytes(const Bytes& data, const Steps& steps) {
  RawPair inbound, outbound;
  SendAll(inbound.far.Get(), data.data(), data.size());
  ::shutdown(inbound.far.Get(), SHUT_WR);
  Socket from(inbound.near.Release());
  Socket to(outbound.near.Release());
  Relayed relayed;
  // Counted once both sockets are open, and compared while they still are, so the difference is
  // only what the relay itself left behind.
  const int descriptors = OpenDescriptorCount();
  // An earlier count, which every relay must replace; its bytes go back to `from`'s peer, unread.
  from.WriteAll(reinterpret_cast<const octet_t*>("poison!"), 7);
  // Installed after the setup traffic, which would otherwise use up steps meant for the relay.
  fake::Script(steps);
  fake::Recording recording;
  try {
    relayed.moved = RelaySocket(from, to);
  } catch (const SocketException&) {
    relayed.threw = true;
    relayed.error = LastSocketError();
  }
  relayed.counted = LastTransferCount();
  relayed.calls = recording.Stop();
  // Steps the relay never reached must not act on the shutdown and the reads below.
  fake::Reset();
  relayed.descriptorsLost = OpenDescriptorCount() - descriptors;
  // Ends the stream towards the peer; without it ReadAll would wait for more after the last byte.
  to.ShutDown(SHUT_WR);
  relayed.delivered = ReadAll(outbound.far.Get());
  return relayed;
}

TEST_F(SocketRelayCallsTest, WhereSpliceIsRefusedCopyingGivesTheSameResult) {
  struct Refusal {
    const char* name;
    Steps steps;
    size_t splices;                // splice calls made, the refused one included, for a non-empty stream
    Strings untakenAtEndOfStream;  // steps an empty stream never reaches: its first splice ends it
  };
  // A refusal on the first splice leaves nothing in the pipe, so one splice is made. In the last
  // row the first splice has already taken bytes from the source, and the second is refused: two
  // splices, and the relay has to empty the pipe by other means before it reads the source again,
  // or the order breaks.
  const Refusal refusals[] = {
      {"from refuses (EINVAL)", {Fail("splice", EINVAL)}, 1, {}},
      {"from refuses (ENOSYS)", {Fail("splice", ENOSYS)}, 1, {}},
      {"to refuses: the bytes in the pipe go first", {Pass("splice"), Fail("splice", EINVAL)}, 2, {"splice"}},
  };
  const size_t sizes[] = {0, 1, 1399, 1400, 1401, 64u << 20};
  for (const Refusal& refusal : refusals) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(refusal.name) + ", " + std::to_string(size) + " bytes");
      const Bytes data = RandomBytes(size, static_cast<unsigned>(size) + 3);
      const int descriptors = OpenDescriptorCount();
      ssize_t moved = -1;
      std::vector<Call> calls;
      // Optional because two callbacks share it: the last one starts it once the connections
      // exist, the relay callback stops it. Stopping it there keeps later traffic out of the list.
      std::optional<fake::Recording> recording;  // from the moment the connections exist
      RelayOutcome outcome = RelayThroughSockets(
          data, 65536,
          [&](Socket& source, Socket& sink) {
            moved = RelaySocket(source, sink);
            calls = recording->Stop();
          },
          [&] {
            fake::Script(refusal.steps);
            recording.emplace();
          });
      // With size 0, the passed splice in the last row returns 0 and ends the relay, so the
      // scripted failure behind it is left over. The other rows use their single step even then,
      // since the first splice is always attempted.
      EXPECT_EQ(fake::TakeUnconsumed(), size == 0 ? refusal.untakenAtEndOfStream : Strings{});
      EXPECT_FALSE(outcome.relayFailed);
      EXPECT_EQ(moved, static_cast<ssize_t>(size));
      ASSERT_EQ(outcome.received.size(), size);
      EXPECT_EQ(Checksum(outcome.received), Checksum(data));
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
      if (size > 0) {
        EXPECT_EQ(CallsTo(calls, "splice").size(), refusal.splices) << "no splice after the refusal";
        // A recv on the source's descriptor can only come from the copying path; matching the
        // descriptor keeps the receiving peer's own reads from counting.
        bool copied = std::any_of(calls.begin(), calls.end(), [&](const Call& call) {
          return call.function == "recv" && call.fd == outcome.sourceFd;
        });
        EXPECT_TRUE(copied) << "the rest went by copying";
      }
    }
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketRelayCallsTest, EachFailingCallEndsInSocketExceptionAndEachInterruptedOneIsMadeAgain) {
  struct Row {
    const char* name;
    Steps steps;
    int error;                // 0: the relay completes
    bool somethingDelivered;  // what went before the failure reached `to`
  };
  // With 40000 bytes waiting, the splices alternate: the first fills the pipe, the second empties
  // it into `to`, the third goes back to `from`. So {Pass, Fail} hits the sink and {Pass, Pass,
  // Fail} hits the source after delivery has begun. EINVAL on the first splice switches to
  // copying, while on the third it is an error. For fcntl, the passed call reads flags and the
  // failed one sets the pipe size, which the relay can do without.
  const Row rows[] = {
      {"pipe2 fails", {Fail("pipe2", EINVAL)}, EINVAL, false},
      {"no descriptor left for the pipe: the copying path needs none", {Fail("pipe2", EMFILE)}, 0, true},
      {"the splice from `from` fails", {Fail("splice", ECONNRESET)}, ECONNRESET, false},
      {"the splice into `to` fails", {Pass("splice"), Fail("splice", EPIPE)}, EPIPE, false},
      {"a later splice from `from` fails",
       {Pass("splice"), Pass("splice"), Fail("splice", ECONNRESET)},
       ECONNRESET,
       true},
      {"EINVAL after bytes have moved is a failure",
       {Pass("splice"), Pass("splice"), Fail("splice", EINVAL)},
       EINVAL,
       true},
      {"a splice into `to` that takes nothing", {Pass("splice"), {"splice", 0}}, EIO, false},
      {"the copying path's recv fails", {Fail("splice", EINVAL), Fail("recv", ECONNRESET)}, ECONNRESET, false},
      {"the copying path's send fails", {Fail("splice", EINVAL), Fail("send", EPIPE)}, EPIPE, false},
      {"the pipe is refused the larger size", {Pass("fcntl"), Fail("fcntl", EPERM)}, 0, true},
      {"an interrupted splice from `from`", {Fail("splice", EINTR)}, 0, true},
      {"an interrupted splice into `to`", {Pass("splice"), Fail("splice", EINTR)}, 0, true},
      {"an interrupted recv when copying", {Fail("splice", EINVAL), Fail("recv", EINTR)}, 0, true},
      {"an interrupted send when copying", {Fail("splice", EINVAL), Fail("send", EINTR)}, 0, true},
  };
  const Bytes data = RandomBytes(40000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row expects its own list of checks, so the previous row's must go.
    recorder.Clear();
    Relayed relayed = RelayWaitingBytes(data, row.steps);
    EXPECT_EQ(relayed.threw, row.error != 0);
    // The field keeps its initial 0 when nothing was thrown, so one comparison serves both kinds
    // of row.
    EXPECT_EQ(relayed.error, row.error) << SocketErrorText(relayed.error).c_str();
    EXPECT_EQ(recorder.Checks(), row.error != 0 ? Strings{"0"} : Strings{});
    EXPECT_EQ(relayed.descriptorsLost, 0);
    // When the splice into `to` fails, bytes have left `from` but none arrived, so the count must
    // be 0: neither the amount put in the pipe nor the 7 from the earlier write.
    EXPECT_EQ(relayed.counted, static_cast<ssize_t>(relayed.delivered.size())) << "the count is what `to` got";
    if (row.error == 0) {
      EXPECT_EQ(relayed.moved, static_cast<ssize_t>(data.size()));
      EXPECT_TRUE(relayed.delivered == data);
    } else {
      // The bytes that went before the failure are the stream's first ones.
      EXPECT_EQ(!relayed.delivered.empty(), row.somethingDelivered);
      EXPECT_TRUE(std::equal(relayed.delivered.begin(), relayed.delivered.end(), data.begin()));
    }
    for (const Call& pipe : CallsTo(relayed.calls, "pipe2")) {
      // A failed pipe2 gave no descriptors, so there are no ends to look up.
      if (pipe.result != 0) continue;
      EXPECT_FALSE(IsOpenDescriptor(pipe.readEnd));
      EXPECT_FALSE(IsOpenDescriptor(pipe.writeEnd));
    }
  }
}

TEST_F(SocketRelayCallsTest, SplicesThroughAOneMiBPipeClosedOnExec) {
  Relayed relayed = RelayWaitingBytes(RandomBytes(1000), {});
  EXPECT_EQ(relayed.moved, 1000);
  auto pipes = CallsTo(relayed.calls, "pipe2");
  // Asserted, since the lines below index the first element.
  ASSERT_EQ(pipes.size(), 1u);
  EXPECT_EQ(pipes[0].flags, O_CLOEXEC);
  // The other fcntl reads `to`'s flags, before the pipe exists.
  auto fcntls = CallsTo(relayed.calls, "fcntl");
  ASSERT_EQ(fcntls.size(), 2u);
  EXPECT_EQ(fcntls[0].command, F_GETFL);
  // Drops the F_GETFL call, leaving the one that resizes the pipe at index 0.
  fcntls.erase(fcntls.begin());
  EXPECT_EQ(fcntls[0].fd, pipes[0].writeEnd);
  EXPECT_EQ(fcntls[0].command, F_SETPIPE_SZ);
  // 1 << 20 is 1048576 bytes.
  EXPECT_EQ(fcntls[0].argument, 1 << 20);
  EXPECT_EQ(SpliceResults(relayed.calls), (std::vector<long>{1000, 1000, 0})) << "in, out, end of stream";
  EXPECT_TRUE(CallsTo(relayed.calls, "recv").empty());
  EXPECT_TRUE(CallsTo(relayed.calls, "send").empty());
}

TEST_F(SocketRelayCallsTest, ARelayWithoutAPipeCopiesInstead) {
  for (int error : {EMFILE, ENFILE}) {
    SCOPED_TRACE(SocketErrorText(error).c_str());
    const Bytes data = RandomBytes(3u << 20, static_cast<unsigned>(error));
    const int descriptors = OpenDescriptorCount();
    ssize_t moved = -1;
    std::vector<Call> calls;
    RelayOutcome outcome = RelayThroughSockets(
        data, 65536,
        [&](Socket& source, Socket& sink) {
          // Started inside the relay callback, so the list holds no calls from setting up the
          // connections.
          fake::Recording recording;
          moved = RelaySocket(source, sink);
          calls = recording.Stop();
        },
        [&] { fake::Inject("pipe2", -1, error); });
    EXPECT_FALSE(outcome.relayFailed) << SocketErrorText(outcome.relayError).c_str();
    EXPECT_EQ(moved, static_cast<ssize_t>(data.size()));
    ASSERT_EQ(outcome.received.size(), data.size());
    EXPECT_EQ(Checksum(outcome.received), Checksum(data));
    // With no pipe there is nothing to splice through, so not even a first attempt is made.
    EXPECT_TRUE(CallsTo(calls, "splice").empty());
    EXPECT_FALSE(CallsTo(calls, "recv").empty()) << "the bytes went by copying";
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

TEST_F(SocketRelayCallsTest, ACopyingRelayResumedAfterAStallDeliversTheWholeStream) {
  const Bytes data = RandomBytes(16u << 20, 9);
  const int descriptors = OpenDescriptorCount();
  // The 100 ms write timeout turns a sink that takes nothing into a stall the caller sees, after
  // which the relay is called again. The last callback runs ahead of each of those calls, because
  // one injected refusal serves only one relay.
  StalledRelayOutcome outcome = RelayWithStalls(
      data, [](Socket&, Socket& to) { to.SetWriteTimeout(100); },
      [] {
        fake::TakeUnconsumed();              // a relay that stalled before its first splice left its refusal
        fake::Inject("splice", -1, EINVAL);  // so that every relay copies
      });
  // The final relay may leave its refusal unused as well.
  fake::TakeUnconsumed();
  EXPECT_EQ(outcome.otherError, 0) << SocketErrorText(outcome.otherError).c_str();
  EXPECT_TRUE(outcome.ended);
  EXPECT_GT(outcome.stalls, 0) << "the relay never stalled, so the test showed nothing";
  ASSERT_EQ(outcome.received.size(), data.size()) << "after " << outcome.stalls << " stalls";
  EXPECT_EQ(Checksum(outcome.received), Checksum(data));
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(SocketRelayCallsTest, BytesInThePipeStillGoWhenTheSinkRefusesThemForAWhile) {
  // The sink's splice fails with EAGAIN after bytes went into the pipe: they are waited for, not dropped.
  const Bytes data = RandomBytes(40000);
  RawPair in, out;
  SendAll(in.far.Get(), data.data(), data.size());
  ::shutdown(in.far.Get(), SHUT_WR);
  Socket from(in.near.Release());
  Socket to(out.near.Release());
  // Order matters: the first splice really moves bytes into the pipe, and only the second, into
  // `to`, reports EAGAIN.
  fake::PassThrough("splice");
  fake::Inject("splice", -1, EAGAIN);
  fake::Recording recording;
  // The full 40000 are returned although the sink refused once: the wait stays inside the relay
  // and is not reported as a stall.
  EXPECT_EQ(RelaySocket(from, to), static_cast<ssize_t>(data.size()));
  auto calls = recording.Stop();
  to.ShutDown(SHUT_WR);
  EXPECT_TRUE(ReadAll(out.far.Get()) == data);
  auto polls = CallsTo(calls, "poll");
  ASSERT_FALSE(polls.empty());
  // The wait must be for room in `to`. Polling `from` would return at once, since its stream has
  // already ended, and say nothing about the sink.
  EXPECT_EQ(polls[0].fd, to.GetHandle());
  EXPECT_EQ(polls[0].events, POLLOUT);
  EXPECT_EQ(recorder.Checks(), Strings{});
}

}  // namespace
}  // namespace orvo::test
