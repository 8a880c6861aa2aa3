/*
 * Reports the address and port of a socket's two ends, asking for the name again on each call; the
 * getters reject a closed handle, then take one field of what EndpointOf has checked.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <jnSocket/Socket>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

typedef int (*NameCall)(SOCKET, sockaddr_in&, socklen_t&);

// The socket's own name or its peer's (sys::LocalName, sys::PeerName) as an IPv4 address;
// anything else is a failure.
sockaddr_in EndpointOf(SOCKET socket, NameCall call) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t length = sizeof sa;
  if (call(socket, sa, length) != 0) ThrowSocketException();
  // Tested before a field is used, so an IPv6 socket ends in EAFNOSUPPORT and its bytes are not
  // taken for an IPv4 address.
  if (sa.sin_family != AF_INET || length < static_cast<socklen_t>(sizeof sa)) ThrowSocketError(EAFNOSUPPORT);
  return sa;
}

}  // namespace

IPAddress Socket::GetLocalAddress() const {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  return IPAddress(EndpointOf(m_socket, sys::LocalName).sin_addr.s_addr);
}

SOCKET_PORT Socket::GetLocalPort() const {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  // The port arrives in network byte order: without ntohs, a little-endian machine would read port
  // 80 as 20480.
  return ntohs(EndpointOf(m_socket, sys::LocalName).sin_port);
}

IPAddress Socket::GetPeerAddress() const {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  return IPAddress(EndpointOf(m_socket, sys::PeerName).sin_addr.s_addr);
}

SOCKET_PORT Socket::GetPeerPort() const {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  return ntohs(EndpointOf(m_socket, sys::PeerName).sin_port);
}

}  // namespace orvo
