#include <cerrno>

#include <jnSocket/Socket>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// What a call that moved nothing answers: -1 when it would have had to wait, with EAGAIN as
// LastSocketError(). A signal can only come between the checks of a call that does not wait,
// so it is made again.
template <typename Call>
ssize_t WithoutWaiting(Call call) {
  for (;;) {
    const ::ssize_t moved = call();
    if (moved >= 0) return moved;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A caller that prints the reason of the -1 must not read that of an earlier failure.
      RecordSocketError(EAGAIN);
      return -1;
    }
    if (errno != EINTR) ThrowSocketException();
  }
}

}  // namespace

ssize_t Socket::TryRead(octet_t* buffer, ssize_t numBytesRequested) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytesRequested);
  if (numBytesRequested == 0) return 0;
  const size_t count = CallCount(numBytesRequested);
  return WithoutWaiting([&] { return sys::ReceiveNow(m_socket, buffer, count); });
}

ssize_t Socket::TryWrite(const octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytes);
  // Like Write, a count of 0 still makes one send, so a dead socket says so.
  const size_t count = CallCount(numBytes);
  return WithoutWaiting([&] { return sys::SendNow(m_socket, buffer, count); });
}

}  // namespace orvo
