// The Poller on real loopback: readiness, the end of a stream, a reset, room to write, removal
// during a loop over the events, Wake from a thread and from a signal handler, signals that must
// not end a wait, many sockets, and the failures the kernel gives on demand.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Poller>
#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SignalStorm.h"

namespace orvo::test {
namespace {

// Runs a Poller against real sockets, threads and signals, so that the answers come from the
// kernel and not from a script. The usual path is to register a socket, cause an event through the
// raw far end, call Wait and compare the fields of the filled Event array. Wait returns 0 both for
// a Wake and for a timeout, so the tests tell the two apart by elapsed time, with upper bounds set
// far from the expected value to tolerate a slow machine. Waits that might spin or hang run on a
// guarded second thread. Tests that need many sockets first raise the descriptor limit and skip
// when the system refuses.
typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so `poller` starts without registrations or
// pending wakes. Within one test, rows and loop rounds share it, and each round has to remove what
// it added before the next begins.
class PollerTest : public CheckedTest {
 protected:
  // Waits up to two seconds for one event; fails the test unless exactly one comes.
  Poller::Event WaitForOne(Poller& poller) {
    // There is room for four events although one is expected, so a surplus event shows as a count
    // of 2 instead of being cut off by the array. The check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value. After a failure the returned event may still hold
    // the poison, so its socket may be compared but not dereferenced.
    Poller::Event events[4];
    Poison(events);
    EXPECT_EQ(poller.Wait(events, 4, 2000), 1);
    return events[0];
  }

  // Fills the array with values a correct Wait has to overwrite: a socket pointer of 1 and every
  // flag true. A flag that Wait left unset would then fail the EXPECT_FALSE checks instead of
  // passing by luck.
  static void Poison(Poller::Event (&events)[4]) {
    for (Poller::Event& event : events) event = {reinterpret_cast<Socket*>(1), nullptr, true, true, true, true};
  }

