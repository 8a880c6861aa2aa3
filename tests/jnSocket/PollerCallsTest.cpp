// The Poller and the calls that never wait, through the system-call fake: what they ask of the
// system, and the failures the kernel will not give on demand.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Poller>
#include <jnSocket/Socket>

#include "support/Loopback.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using Strings = std::vector<std::string>;
using fake::Call;
using fake::CallsTo;
using fake::Names;

// Checks which system calls the Poller, TryRead and TryWrite make, with which arguments and in
// which order, and how injected failures come out. A test injects results for a function, records
// while it makes the call, and then reads the recorded list. Injected results for one function are
// used in the order given, so an EINTR followed by a second result scripts an interrupted call and
// its repeat. Some tests carry on with real sockets afterwards, to show that a failure left the
// Poller usable.
class PollerCallsTest : public fake::FakeTest {};

TEST_F(PollerCallsTest, CreatesBothHandlesCloseOnExecAndWatchesTheWakeCounter) {
  fake::Recording recording;
  { Poller poller; }
  const std::vector<Call> calls = recording.Stop();
  // The first three calls come from the constructor and the two closes from the destructor, which
  // closes the wake counter before the epoll handle that watches it.
  ASSERT_EQ(Names(calls), (Strings{"epoll_create1", "eventfd", "epoll_ctl", "close", "close"}));
  EXPECT_EQ(calls[0].flags, EPOLL_CLOEXEC);
  // Masked, so the counter may carry further flags without failing the test; the epoll flags above
  // must match exactly.
  EXPECT_EQ(calls[1].flags & EFD_CLOEXEC, EFD_CLOEXEC);
  EXPECT_EQ(calls[2].fd, calls[0].result);
  EXPECT_EQ(calls[2].operation, EPOLL_CTL_ADD);
  EXPECT_EQ(calls[2].target, calls[1].result);
  EXPECT_EQ(calls[2].interest, static_cast<int>(EPOLLIN));
  EXPECT_EQ(calls[3].fd, calls[1].result);
  EXPECT_EQ(calls[4].fd, calls[0].result);
}

// A step that fails, and the calls made up to the end of the construction or Wait it fails.
struct FailingStep {
  const char* function;
  int error;
  Strings calls;
};

TEST_F(PollerCallsTest, AFailedCreationClosesWhatItOpenedAndThrowsTheReason) {
  const std::vector<FailingStep> rows = {
      {"epoll_create1", EMFILE, {"epoll_create1"}},
      {"eventfd", ENFILE, {"epoll_create1", "eventfd", "close"}},
      {"epoll_ctl", ENOMEM, {"epoll_create1", "eventfd", "epoll_ctl", "close", "close"}},
  };
  for (const FailingStep& row : rows) {
    SCOPED_TRACE(row.function);
    recorder.Clear();
    const int before = OpenDescriptorCount();
    fake::Inject(row.function, -1, row.error);
    fake::Recording recording;
    EXPECT_THROW(Poller poller, SocketException);
    const std::vector<Call> calls = recording.Stop();
    EXPECT_EQ(LastSocketError(), row.error);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    EXPECT_EQ(Names(calls), row.calls);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(PollerCallsTest, AnInterruptedWaitGoesOnForTheTimeLeft) {
  Poller poller;
  Poller::Event events[4];
  fake::Inject("epoll_wait", -1, EINTR);
  fake::Recording recording;
  EXPECT_EQ(poller.Wait(events, 4, 300), 0);
  std::vector<Call> waits = CallsTo(recording.Stop(), "epoll_wait");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].maxEvents, 4);
  EXPECT_EQ(waits[0].timeoutMilliseconds, 300);
  // The injected EINTR comes back at once, so nearly all of the 300 is left. The second wait may
  // get the full 300 but never more, and not 0, which would turn it into a poll.
  EXPECT_GT(waits[1].timeoutMilliseconds, 0);
  EXPECT_LE(waits[1].timeoutMilliseconds, 300);

  // Without a limit it goes on without one; the Wake ends it.
  poller.Wake();
  fake::Inject("epoll_wait", -1, EINTR);
  fake::Recording again;
  // The Wake came before the Wait and is still remembered, so a wait without limit ends with 0
  // events instead of hanging.
  EXPECT_EQ(poller.Wait(events, 4, -1), 0);
  waits = CallsTo(again.Stop(), "epoll_wait");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1].timeoutMilliseconds, -1);
}

