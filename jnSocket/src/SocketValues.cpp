// The value forms of addresses and accepted connections.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

xstring IPAddress::ToString() const {
  // "255.255.255.255" is the longest text: it fits xstring's own storage, so no allocation.
  char text[16];
  char* p = text;
  const uint8 octets[4] = {GetByte0(), GetByte1(), GetByte2(), GetByte3()};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned octet = octets[i];
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
  }
  return xstring(text, p - text);
}

namespace {

// The accept call of the value form; the peer's address lands in `peer`.
SOCKET AcceptWithPeer(SOCKET listener, sockaddr_in& peer, socklen_t& peerLength) {
  return ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
}

}  // namespace

Socket Socket::Accept(IPAddress& peerAddress, SOCKET_PORT& peerPort) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  sockaddr_in peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t peerLength = sizeof peer;
  SOCKET accepted = AcceptWithPeer(m_socket, peer, peerLength);
  if (accepted == kInvalidSocket) ThrowSocketException();
  // A listener of another family names a peer that is not IPv4: nothing to report then.
  if (peer.sin_family == AF_INET && peerLength >= static_cast<socklen_t>(sizeof peer)) {
    peerAddress = IPAddress(peer.sin_addr.s_addr);
    peerPort = ntohs(peer.sin_port);
  }
  return Socket(accepted);
}

}  // namespace orvo