  Poller poller;
};

// Gives a raw descriptor an abortive close: the peer sees a reset, not an end of stream.
void Reset(Fd& fd) {
  // l_onoff 1 with l_linger 0 makes the close discard unsent data and send a reset. The option has
  // to be set while the descriptor is still open, so it comes before fd.Reset().
  linger abortive{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  fd.Reset();
}

// Raises the soft descriptor limit to `needed` where it is lower; why it cannot, or empty.
std::string RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "the descriptor limit cannot be read";
  if (limit.rlim_cur >= needed) return "";
  if (limit.rlim_max < needed) {
    return "the system allows " + std::to_string(limit.rlim_max) + " descriptors, " + std::to_string(needed) +
           " are needed";
  }
  // Only the soft limit changes; rlim_max goes back as it was read, which needs no privilege. The
  // new limit holds for the whole process and is not put back, so a later call with a smaller need
  // returns at the first comparison.
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "the descriptor limit cannot be raised";
  return "";
}

TEST_F(PollerTest, ReportsDataWithTheSocketAndItsContext) {
  TcpPair pair;
  int tag = 0;
  poller.Add(pair.client, Poller::kReadable, &tag);
  Poller::Event events[4];
  // Nothing has been sent yet, so 0 is right even though the idle connection could be written to:
  // only reading was asked for.
  EXPECT_EQ(poller.Wait(events, 4, 0), 0);

  SendAll(pair.server.Get(), "hello", 5);
  Poller::Event event = WaitForOne(poller);
  EXPECT_EQ(event.socket, &pair.client);
  EXPECT_EQ(event.context, &tag);
  EXPECT_TRUE(event.readable);
  EXPECT_FALSE(event.writable);
  EXPECT_FALSE(event.hangUp);
  EXPECT_FALSE(event.error);

  octet_t buffer[16];
  EXPECT_EQ(pair.client.TryRead(buffer, sizeof buffer), 5);
  EXPECT_EQ(poller.Wait(events, 4, 0), 0) << "level-triggered: nothing left to read, nothing reported";
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(PollerTest, ReportsTheEndOfTheStreamAsReadable) {
  TcpPair pair;
  poller.Add(pair.client, Poller::kReadable);
  ::shutdown(pair.server.Get(), SHUT_WR);
  Poller::Event event = WaitForOne(poller);
  EXPECT_TRUE(event.readable);
  EXPECT_FALSE(event.error);
  octet_t buffer[16];
  // 0 is the end of the stream, distinct from the -1 that TryRead gives when it would have to
  // wait. The shutdown closed one direction only, so this is no reset and `error` stays false.
  EXPECT_EQ(pair.client.TryRead(buffer, sizeof buffer), 0);
}

TEST_F(PollerTest, ReportsAResetAsHangUpAndErrorEvenWithNothingAsked) {
  TcpPair pair;
  poller.Add(pair.client, Poller::kReadable);
  // Add refuses an interest of 0, so a registration that asks for nothing is reached only through
  // Modify. epoll reports hang-up and error whatever the interest is, which is why the reset below
  // still arrives.
  poller.Modify(pair.client, 0);
  Reset(pair.server);
  Poller::Event event = WaitForOne(poller);
  EXPECT_EQ(event.socket, &pair.client);
  EXPECT_TRUE(event.hangUp);
  EXPECT_TRUE(event.error);
  EXPECT_FALSE(event.readable) << "not asked for";
  EXPECT_FALSE(event.writable) << "not asked for";
  octet_t buffer[16];
  EXPECT_THROW(pair.client.TryRead(buffer, sizeof buffer), SocketException);
  EXPECT_EQ(LastSocketError(), ECONNRESET);
}

TEST_F(PollerTest, ReportsWritableOnceAFullBufferDrains) {
  TcpPair pair;
  const std::vector<unsigned char> chunk(1 << 16, 0x5a);
  size_t queued = 0;
  // The loop is bounded at 4096 chunks of 65536 bytes, 256 MiB, so it ends even if the buffers
  // keep growing. TryWrite may take part of a chunk, so `queued` adds up what was really taken;
  // the server must later read exactly that many bytes.
  for (int i = 0; i < 4096; ++i) {
    ssize_t taken = pair.client.TryWrite(chunk.data(), static_cast<ssize_t>(chunk.size()));
    if (taken == -1) break;
    queued += static_cast<size_t>(taken);
  }
  // One more byte tells a full buffer from a loop that merely ran out of rounds. It must be
  // refused, which also keeps `queued` exact.
  ASSERT_EQ(pair.client.TryWrite(chunk.data(), 1), -1) << "the buffers never filled";

  poller.Add(pair.client, Poller::kWritable);
  Poller::Event events[4];
  EXPECT_EQ(poller.Wait(events, 4, 100), 0) << "no room yet";
  EXPECT_EQ(ReadExactly(pair.server.Get(), queued).size(), queued);
  Poller::Event event = WaitForOne(poller);
  EXPECT_TRUE(event.writable);
  EXPECT_FALSE(event.readable);
}

TEST_F(PollerTest, ModifyKeepsTheContextOrReplacesIt) {
  TcpPair pair;
  int first = 1, second = 2;
  poller.Add(pair.client, Poller::kReadable, &first);
  // The form without a context argument keeps &first; the later call with three arguments replaces
  // it. An idle connection is writable at once, so neither wait needs the peer to act.
  poller.Modify(pair.client, Poller::kWritable);
  EXPECT_EQ(WaitForOne(poller).context, &first);
  poller.Modify(pair.client, Poller::kReadable | Poller::kWritable, &second);
  Poller::Event event = WaitForOne(poller);
  EXPECT_EQ(event.context, &second);
  EXPECT_TRUE(event.writable);
  EXPECT_FALSE(event.readable);
}

TEST_F(PollerTest, ARemovalDuringALoopOverTheEventsClearsTheLaterEntries) {
  // Two connections with data; handling either removes and deletes the other.
  std::vector<std::unique_ptr<TcpPair>> pairs;
  pairs.push_back(std::make_unique<TcpPair>());
  pairs.push_back(std::make_unique<TcpPair>());
  std::unique_ptr<Socket> sockets[2];
  for (int i = 0; i < 2; ++i) {
    // Release takes the handle out of the pair, so each Socket can be deleted on its own while the
    // pair keeps the server end open.
    sockets[i] = std::make_unique<Socket>(pairs[i]->client.Release());
    poller.Add(*sockets[i], Poller::kReadable, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    SendAll(pairs[i]->server.Get(), "x", 1);
  }
  Poller::Event events[4];
  int n = 0;
  // Both events must be in one array, but the two bytes may arrive at different moments. Repeating
  // the Wait is harmless because nothing is read: a socket that was ready stays ready and is
  // reported again beside the other.
  for (int attempt = 0; attempt < 50 && n < 2; ++attempt) n = poller.Wait(events, 4, 100);
  ASSERT_EQ(n, 2);

  int handled = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].socket == nullptr) continue;
    ++handled;
    // The context is the index, so 1 - 0 gives 1 and 1 - 1 gives 0. If events[0] carries context
    // 1, the loop removes sockets[0], whose entry is events[1]; that entry becomes null and the
    // next round skips it, leaving `handled` at 1. Remove has to come before reset(), while the
    // Socket still exists and is open.
    const auto other = 1 - reinterpret_cast<intptr_t>(events[i].context);
    poller.Remove(*sockets[other]);
    sockets[other].reset();
  }
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(events[1].socket, nullptr);
  EXPECT_NE(events[0].socket, nullptr);
}

TEST_F(PollerTest, AfterAWaitThatReturnedNothingARemovalLeavesEarlierArraysAlone) {
  TcpPair pair;
  poller.Add(pair.client, Poller::kReadable);
  SendAll(pair.server.Get(), "x", 1);
  Poller::Event earlier[4];
  ASSERT_EQ(poller.Wait(earlier, 4, 2000), 1);
  octet_t byte;
  ASSERT_EQ(pair.client.TryRead(&byte, 1), 1);
  Poller::Event later[4];
  ASSERT_EQ(poller.Wait(later, 4, 0), 0);  // a loop that ends here may let `earlier` go
  // A Remove clears entries only in an array that the latest Wait filled. If it still reached back
  // to `earlier` after an empty Wait, it could write into an array whose scope had already ended.
  poller.Remove(pair.client);
  EXPECT_EQ(earlier[0].socket, &pair.client) << "a Wait that filled nothing came after it";
}

TEST_F(PollerTest, ARemovalOnAnotherThreadLeavesTheArrayAndStopsLaterEvents) {
  TcpPair pair;
  poller.Add(pair.client, Poller::kReadable);
  SendAll(pair.server.Get(), "x", 1);
  Poller::Event events[4];
  ASSERT_EQ(poller.Wait(events, 4, 2000), 1);
  // The array belongs to the thread that waited, and clearing it from another thread would race
  // with a loop reading it. The join finishes the removal before the checks, and the byte is left
  // unread, so the 0 from the next Wait is due to the removal alone.
  std::thread([&] { poller.Remove(pair.client); }).join();
  EXPECT_EQ(events[0].socket, &pair.client);
  EXPECT_EQ(poller.Wait(events, 4, 0), 0) << "still readable, but removed";
}

TEST_F(PollerTest, WakeFromAnotherThreadEndsAWait) {
  TcpPair pair;
  poller.Add(pair.client, Poller::kReadable);
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(100));
    poller.Wake();
  });
  Poller::Event events[4];
  const auto start = Clock::now();
  // A timeout would also give 0, so the time check that follows is what shows the Wake ended the
  // Wait: ten seconds allowed, fewer than five used.
  EXPECT_EQ(poller.Wait(events, 4, 10000), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  waker.join();
}

