#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <jnSocket/Socket>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

typedef int (*NameCall)(SOCKET, sockaddr*, socklen_t&);

struct IPv4Endpoint {
  IPAddress address;
  SOCKET_PORT port;
};

// The socket's own name or its peer's (sys::LocalName, sys::PeerName) as an IPv4 address (the
// one inside an IPv4-mapped IPv6 name too), after the open check reported from `line`; anything
// else is a failure.
IPv4Endpoint EndpointOf(SOCKET socket, NameCall call, int line) {
  RequireOpen(socket, __FILE__, line);
  IPEndpoint name;
  std::memset(&name, 0, sizeof name);
  socklen_t length = sizeof name;
  if (call(socket, &name.any, length) != 0) ThrowSocketException();
  IPv4Endpoint endpoint{IPAddress(0u), 0};
  if (ReadIPv4(name, length, endpoint.address, endpoint.port) != 1) ThrowSocketError(EAFNOSUPPORT);
  return endpoint;
}

// The socket's own name or its peer's as it is, of any family, after the open check reported
// from `line`.
SocketAddress NameOf(SOCKET socket, NameCall call, int line) {
  RequireOpen(socket, __FILE__, line);
  sockaddr_storage name;
  socklen_t length = sizeof name;
  if (call(socket, reinterpret_cast<sockaddr*>(&name), length) != 0) ThrowSocketException();
  return SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&name), length);
}

}  // namespace

int ReadMappedIPv4(const IPEndpoint& endpoint, socklen_t length, IPAddress& address, SOCKET_PORT& port) {
  if (length < static_cast<socklen_t>(offsetof(sockaddr_in6, sin6_scope_id)) || endpoint.any.sa_family != AF_INET6) {
    return -1;
  }
  if (!IN6_IS_ADDR_V4MAPPED(&endpoint.ipv6.sin6_addr)) return 0;
  uint32 mapped;
  std::memcpy(&mapped, endpoint.ipv6.sin6_addr.s6_addr + 12, sizeof mapped);
  address = IPAddress(mapped);
  port = ntohs(endpoint.ipv6.sin6_port);
  return 1;
}

IPAddress Socket::GetLocalAddress() const { return EndpointOf(m_socket, sys::LocalName, __LINE__).address; }

SOCKET_PORT Socket::GetLocalPort() const { return EndpointOf(m_socket, sys::LocalName, __LINE__).port; }

IPAddress Socket::GetPeerAddress() const { return EndpointOf(m_socket, sys::PeerName, __LINE__).address; }

SOCKET_PORT Socket::GetPeerPort() const { return EndpointOf(m_socket, sys::PeerName, __LINE__).port; }

SocketAddress Socket::GetLocalEndpoint() const { return NameOf(m_socket, sys::LocalName, __LINE__); }

SocketAddress Socket::GetPeerEndpoint() const { return NameOf(m_socket, sys::PeerName, __LINE__); }

}  // namespace orvo
