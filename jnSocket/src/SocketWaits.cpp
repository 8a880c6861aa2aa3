#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

namespace {

// Waits for `events` on `socket`: 1 when poll reports any event (an error or hang-up
// included), 0 when the timeout passes (negative waits without limit), -1 with errno on
// failure. A signal does not shorten the wait: poll goes on for the time that is left.
int WaitFor(SOCKET socket, short events, int timeoutMilliseconds) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int wait = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
  for (;;) {
    pollfd entry;
    entry.fd = socket;
    entry.events = events;
    entry.revents = 0;
    int ready = ::poll(&entry, 1, wait);
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    if (wait < 0) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
}

bool Wait(SOCKET socket, short events, int timeoutMilliseconds) {
  int ready = WaitFor(socket, events, timeoutMilliseconds);
  if (ready < 0) ThrowSocketException();
  return ready > 0;
}

void SetTimeoutOption(SOCKET socket, int option, int milliseconds) {
  timeval tv;
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0) ThrowSocketException();
}

bool SetNonBlocking(SOCKET socket, bool on) { return SetDescriptorFlag(socket, F_GETFL, F_SETFL, O_NONBLOCK, on); }

// The outcome of a non-blocking connect: 0 once connected, else the reason.
int FinishConnect(SOCKET socket, const sockaddr_in& sa, int timeoutMilliseconds) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  int ready = WaitFor(socket, POLLOUT, timeoutMilliseconds);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

void Socket::Connect(IPAddress address, SOCKET_PORT nPort, int timeoutMilliseconds) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  if (timeoutMilliseconds < 0) {
    // The system's own wait is what was asked for; it needs a blocking socket.
    if (!SetNonBlocking(m_socket, false)) ThrowSocketException();
    Connect(address, nPort);
    return;
  }
  if (!SetNonBlocking(m_socket, true)) ThrowSocketException();
  int error = FinishConnect(m_socket, MakeSocketAddress(address, nPort), timeoutMilliseconds);
  // Blocking mode comes back before any failure is reported, whatever the outcome.
  if (!SetNonBlocking(m_socket, false) && error == 0) error = errno;
  if (error != 0) ThrowSocketError(error);
}

bool Socket::WaitReadable(int timeoutMilliseconds) const {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  return Wait(m_socket, POLLIN, timeoutMilliseconds);
}

bool Socket::WaitWritable(int timeoutMilliseconds) const {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  return Wait(m_socket, POLLOUT, timeoutMilliseconds);
}

void Socket::SetReadTimeout(int milliseconds) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  JNSOCKET_REQUIRE(milliseconds >= 0, "milliseconds >= 0", EINVAL);
  SetTimeoutOption(m_socket, SO_RCVTIMEO, milliseconds);
}

void Socket::SetWriteTimeout(int milliseconds) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  JNSOCKET_REQUIRE(milliseconds >= 0, "milliseconds >= 0", EINVAL);
  SetTimeoutOption(m_socket, SO_SNDTIMEO, milliseconds);
}

}  // namespace orvo