TEST_F(PollerTest, SeveralWakesBeforeAWaitGiveOneEarlyReturn) {
  poller.Wake();
  poller.Wake();
  poller.Wake();
  Poller::Event events[4];
  auto start = Clock::now();
  EXPECT_EQ(poller.Wait(events, 4, 10000), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  // The three Wakes merge into one, and the first Wait uses it up. A wake left over would end this
  // second Wait before its 200 ms.
  start = Clock::now();
  EXPECT_EQ(poller.Wait(events, 4, 200), 0);
  EXPECT_GE(Clock::now() - start, milliseconds(200)) << "the second Wait ran its full time";
}

// A signal handler receives no pointer of its own, so the poller reaches it through this global.
// It is atomic because the handler can run between any two instructions, and null outside the one
// test that sets it.
std::atomic<Poller*> s_signalledPoller{nullptr};
void WakeFromHandler(int) {
  Poller* poller = s_signalledPoller.load();
  if (poller != nullptr) poller->Wake();
}

TEST_F(PollerTest, WakeFromASignalHandlerEndsAWait) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = &WakeFromHandler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR2, &action, &previous);
  s_signalledPoller = &poller;
  // The signal is aimed at the waiting thread, not at the process, so the handler interrupts the
  // very Wait it has to end and calls Wake on the same thread.
  const pthread_t waiter = ::pthread_self();
  std::thread signaller([waiter] {
    std::this_thread::sleep_for(milliseconds(100));
    ::pthread_kill(waiter, SIGUSR2);
  });
  Poller::Event events[4];
  const auto start = Clock::now();
  EXPECT_EQ(poller.Wait(events, 4, 10000), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  signaller.join();
  s_signalledPoller = nullptr;
  ::sigaction(SIGUSR2, &previous, nullptr);
}

