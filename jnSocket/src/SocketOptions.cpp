/*
 * Sets options on an open socket: most methods check the handle, make one system call and turn a
 * failure into an exception. Keep-alive takes several calls, so it saves the old timings and
 * undoes a partial change. The close-on-exec flag goes through a read-and-modify helper that
 * returns an error number instead of throwing.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <jnSocket/Socket>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

void SetIntOption(SOCKET socket, int level, int option, int value) {
  if (sys::SetIntOption(socket, level, option, value) != 0) ThrowSocketException();
}

}  // namespace

// Setting replaces the whole flag word, so it is read first and only `flag` changes; an unchanged
// word skips the second call. Returns 0 or errno.
int SetDescriptorFlag(SOCKET socket, int getCommand, int setCommand, int flag, bool on) {
  const int flags = sys::ControlDescriptor(socket, getCommand);
  if (flags == -1) return errno;
  const int wanted = on ? (flags | flag) : (flags & ~flag);
  if (wanted == flags || sys::ControlDescriptor(socket, setCommand, wanted) != -1) return 0;
  return errno;
}

void Socket::DisableNagleAlgorithm() {
  JNSOCKET_CHECK_OPEN(m_socket);
  int result = sys::SetIntOption(m_socket, IPPROTO_TCP, TCP_NODELAY, 1);
  JNSOCKET_CHECK(result >= 0, "result >= 0");
}

// Binding consults this option, so it must be set before the bind.
void Socket::SetReuseAddress(bool on) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  SetIntOption(m_socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

void Socket::SetIPv6Only(bool on) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  SetIntOption(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

// Linux doubles the value for its bookkeeping and silently caps it, so success does not prove the
// requested size.
void Socket::SetSendBufferSize(int bytes) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  SetIntOption(m_socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

void Socket::SetReceiveBufferSize(int bytes) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  SetIntOption(m_socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

void Socket::SetCloseOnExec(bool on) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  if (int error = SetDescriptorFlag(m_socket, F_GETFD, F_SETFD, FD_CLOEXEC, on)) ThrowSocketError(error);
}

void Socket::SetKeepAlive(int idleSeconds, int intervalSeconds, int probeCount) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE(idleSeconds > 0, "idleSeconds > 0", EINVAL);
  JNSOCKET_REQUIRE(intervalSeconds > 0, "intervalSeconds > 0", EINVAL);
  JNSOCKET_REQUIRE(probeCount > 0, "probeCount > 0", EINVAL);
  // The system refuses a value over its cap only when it comes to it: the earlier timings are
  // read first and put back after a refusal, so that a failed call changes nothing.
  struct Timing {
    int option;
    int value;
    int earlier;
  };
  Timing timings[] = {
      {TCP_KEEPIDLE, idleSeconds, 0}, {TCP_KEEPINTVL, intervalSeconds, 0}, {TCP_KEEPCNT, probeCount, 0}};
  for (Timing& timing : timings) {
    // A throw here needs no undo, since nothing has been set yet.
    if (sys::GetIntOption(m_socket, IPPROTO_TCP, timing.option, timing.earlier) != 0) ThrowSocketException();
  }
  int set = 0;
  while (set < 3 && sys::SetIntOption(m_socket, IPPROTO_TCP, timings[set].option, timings[set].value) == 0) ++set;
  // Saved now because the restoring calls below may overwrite errno.
  int error = set < 3 ? errno : 0;
  // The timings first: if one is refused, keep-alive stays as it was.
  if (error == 0 && sys::SetIntOption(m_socket, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) error = errno;
  if (error == 0) return;
  // Only accepted timings are put back: if TCP_KEEPCNT is refused, `set` is 2 and entries 0 and 1
  // are restored.
  for (int i = 0; i < set; ++i) sys::SetIntOption(m_socket, IPPROTO_TCP, timings[i].option, timings[i].earlier);
  ThrowSocketError(error);
}

}  // namespace orvo