TEST_F(PollerCallsTest, AFailedWaitThrowsTheReason) {
  Poller poller;
  Poller::Event events[4];
  fake::Inject("epoll_wait", -1, ENOMEM);
  // Unlike EINTR, any other reason ends the wait: ENOMEM reaches the caller without a second try.
  EXPECT_THROW(poller.Wait(events, 4, 0), SocketException);
  EXPECT_EQ(LastSocketError(), ENOMEM);
  EXPECT_EQ(recorder.Checks(), Strings{"0"});
}

TEST_F(PollerCallsTest, AFailedAddLeavesTheSocketUnregistered) {
  Poller poller;
  TcpPair pair;
  fake::Inject("epoll_ctl", -1, ENOSPC);
  EXPECT_THROW(poller.Add(pair.client, Poller::kWritable), SocketException);
  EXPECT_EQ(LastSocketError(), ENOSPC);
  Poller::Event events[4];
  // A fresh connection has room to write, so 0 events shows that the socket is not registered, not
  // that it is unready.
  EXPECT_EQ(poller.Wait(events, 4, 0), 0);
  poller.Add(pair.client, Poller::kWritable);  // not EEXIST: nothing was left behind
  EXPECT_EQ(poller.Wait(events, 4, 2000), 1);
  EXPECT_EQ(events[0].socket, &pair.client);
}

// The renewal that drops a socket closed without Remove: each of its steps failing.
TEST_F(PollerCallsTest, AFailedRenewalThrowsTheReasonAndTheNextWaitRenews) {
  const std::vector<FailingStep> rows = {
      {"epoll_create1", EMFILE, {"epoll_wait", "epoll_create1"}},
      {"epoll_ctl", ENOSPC, {"epoll_wait", "epoll_create1", "epoll_ctl", "close"}},
  };
  for (const FailingStep& row : rows) {
    SCOPED_TRACE(row.function);
    Poller poller;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Fd peer(ends[1]);
    Socket closed(ends[0]);
    poller.Add(closed, Poller::kReadable);
    Fd copy(::dup(ends[0]));
    closed.Close();  // without Remove: the copy keeps the entry ready
    ASSERT_EQ(::send(peer.Get(), "x", 1, MSG_NOSIGNAL), 1);
    const int before = OpenDescriptorCount();
    recorder.Clear();
    Poller::Event events[4];
    fake::Inject(row.function, -1, row.error);
    fake::Recording recording;
    EXPECT_THROW(poller.Wait(events, 4, 0), SocketException);
    EXPECT_EQ(Names(recording.Stop()), row.calls);
    EXPECT_EQ(LastSocketError(), row.error);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    EXPECT_EQ(OpenDescriptorCount(), before);

    fake::Recording again;
    EXPECT_EQ(poller.Wait(events, 4, 100), 0);
    EXPECT_EQ(CallsTo(again.Stop(), "epoll_create1").size(), 1u) << "met again, the stale entry is left behind";
    EXPECT_EQ(OpenDescriptorCount(), before) << "the new instance took the old one's place";
  }
}

// What happens to a registration between the system's answer and the Wait that delivers it.
struct ReAdded {
  const char* name;
  bool anotherSocket;  // closed after Remove, its number given to a new socket added in its place
};