// `count` sockets that stay readable, one descriptor each: the near ends of socket pairs whose
// far ends wrote a byte and closed. All registered with `poller` until the end.
class ReadySockets {
 public:
  // The space is reserved up front because the poller hands back the address of each registered
  // Socket; a vector that grew would move them. `far` closes at the end of each round, leaving one
  // descriptor per socket. The byte and the end of the stream stay queued, so a near end that
  // nobody reads stays readable.
  ReadySockets(Poller& poller, int count) : m_poller(poller) {
    m_sockets.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
      m_sockets.emplace_back(ends[0]);
      Fd far(ends[1]);
      SendAll(far.Get(), "!", 1);
      poller.Add(m_sockets.back(), Poller::kReadable);
    }
  }
  // The body runs before m_sockets is destroyed, so every socket is removed while it is still
  // open.
  ~ReadySockets() {
    for (Socket& socket : m_sockets) m_poller.Remove(socket);
  }
  ReadySockets(const ReadySockets&) = delete;
  ReadySockets& operator=(const ReadySockets&) = delete;

 private:
  Poller& m_poller;
  std::vector<Socket> m_sockets;
};

TEST_F(PollerTest, WakeEndsTheRunningOrNextWaitHoweverManySocketsAreReady) {
  for (const int count : {100, 10000}) {
    SCOPED_TRACE(std::to_string(count) + " ready sockets");
    const std::string limit = RaiseDescriptorLimit(static_cast<rlim_t>(count) + 256);
    if (!limit.empty()) GTEST_SKIP() << limit;
    const int before = OpenDescriptorCount();
    {
      ReadySockets ready(poller, count);
      // With room for a single event, the wake competes with every ready socket for the one place.
      // A Wait that treated it as just another event could report thousands of sockets before
      // noticing it.
      Poller::Event events[1];
      poller.Wake();
      EXPECT_EQ(poller.Wait(events, 1, 2000), 0) << "a Wake while no Wait ran: the next returns 0";
      int reported = 0;
      // The loop makes count + 1 calls, so 100 sockets give 101 Waits that report one event each.
      // A wake still pending would turn one of them into a 0 and the sum into 100.
      for (int i = 0; i <= count; ++i) reported += poller.Wait(events, 1, 2000);
      EXPECT_EQ(reported, count + 1) << "the wake was taken: every socket came round and none returned 0";

      // The stop path of a server: a Wake from another thread while the loop waits again and again.
      std::atomic<bool> woken{false};
      std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(20));
        poller.Wake();
        woken = true;
      });
      int lateWaits = 0, waits = 0;
      const auto start = Clock::now();
      for (; waits < 10000000 && Clock::now() - start < milliseconds(5000); ++waits) {
        // Read before the Wait starts. `woken` is set after Wake has returned, so true here means
        // the Wake was complete and this Wait must return 0. A Wait already running when the Wake
        // came may still report a socket; it read false and is not counted as late.
        const bool afterWake = woken.load();
        if (poller.Wait(events, 1, 2000) == 0) break;
        lateWaits += afterWake ? 1 : 0;
      }
      waker.join();
      EXPECT_TRUE(woken.load());
      EXPECT_LT(Clock::now() - start, milliseconds(5000)) << "no Wait returned 0";
      EXPECT_EQ(lateWaits, 0) << "Waits that began after the Wake returned and still reported a socket";
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(PollerTest, AStormOfSignalsDoesNotEndAWaitEarly) {
  TcpPair pair;
  poller.Add(pair.client, Poller::kReadable);
  Poller::Event events[4];
  SignalStorm storm(::pthread_self(), 0, std::chrono::microseconds(1000));
  const auto start = Clock::now();
  EXPECT_EQ(poller.Wait(events, 4, 400), 0);
  const auto elapsed = Clock::now() - start;
  // The two bounds catch opposite mistakes: returning at the first signal falls short of 400 ms,
  // while starting the full 400 ms again after each signal would run on for as long as signals
  // keep coming.
  EXPECT_GE(elapsed, milliseconds(400));
  EXPECT_LT(elapsed, milliseconds(5000));
}

