#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

thread_local int t_lastSocketError = 0;

// Sets errno back once the exception object has been allocated: running out of memory
// there sets ENOMEM, which must not replace the reason being reported.
int RestoreErrno(int error) {
  errno = error;
  return 0;
}

}  // namespace

void WriteSocketError(xostream& os, int errorCode) {
  os.put("Socket error code = ", 20);
  os.put(errorCode);
}

void SocketException::Write(xostream& os) const { WriteSocketError(os, m_errorCode); }

void ThrowSocketError(int error) {
  RecordSocketError(error);
  errno = error;
  ThrowOrvoAssertionError(kSocketFailureCheck, __FILE__, __LINE__);
  // A handler that returned may have used errno for its own work.
  errno = error;
  throw SocketException(RestoreErrno(error));
}

// errno is read before anything else can change it.
void ThrowSocketException() { ThrowSocketError(errno); }

void RecordSocketError(int error) { t_lastSocketError = error; }

int LastSocketError() { return t_lastSocketError; }

ssize_t LastTransferCount() { return t_lastTransferCount; }

int ShortSendReason(SOCKET socket, long long startedMilliseconds) {
  int pending = 0;
  if (sys::PendingError(socket, pending) == 0 && pending != 0) return pending;
  // A shut-down by another thread ends a waiting send early with no error of its own.
  if (sys::SendNothing(socket) == -1 && errno == EPIPE) return EPIPE;
  int flags = sys::ControlDescriptor(socket, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) != 0) return EAGAIN;
  int timeout = -1;
  if (sys::GetTimeoutOption(socket, SO_SNDTIMEO, timeout) == 0 && timeout >= 0) {
    const long long lasted = sys::CoarseMilliseconds() - startedMilliseconds;
    // The coarse clock may lag by a tick; a signal that came sooner than that is still a signal.
    if (lasted + sys::CoarseTickMilliseconds() >= timeout) return EAGAIN;
  }
  return EINTR;
}

xstring SocketErrorText(int errorNumber) {
  if (errorNumber == 0) return xstring("no error");
  char buffer[256];
  // Resolver codes are negative and errnos positive, so one number never means both.
  const char* name = ResolverErrorName(errorNumber);
  // The GNU strerror_r: thread-safe, and "Unknown error N" for a number it does not know.
  const char* message =
      name != nullptr ? sys::ResolverMessage(errorNumber) : ::strerror_r(errorNumber, buffer, sizeof buffer);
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
