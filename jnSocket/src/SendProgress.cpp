/*
 * Decides whether an interrupted send may be tried again, by waiting for the socket to become
 * writable for what remains of its send timeout.
 */
#include "SendProgress.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "SystemCalls.h"

namespace orvo {

int SendProgress::AfterInterrupt() const {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  if (sys::GetOption(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, length) != 0) return errno;
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) return 0;
  const Clock::time_point deadline =
      m_lastMove + std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
  // Rounded up to keep the last fraction of a millisecond: 0.3 ms left waits 1 ms, where
  // truncation would give 0 and EAGAIN too early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return EAGAIN;
  // PollFor goes on through further signals for the time that is left.
  const int ready = sys::PollFor(m_socket, POLLOUT, static_cast<int>(left));
  if (ready < 0) return errno;
  return ready > 0 ? 0 : EAGAIN;
}

}  // namespace orvo