TEST_F(PollerTest, ServesTenThousandSockets) {
  const int kSockets = 10000;
  const std::string limit = RaiseDescriptorLimit(kSockets + 256);
  if (!limit.empty()) GTEST_SKIP() << limit;
  std::vector<Socket> sockets;
  sockets.reserve(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    // Datagram sockets need one descriptor each and no peer. Port 0 lets the system choose a free
    // port, which GetLocalPort supplies below so that a chosen socket can send to itself.
    sockets.emplace_back(-1);
    sockets.back().Create(AF_INET, SOCK_DGRAM, 0);
    sockets.back().Bind(Loopback(), 0);
    poller.Add(sockets.back(), Poller::kReadable, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
  }
  const std::vector<int> chosen = {0, 4321, kSockets - 1};
  for (int i : chosen) {
    sockets[i].WriteTo(reinterpret_cast<const octet_t*>("!"), 1, Loopback(), sockets[i].GetLocalPort());
  }
  std::vector<int> reported;
  Poller::Event events[64];
  // Several Waits may be needed, as the datagrams need not all be ready at once. Reading each one
  // stops its socket from being reported again; a duplicate would make the sorted list differ from
  // `chosen`, which is already in ascending order.
  for (int attempt = 0; attempt < 50 && reported.size() < chosen.size(); ++attempt) {
    int n = poller.Wait(events, 64, 100);
    for (int k = 0; k < n; ++k) {
      reported.push_back(static_cast<int>(reinterpret_cast<intptr_t>(events[k].context)));
      octet_t byte;
      EXPECT_EQ(events[k].socket->Read(&byte, 1), 1);
    }
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, chosen);
  for (Socket& socket : sockets) poller.Remove(socket);
}

// One way to break the rule "remove before closing", and how long the Wait is given.
struct ClosedWithoutRemove {
  const char* name;
  int closedSockets;        // one after the other, at one handle
  bool handleTaken;         // by a socket added after the close
  int timeoutMilliseconds;  // -1: until a Wake 300 ms in
};

// Counts the processor time of the calling thread only, so both readings must be taken on the
// thread that waits. A sleeping Wait uses almost none, while one that spins for 300 ms uses about
// 0.3 s, well over the 0.1 s allowed.
double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What a Wait on a thread of its own did.
struct GuardedWait {
  int result = -2;
  bool ended = false;  // by itself, within five seconds
  long long elapsedMilliseconds = 0;
  double cpuSeconds = 0;
};

// Runs poller.Wait(…, timeoutMilliseconds) on another thread, with a Wake `wakeAfter` in where
// that is not negative. A Wait still running after five seconds is ended by a Wake, so that one
// that spins fails the test instead of hanging it.
GuardedWait WaitGuarded(Poller& poller, int timeoutMilliseconds, milliseconds wakeAfter = milliseconds(-1)) {
  // The waiter writes its results here without a lock. They are read only after join(), which
  // orders those writes before the return; `ended` is written by this thread alone.
  GuardedWait outcome;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    const double cpuStart = ThreadCpuSeconds();
    const auto start = Clock::now();
    Poller::Event events[4];
    outcome.result = poller.Wait(events, 4, timeoutMilliseconds);
    outcome.elapsedMilliseconds = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    outcome.cpuSeconds = ThreadCpuSeconds() - cpuStart;
    done = true;
  });
  const auto start = Clock::now();
  // Starts as true when no Wake was asked for, so the loop below never sends one.
  bool woken = wakeAfter < milliseconds(0);
  for (int i = 0; i < 2000 && !done && Clock::now() - start < milliseconds(5000); ++i) {
    if (!woken && Clock::now() - start >= wakeAfter) {
      poller.Wake();
      woken = true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Taken before the rescue Wake, so a Wait that ends only because of that Wake still counts as
  // not having ended by itself.
  outcome.ended = done;
  if (!outcome.ended) poller.Wake();
  waiter.join();
  return outcome;
}

TEST_F(PollerTest, ASocketClosedWithoutRemoveWhileACopyStaysOpenIsDroppedAndNeverSpinsAWait) {
  const std::vector<ClosedWithoutRemove> rows = {
      {"its handle left free", 1, false, 300},
      {"its handle taken by a socket added next", 1, true, 300},
      {"its handle taken, a Wait without limit", 1, true, -1},
      {"two closed at one handle, then taken, a Wait without limit", 2, true, -1},
  };
  for (const ClosedWithoutRemove& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = OpenDescriptorCount();
    std::vector<Fd> peers, copies;
    std::vector<std::unique_ptr<Socket>> closed;  // alive, as the rule it breaks still asks
    int handle = -1;
    for (int k = 0; k < row.closedSockets; ++k) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      if (handle == -1) handle = ends[0];
      // Suppose 10 to 13 are the lowest free numbers. The pair takes 10 and 11, the copy takes 12
      // while 10 is still open, and the close frees 10. The next pair then gets 10 and 13, so the
      // second socket again has handle 10.
      ASSERT_EQ(ends[0], handle) << "the lowest free number comes next";
      peers.emplace_back(ends[1]);
      SetReceiveAndSendTimeouts(ends[1]);
      closed.push_back(std::make_unique<Socket>(ends[0]));
      poller.Add(*closed.back(), Poller::kReadable);
      copies.emplace_back(::dup(ends[0]));  // as a child would hold it: the file outlives the close
      // epoll ties an entry to the open file, not only to the number. The copy keeps that file
      // open, so the entry survives the close, and the unread byte keeps it ready. Its number no
      // longer leads to it, so an ordinary removal cannot reach it and a Wait could be woken by it
      // without end.
      closed.back()->Close();               // without Remove
      SendAll(ends[1], "x", 1);
    }

    int later[2] = {-1, -1};
    std::unique_ptr<Socket> taker;
    if (row.handleTaken) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, later), 0);
      ASSERT_EQ(later[0], handle) << "the lowest free number comes next";
      SetReceiveAndSendTimeouts(later[1]);
      taker = std::make_unique<Socket>(later[0]);
      poller.Add(*taker, Poller::kReadable);
    }

    // Rows with a time limit pass -1 and get no Wake; the rows without one get a Wake after 300
    // ms. Both kinds should therefore end after about 300 ms, with a result of 0.
    const GuardedWait wait =
        WaitGuarded(poller, row.timeoutMilliseconds, milliseconds(row.timeoutMilliseconds < 0 ? 300 : -1));
    EXPECT_TRUE(wait.ended) << "the Wait was still running after 5 s";
    EXPECT_EQ(wait.result, 0) << "nothing live was ready";
    if (row.timeoutMilliseconds >= 0) {
      EXPECT_GE(wait.elapsedMilliseconds, row.timeoutMilliseconds);
    }
    EXPECT_LT(wait.elapsedMilliseconds, 2000);
    EXPECT_LT(wait.cpuSeconds, 0.1) << "the Wait spun";

    const GuardedWait look = WaitGuarded(poller, 0);
    EXPECT_TRUE(look.ended) << "a Wait that does not wait was still running after 5 s";
    EXPECT_EQ(look.result, 0) << "the closed socket's entry stays dropped";
    if (row.handleTaken) {
      SendAll(later[1], "y", 1);
      Poller::Event events[4];
      ASSERT_EQ(poller.Wait(events, 4, 2000), 1) << "the socket that has the handle now is still served";
      EXPECT_EQ(events[0].socket, taker.get());
      // The poller lives on into the next row, so the taker is removed before it is closed;
      // otherwise this row would break the same rule by accident.
      poller.Remove(*taker);
      taker.reset();
      ::close(later[1]);
    }
    copies.clear();
    peers.clear();
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

