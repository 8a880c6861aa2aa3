#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

namespace {

void SetIntOption(SOCKET socket, int level, int option, int value) {
  if (::setsockopt(socket, level, option, &value, sizeof value) != 0) ThrowSocketException();
}

}  // namespace

bool SetDescriptorFlag(SOCKET socket, int getCommand, int setCommand, int flag, bool on) {
  int flags = ::fcntl(socket, getCommand);
  if (flags == -1) return false;
  int wanted = on ? (flags | flag) : (flags & ~flag);
  return wanted == flags || ::fcntl(socket, setCommand, wanted) != -1;
}

void Socket::SetReuseAddress(bool on) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  SetIntOption(m_socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

void Socket::SetCloseOnExec(bool on) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  if (!SetDescriptorFlag(m_socket, F_GETFD, F_SETFD, FD_CLOEXEC, on)) ThrowSocketException();
}

void Socket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probeCount) {
  JNSOCKET_REQUIRE(m_socket != kInvalidSocket, kOpenCheck, EBADF);
  JNSOCKET_REQUIRE(idleSeconds > 0, "idleSeconds > 0", EINVAL);
  JNSOCKET_REQUIRE(intervalSeconds > 0, "intervalSeconds > 0", EINVAL);
  JNSOCKET_REQUIRE(probeCount > 0, "probeCount > 0", EINVAL);
  // The timings first: if one is refused, keep-alive stays as it was.
  SetIntOption(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds);
  SetIntOption(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
  SetIntOption(m_socket, IPPROTO_TCP, TCP_KEEPCNT, probeCount);
  SetIntOption(m_socket, SOL_SOCKET, SO_KEEPALIVE, 1);
}

}  // namespace orvo
