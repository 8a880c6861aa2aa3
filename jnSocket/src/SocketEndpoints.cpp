#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

namespace {

typedef int (*NameCall)(int, sockaddr*, socklen_t*);

// getsockname or getpeername into an IPv4 address; anything else is a failure.
sockaddr_in EndpointOf(SOCKET socket, NameCall call) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t length = sizeof sa;
  if (call(socket, reinterpret_cast<sockaddr*>(&sa), &length) != 0) ThrowSocketException();
  if (sa.sin_family != AF_INET || length < static_cast<socklen_t>(sizeof sa)) ThrowSocketError(EAFNOSUPPORT);
  return sa;
}

}  // namespace

IPAddress Socket::GetLocalAddress() const {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  return IPAddress(EndpointOf(m_socket, ::getsockname).sin_addr.s_addr);
}

SOCKET_PORT Socket::GetLocalPort() const {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  return ntohs(EndpointOf(m_socket, ::getsockname).sin_port);
}

IPAddress Socket::GetPeerAddress() const {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  return IPAddress(EndpointOf(m_socket, ::getpeername).sin_addr.s_addr);
}

SOCKET_PORT Socket::GetPeerPort() const {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  return ntohs(EndpointOf(m_socket, ::getpeername).sin_port);
}

}  // namespace orvo
