// The system calls of the gathered and file sends, each a thin wrapper that returns what the
// system returned and leaves errno, and the rule those sends follow after an interrupt.
#ifndef JNSOCKET_SRC_SENDCALLS_H
#define JNSOCKET_SRC_SENDCALLS_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>

#include <jnSocket/jnSocket>

namespace orvo {

::ssize_t SendMessage(SOCKET socket, const iovec* buffers, int count, int flags);
::ssize_t SendFileChunk(SOCKET socket, int fileHandle, off_t* position, size_t numBytes);
::ssize_t ReadFileAt(int fileHandle, void* buffer, size_t numBytes, off_t position);
::ssize_t ReadFile(int fileHandle, void* buffer, size_t numBytes);

// The socket's write timeout as a limit on the time without progress: an interrupted send
// restarts the system's timer, so a stream of signals would otherwise keep a stalled send
// waiting for ever. Made when a sending loop starts; the loop calls Moved after each call
// that moved bytes and AfterInterrupt after each that a signal cut off with nothing moved.
class SendProgress {
 public:
  explicit SendProgress(SOCKET socket) : m_socket(socket), m_lastMove(Clock::now()) {}

  void Moved() { m_lastMove = Clock::now(); }

  // 0 when the loop is to send again: there is no write timeout, or the socket became
  // writable within what is left of it. EAGAIN when the timeout has passed since the last
  // move; another error number when the wait itself failed.
  int AfterInterrupt() const;

 private:
  typedef std::chrono::steady_clock Clock;
  SOCKET m_socket;
  Clock::time_point m_lastMove;
};

}  // namespace orvo

#endif  // JNSOCKET_SRC_SENDCALLS_H