// A call that fails: the checks it reports and the reason it leaves.
struct Failure {
  const char* name;
  std::function<void(Poller&, Socket&)> call;
  Strings checks;
  int error;
};

TEST_F(PollerTest, FailsWithTheChecksAndTheSystemsReasons) {
  // These strings must match the text of the Poller's own checks, so rewording a check there means
  // changing it here. A refused argument records its condition first and then the "0" that
  // accompanies each failure in this table; a refusal by the system records the "0" alone. The
  // `__null` in a later row is what NULL expands to in GCC and Clang.
  const std::string interestAdd = "interest >= kReadable && interest <= (kReadable | kWritable)";
  const std::string interestModify = "interest >= 0 && interest <= (kReadable | kWritable)";
  Poller::Event events[4];
  const std::vector<Failure> rows = {
      {"add twice",
       [](Poller& p, Socket& s) {
         // The first Add has to succeed: EEXIST can come only from a second registration of the
         // same handle.
         p.Add(s, Poller::kReadable);
         p.Add(s, Poller::kReadable);
       },
       {"0"},
       EEXIST},
      {"modify unknown", [](Poller& p, Socket& s) { p.Modify(s, Poller::kReadable); }, {"0"}, ENOENT},
      {"modify unknown, context", [](Poller& p, Socket& s) { p.Modify(s, 0, &p); }, {"0"}, ENOENT},
      {"remove unknown", [](Poller& p, Socket& s) { p.Remove(s); }, {"0"}, ENOENT},
      {"remove twice",
       [](Poller& p, Socket& s) {
         p.Add(s, Poller::kWritable);
         p.Remove(s);
         p.Remove(s);
       },
       {"0"},
       ENOENT},
      {"add closed",
       [](Poller& p, Socket&) {
         Socket closed(-1);
         p.Add(closed, Poller::kReadable);
       },
       {kOpenCheck, "0"},
       EBADF},
      {"modify closed",
       [](Poller& p, Socket&) {
         Socket closed(-1);
         p.Modify(closed, 0);
       },
       {kOpenCheck, "0"},
       EBADF},
      {"remove closed",
       [](Poller& p, Socket&) {
         Socket closed(-1);
         p.Remove(closed);
       },
       {kOpenCheck, "0"},
       EBADF},
      {"add nothing", [](Poller& p, Socket& s) { p.Add(s, 0); }, {interestAdd, "0"}, EINVAL},
      {"add too much", [](Poller& p, Socket& s) { p.Add(s, 4); }, {interestAdd, "0"}, EINVAL},
      {"modify negative", [](Poller& p, Socket& s) { p.Modify(s, -1); }, {interestModify, "0"}, EINVAL},
      {"modify too much", [](Poller& p, Socket& s) { p.Modify(s, 3 + 4, nullptr); }, {interestModify, "0"}, EINVAL},
      {"wait without events", [](Poller& p, Socket&) { p.Wait(nullptr, 4, 0); }, {"events != __null", "0"}, EINVAL},
      {"wait for none", [&](Poller& p, Socket&) { p.Wait(events, 0, 0); }, {"maxEvents > 0", "0"}, EINVAL},
  };
  for (const Failure& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own Poller and connection, so a registration left by one row cannot change
    // the reason another row fails. The recorder is cleared and the descriptors counted after both
    // are built, so only the failing call is measured.
    Poller fresh;
    TcpPair pair;
    recorder.Clear();
    const int before = OpenDescriptorCount();
    EXPECT_THROW(row.call(fresh, pair.client), SocketException);
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(LastSocketError(), row.error);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(PollerTest, OpensTwoDescriptorsAndClosesThem) {
  const int before = OpenDescriptorCount();
  {
    Poller another;
    // The two are the epoll instance and the event counter behind Wake.
    EXPECT_EQ(OpenDescriptorCount(), before + 2);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace orvo::test
