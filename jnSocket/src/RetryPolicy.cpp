#include "RetryPolicy.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "SystemCalls.h"

namespace orvo::sys {

int PollFor(SOCKET handle, short events, int timeoutMilliseconds) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int wait = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
  for (;;) {
    const int ready = Poll(handle, events, wait);
    if (ready > 0) return 0;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
    if (wait < 0) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
}

int ProgressClock::WaitWithin(SOCKET handle, short events, int limitMilliseconds) {
  int error = 0;
  if (limitMilliseconds < 0) {
    error = PollFor(handle, events, -1);
  } else {
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point now = Clock::now();
    if (!m_started) {
      // Nothing noted yet: the time without progress counts from here.
      m_lastProgress = now;
      m_started = true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_lastProgress +
                                                                   std::chrono::milliseconds(limitMilliseconds) - now)
                          .count();
    error = PollFor(handle, events, left > 0 ? static_cast<int>(left) : 0);
  }
  return error == ETIMEDOUT ? EAGAIN : error;
}

int ProgressClock::WaitAfterInterrupt(SOCKET handle, short events, int timeoutOption) {
  int limit = -1;
  if (GetTimeoutOption(handle, timeoutOption, limit) != 0) return errno;
  if (limit < 0) return 0;
  return WaitWithin(handle, events, limit);
}

}  // namespace orvo::sys
