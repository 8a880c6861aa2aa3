// The rule that the gathered and file sends follow after an interrupt.
#ifndef JNSOCKET_SRC_SENDPROGRESS_H
#define JNSOCKET_SRC_SENDPROGRESS_H

#include <chrono>

#include <jnSocket/jnSocket>

namespace orvo {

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

#endif  // JNSOCKET_SRC_SENDPROGRESS_H
