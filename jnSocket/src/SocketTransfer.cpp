#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

ssize_t Socket::ReadFrom(octet_t* buffer, ssize_t numBytesRequested, IPAddress& fromAddress, SOCKET_PORT& fromPort) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytesRequested >= 0, "numBytesRequested >= 0", EINVAL);
  if (numBytesRequested == 0) return 0;
  int count = numBytesRequested > INT_MAX ? INT_MAX : static_cast<int>(numBytesRequested);
  sockaddr_in sender;
  socklen_t senderLength = sizeof sender;
  ::ssize_t received = ::recvfrom(m_socket, buffer, count, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (received == -1) ThrowSocketException();
  // A stream socket names no sender: the length comes back 0 and the address is untouched.
  if (senderLength >= static_cast<socklen_t>(sizeof sender) && sender.sin_family == AF_INET) {
    fromAddress = IPAddress(sender.sin_addr.s_addr);
    fromPort = ntohs(sender.sin_port);
  }
  return received;
}

void Socket::WriteAll(const octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytes >= 0, "numBytes >= 0", EINVAL);
  // Like Write, a count of 0 still makes one send, so a dead socket says so.
  do {
    int count = numBytes > INT_MAX ? INT_MAX : static_cast<int>(numBytes);
    // MSG_NOSIGNAL: a closed peer must fail this call, not kill the process with SIGPIPE.
    ::ssize_t sent = ::send(m_socket, buffer, count, MSG_NOSIGNAL);
    if (sent == -1) {
      // Interrupted before any byte went: nothing was lost, so send again.
      if (errno == EINTR) continue;
      ThrowSocketException();
    }
    buffer += sent;
    numBytes -= sent;
  } while (numBytes > 0);
}

}  // namespace orvo
