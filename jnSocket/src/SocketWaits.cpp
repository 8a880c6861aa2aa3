/*
 * Waits until a socket is ready, or sets how long its blocking calls may last. Each member checks
 * the handle first, then hands over to a helper shared by both directions. A wait that runs out of
 * time returns false, while other failures go to the error helpers.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <jnSocket/Socket>

#include "RetryPolicy.h"
#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

bool Wait(SOCKET socket, short events, int timeoutMilliseconds) {
  const int error = sys::PollFor(socket, events, timeoutMilliseconds);
  if (error == ETIMEDOUT) return false;
  if (error != 0) ThrowSocketError(error);
  return true;
}

void SetTimeoutOption(SOCKET socket, int option, int milliseconds) {
  timeval tv;
  tv.tv_sec = milliseconds / 1000;
  // The remainder keeps tv_usec below one million: 1500 gives 1 s and 500000 us. A total of 0
  // means no timeout to the system.
  tv.tv_usec = (milliseconds % 1000) * 1000;
  if (sys::SetOption(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0) ThrowSocketException();
}

}  // namespace

bool Socket::WaitReadable(int timeoutMilliseconds) const {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  return Wait(m_socket, POLLIN, timeoutMilliseconds);
}

bool Socket::WaitWritable(int timeoutMilliseconds) const {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  return Wait(m_socket, POLLOUT, timeoutMilliseconds);
}

void Socket::SetReadTimeout(int milliseconds) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE(milliseconds >= 0, "milliseconds >= 0", EINVAL);
  SetTimeoutOption(m_socket, SO_RCVTIMEO, milliseconds);
}

void Socket::SetWriteTimeout(int milliseconds) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE(milliseconds >= 0, "milliseconds >= 0", EINVAL);
  SetTimeoutOption(m_socket, SO_SNDTIMEO, milliseconds);
}

}  // namespace orvo
