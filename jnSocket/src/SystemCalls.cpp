/*
 * Holds the system-call helpers that compute something around their call: flag changes, waits that
 * outlast signals, and conversions of clock ticks, buffer fill and timeouts. PollFor is the base
 * of the waiting: WaitWithin hands it what is left of a limit, and WaitAfterInterrupt first reads
 * that limit from the socket. Durations are rounded up to whole milliseconds, so that no wait ends
 * early.
 */
#include "SystemCalls.h"

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace orvo::sys {

bool SetDescriptorFlag(SOCKET handle, int getCommand, int setCommand, int flag, bool on) {
  int flags = ControlDescriptor(handle, getCommand);
  if (flags == -1) return false;
  // The set command replaces the whole flag word, so the other flags are carried over from the
  // read.
  int wanted = on ? (flags | flag) : (flags & ~flag);
  return wanted == flags || ControlDescriptor(handle, setCommand, wanted) != -1;
}

int PollFor(SOCKET handle, short events, int timeoutMilliseconds) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int wait = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
  for (;;) {
    pollfd entry;
    entry.fd = handle;
    entry.events = events;
    entry.revents = 0;
    int ready = ::poll(&entry, 1, wait);
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    if (wait < 0) continue;
    // Rounded up: 0.3 ms left polls for 1 ms more. Past the deadline, a last poll with 0 still
    // finds an event that is already there.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
}

int CoarseTickMilliseconds() {
  timespec tick{};
  ::clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
  // 4000000 ns gives 4, 4000250 ns gives 5.
  const long long milliseconds = static_cast<long long>(tick.tv_sec) * 1000 + (tick.tv_nsec + 999999) / 1000000;
  return milliseconds > 0 ? static_cast<int>(milliseconds) : 1;
}

int SendBufferRoom(SOCKET handle, long& room) {
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (GetOption(handle, SOL_SOCKET, SO_MEMINFO, memory, length) != 0) return -1;
  // A TCP socket counts what it holds as queued; others (a local socket) as still in flight.
  const long held = std::max(memory[SK_MEMINFO_WMEM_QUEUED], memory[SK_MEMINFO_WMEM_ALLOC]);
  // Signed, because the socket can hold more than its buffer size: 1000 less 1200 held gives -200.
  room = static_cast<long>(memory[SK_MEMINFO_SNDBUF]) - held;
  return 0;
}

int ReadTimeout(SOCKET handle, int option, int& milliseconds) {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  if (GetOption(handle, SOL_SOCKET, option, &timeout, length) != 0) return -1;
  const long long total = static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000;
  // The system's zero means no timeout, which poll spells -1. 1500 us counts as 2 ms, so a tiny
  // timeout never turns into 0.
  milliseconds = total == 0 ? -1 : total > INT_MAX ? INT_MAX : static_cast<int>(total);
  return 0;
}

int ProgressClock::WaitWithin(SOCKET handle, short events, int limitMilliseconds) {
  if (limitMilliseconds < 0) return PollFor(handle, events, -1);
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point now = Clock::now();
  if (!m_started) {
    // Nothing noted yet: the time without progress counts from here.
    m_lastProgress = now;
    m_started = true;
  }
  // With a limit of 500 ms and progress 200 ms ago, 300 ms are left; once the limit has passed,
  // the poll only looks.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(m_lastProgress + std::chrono::milliseconds(limitMilliseconds) - now)
          .count();
  return PollFor(handle, events, left > 0 ? static_cast<int>(left) : 0);
}

int ProgressClock::WaitAfterInterrupt(SOCKET handle, short events, int timeoutOption) {
  int limit = -1;
  if (ReadTimeout(handle, timeoutOption, limit) != 0) return errno;
  if (limit < 0) return 0;
  const int ready = WaitWithin(handle, events, limit);
  if (ready < 0) return errno;
  return ready > 0 ? 0 : EAGAIN;
}

}  // namespace orvo::sys
