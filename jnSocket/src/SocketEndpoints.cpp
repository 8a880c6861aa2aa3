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

// The socket's own name or its peer's (sys::LocalName, sys::PeerName) as an IPv4 address, after
// the open check reported from `line`; anything else is a failure.
sockaddr_in EndpointOf(SOCKET socket, NameCall call, int line) {
  RequireOpen(socket, __FILE__, line);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t length = sizeof sa;
  if (call(socket, sa, length) != 0) ThrowSocketException();
  if (sa.sin_family != AF_INET || length < static_cast<socklen_t>(sizeof sa)) ThrowSocketError(EAFNOSUPPORT);
  return sa;
}

}  // namespace

IPAddress Socket::GetLocalAddress() const {
  return IPAddress(EndpointOf(m_socket, sys::LocalName, __LINE__).sin_addr.s_addr);
}

SOCKET_PORT Socket::GetLocalPort() const { return ntohs(EndpointOf(m_socket, sys::LocalName, __LINE__).sin_port); }

IPAddress Socket::GetPeerAddress() const {
  return IPAddress(EndpointOf(m_socket, sys::PeerName, __LINE__).sin_addr.s_addr);
}

SOCKET_PORT Socket::GetPeerPort() const { return ntohs(EndpointOf(m_socket, sys::PeerName, __LINE__).sin_port); }

}  // namespace orvo
