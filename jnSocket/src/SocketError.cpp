#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

namespace {

thread_local int t_lastSocketError = 0;

}  // namespace

void RecordSocketError(int error) { t_lastSocketError = error; }

int LastSocketError() { return t_lastSocketError; }

int ShortSendReason(SOCKET socket) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return pending;
  timeval timeout{};
  length = sizeof timeout;
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) == 0 &&
      (timeout.tv_sec != 0 || timeout.tv_usec != 0)) {
    return EAGAIN;
  }
  int flags = ::fcntl(socket, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) != 0) return EAGAIN;
  return EINTR;
}

xstring SocketErrorText(int errorNumber) {
  if (errorNumber == 0) return xstring("no error");
  char buffer[256];
  // Resolver codes are negative and errnos positive, so one number never means both.
  const char* name = ResolverErrorName(errorNumber);
  // The GNU strerror_r: thread-safe, and "Unknown error N" for a number it does not know.
  const char* message =
      name != nullptr ? ResolverErrorMessage(errorNumber) : ::strerror_r(errorNumber, buffer, sizeof buffer);
  if (name == nullptr) name = ::strerrorname_np(errorNumber);
  xstring text(message);
  if (name != nullptr) {
    text.append(" (", 2);
    text.append(name, static_cast<ssize_t>(std::strlen(name)));
    text.push_back(')');
  }
  return text;
}

}  // namespace orvo
