#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <jnSocket/Socket>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

void SetIntOption(SOCKET socket, int level, int option, int value) {
  if (sys::SetIntOption(socket, level, option, value) != 0) ThrowSocketException();
}

}  // namespace

void Socket::DisableNagleAlgorithm() {
  JNSOCKET_CHECK_OPEN(m_socket);
  int result = sys::SetIntOption(m_socket, IPPROTO_TCP, TCP_NODELAY, 1);
  JNSOCKET_CHECK(result >= 0, "result >= 0");
}

void Socket::SetReuseAddress(bool on) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  SetIntOption(m_socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

void Socket::SetCloseOnExec(bool on) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  if (!sys::SetDescriptorFlag(m_socket, F_GETFD, F_SETFD, FD_CLOEXEC, on)) ThrowSocketException();
}

void Socket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probeCount) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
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