// An event the system gave for a registration that was removed, and its number registered again,
// before the Wait took the lock: the older generation tells it from the new registration's.
TEST_F(PollerCallsTest, AnEventOfARegistrationRemovedAndAddedAgainBeforeItIsDeliveredIsDropped) {
  const std::vector<ReAdded> rows = {
      {"the same socket added again", false},
      {"its number taken by another socket", true},
  };
  for (const ReAdded& row : rows) {
    SCOPED_TRACE(row.name);
    Poller poller;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int handle = ends[0];
    Fd peer(ends[1]);
    SetReceiveAndSendTimeouts(ends[1]);
    auto first = std::make_unique<Socket>(ends[0]);
    int firstContext = 0, laterContext = 0;
    poller.Add(*first, Poller::kWritable, &firstContext);  // writable at once: the system answers
    std::unique_ptr<Socket> later;
    Fd laterPeer;
    fake::AfterNextCall("epoll_wait", [&] {
      poller.Remove(*first);
      if (row.anotherSocket) {
        first.reset();
        int next[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next) != 0) return;
        later = std::make_unique<Socket>(next[0]);
        laterPeer = Fd(next[1]);
      } else {
        later = std::move(first);
      }
      poller.Add(*later, Poller::kReadable, &laterContext);  // nothing to read yet
    });
    Poller::Event events[4];
    fake::Recording recording;
    EXPECT_EQ(poller.Wait(events, 4, 0), 0) << "the writable event of the earlier registration was delivered";
    ASSERT_NE(later, nullptr);
    ASSERT_EQ(later->GetHandle(), handle) << "the lowest free number comes next";
    EXPECT_EQ(CallsTo(recording.Stop(), "epoll_wait").size(), 1u);

    // The registration made in between is served as it asked.
    SendAll(row.anotherSocket ? laterPeer.Get() : peer.Get(), "x", 1);
    ASSERT_EQ(poller.Wait(events, 4, 2000), 1);
    EXPECT_EQ(events[0].socket, later.get());
    EXPECT_EQ(events[0].context, &laterContext);
    EXPECT_TRUE(events[0].readable);
    EXPECT_FALSE(events[0].writable);
    poller.Remove(*later);
  }
}

// One scripted result of the call that does not wait, and what TryRead/TryWrite make of it.
struct NowCall {
  const char* name;
  long result;
  int error;
  ssize_t expected;  // -2: throws
};

TEST_F(PollerCallsTest, TryReadAndTryWriteAskTheSystemNotToWait) {
  // EAGAIN and EWOULDBLOCK are the same number on Linux, so the first two rows differ only where a
  // system keeps them apart. Both become the return value -1, while ENOMEM is thrown.
  const std::vector<NowCall> rows = {
      {"would block", -1, EAGAIN, -1},
      {"would block (EWOULDBLOCK)", -1, EWOULDBLOCK, -1},
      {"a real failure", -1, ENOMEM, -2},
      {"a short count", 3, 0, 3},
  };
  for (const char* function : {"recv", "send"}) {
    for (const NowCall& row : rows) {
      SCOPED_TRACE(std::string(function) + ", " + row.name);
      TcpPair pair;
      octet_t buffer[8] = {};
      fake::Inject(function, -1, EINTR);  // made again: a call that does not wait cannot lose a signal's bytes
      fake::Inject(function, row.result, row.error);
      fake::Recording recording;
      // A throw leaves -2 in place, which keeps it apart from -1, the result for a call that would
      // block.
      ssize_t got = -2;
      try {
        got = std::string(function) == "recv" ? pair.client.TryRead(buffer, sizeof buffer)
                                              : pair.client.TryWrite(buffer, sizeof buffer);
      } catch (const SocketException&) {
        EXPECT_EQ(LastSocketError(), row.error);
      }
      EXPECT_EQ(got, row.expected);
      const std::vector<Call> calls = CallsTo(recording.Stop(), function);
      // The interrupted call and its repeat; the scripted result belongs to the second.
      ASSERT_EQ(calls.size(), 2u);
      // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, which by default
      // ends the process. recv raises no such signal and needs only MSG_DONTWAIT.
      const int flags = std::string(function) == "recv" ? MSG_DONTWAIT : MSG_DONTWAIT | MSG_NOSIGNAL;
      EXPECT_EQ(calls[1].flags, flags);
      EXPECT_EQ(calls[1].count, 8);
    }
  }
}

TEST_F(PollerCallsTest, TryReadOfNothingMakesNoCall) {
  TcpPair pair;
  octet_t buffer[1];
  fake::Recording recording;
  // A zero length returns 0 before the system is asked. The same 0 from a read with room means the
  // end of the stream.
  EXPECT_EQ(pair.client.TryRead(buffer, 0), 0);
  EXPECT_TRUE(CallsTo(recording.Stop(), "recv").empty());
}

}  // namespace
}  // namespace orvo::test
