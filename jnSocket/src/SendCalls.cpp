/*
 * Passes the arguments of gathered and file sends straight to the system, and after an interrupt
 * measures the socket's send timeout from the last progress, waiting for room only until that
 * deadline.
 */
#include "SendCalls.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace orvo {

::ssize_t SendMessage(SOCKET socket, const iovec* buffers, int count, int flags) {
  msghdr message{};
  // sendmsg does not write through msg_iov; the header only lacks the const.
  message.msg_iov = const_cast<iovec*>(buffers);
  message.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(socket, &message, flags);
}

::ssize_t SendFileChunk(SOCKET socket, int fileHandle, off_t* position, size_t numBytes) {
  return ::sendfile(socket, fileHandle, position, numBytes);
}

::ssize_t ReadFileAt(int fileHandle, void* buffer, size_t numBytes, off_t position) {
  return ::pread(fileHandle, buffer, numBytes, position);
}

::ssize_t ReadFile(int fileHandle, void* buffer, size_t numBytes) { return ::read(fileHandle, buffer, numBytes); }

int SendProgress::AfterInterrupt() const {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  if (::getsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) != 0) return errno;
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) return 0;
  // Fixed before the loop, so signals that cut the poll short use up the time left and cannot
  // renew it: with a 5 s timeout and 3 s since the last move, 2 s remain however many arrive.
  const Clock::time_point deadline =
      m_lastMove + std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return EAGAIN;
    pollfd entry{m_socket, POLLOUT, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    // An error or hang-up also makes poll return 1; the repeated send then meets it.
    if (ready > 0) return 0;
    if (ready == 0) return EAGAIN;
    if (errno != EINTR) return errno;
  }
}

}  // namespace orvo
