#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

namespace {

// The system calls of this file. MSG_DONTWAIT: only this call does not wait, so the socket
// stays in blocking mode for Read and WriteAll.
::ssize_t ReceiveNow(SOCKET socket, octet_t* buffer, int count) { return ::recv(socket, buffer, count, MSG_DONTWAIT); }

// MSG_NOSIGNAL: a closed peer must fail this call, not kill the process with SIGPIPE.
::ssize_t SendNow(SOCKET socket, const octet_t* buffer, int count) {
  return ::send(socket, buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The count for one call: the system takes an int, and these calls may move fewer anyway.
int CallCount(ssize_t numBytes) { return numBytes > INT_MAX ? INT_MAX : static_cast<int>(numBytes); }

// What a call that moved nothing answers: -1 when it would have had to wait. A signal can
// only come between the checks of a call that does not wait, so it is made again.
template <typename Call>
ssize_t WithoutWaiting(Call call) {
  for (;;) {
    const ::ssize_t moved = call();
    if (moved >= 0) return moved;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    if (errno != EINTR) ThrowSocketException();
  }
}

}  // namespace

ssize_t Socket::TryRead(octet_t* buffer, ssize_t numBytesRequested) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytesRequested >= 0, "numBytesRequested >= 0", EINVAL);
  if (numBytesRequested == 0) return 0;
  const int count = CallCount(numBytesRequested);
  return WithoutWaiting([&] { return ReceiveNow(m_socket, buffer, count); });
}

ssize_t Socket::TryWrite(const octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytes >= 0, "numBytes >= 0", EINVAL);
  // Like Write, a count of 0 still makes one send, so a dead socket says so.
  const int count = CallCount(numBytes);
  return WithoutWaiting([&] { return SendNow(m_socket, buffer, count); });
}

}  // namespace orvo
