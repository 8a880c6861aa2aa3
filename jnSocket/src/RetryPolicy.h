// The library's one policy for making a system call again after a signal, and the calls that
// follow it: the wait that a signal does not shorten, the send of everything and the receive.
#ifndef JNSOCKET_SRC_RETRYPOLICY_H
#define JNSOCKET_SRC_RETRYPOLICY_H

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>

#include <jnSocket/jnSocket>
#include <jnUtils/BasicTypes>

#include "SystemCalls.h"

namespace orvo::sys {

// Waits for `events` on `handle`: 0 when poll reports any event (an error or hang-up included),
// ETIMEDOUT when `timeoutMilliseconds` pass first (negative waits without limit), else poll's
// error number. A signal does not shorten the wait: poll goes on for the time that is left.
int PollFor(SOCKET handle, short events, int timeoutMilliseconds);

// The time without progress
//
// The contract of every call that makes a system call again after EINTR (WriteAll in all its
// forms, RelaySocket, the stream writes, SocketReader's calls, and any later one): the socket's
// own timeout (SO_SNDTIMEO for a send, SO_RCVTIMEO for a receive) limits the time without
// progress across all the retries, where the system would start it afresh on each. The call
// keeps a ProgressClock. Each time bytes moved and more are to go, it calls NoteProgress.
// After each EINTR it calls WaitAfterInterrupt, which waits with poll only for what is left of
// the timeout since the last progress (a signal during that wait does not restart it either)
// and answers 0: make the call again, or EAGAIN: the time is up, fail with that (or the error
// of the wait itself). A socket without a timeout is called again at once, with no wait.
//
// Cost: nothing on the path where the first call does all the work. The clock is read only at a
// progress with more to go and after an interrupt; the timeout is read only after an interrupt.
// So a call whose very first system call is interrupted counts from that interrupt: it had waited
// less than the timeout already, so it fails at the latest after twice the timeout without
// progress, and exactly after the timeout from any later progress on.
class ProgressClock {
 public:
  // Bytes moved now. Reads the clock.
  void NoteProgress() {
    m_lastProgress = std::chrono::steady_clock::now();
    m_started = true;
  }

  // After a call on `handle` failed with EINTR: waits for `events` for what is left of the
  // socket's timeout `timeoutOption` (SO_SNDTIMEO or SO_RCVTIMEO) since the last progress.
  // 0: make the call again; EAGAIN: the time without progress has reached the timeout;
  // another error number when the timeout cannot be read or the wait fails.
  int WaitAfterInterrupt(SOCKET handle, short events, int timeoutOption);

  // Waits for `events` on `handle` for what is left of `limitMilliseconds` since the last
  // progress (negative: without limit; 0: only looks). 0 when ready, EAGAIN when the time is
  // up, else the error number of the wait.
  int WaitWithin(SOCKET handle, short events, int limitMilliseconds);

 private:
  std::chrono::steady_clock::time_point m_lastProgress{};
  bool m_started = false;  // m_lastProgress holds a reading
};

// Sends all `numBytes` bytes, at most INT_MAX a send; a count of 0 still makes one send.
// A send interrupted before any byte went is made again; one cut short is followed by one for
// the rest. The write timeout limits the time without progress (ProgressClock). 0 once
// everything has gone, else the error number of the failed send (EAGAIN when the time without
// progress reached the write timeout). `moved` grows by every byte sent, so that a caller knows
// what went before a failure.
inline int SendAllRetryingInterrupts(SOCKET handle, const octet_t* buffer, ssize_t numBytes, ssize_t& moved) {
  ProgressClock clock;
  do {
    const size_t count = numBytes > INT_MAX ? static_cast<size_t>(INT_MAX) : static_cast<size_t>(numBytes);
    const ::ssize_t sent = Send(handle, buffer, count);
    if (sent == -1) {
      if (errno != EINTR) return errno;
      // Interrupted before any byte went: nothing was lost, so send again while time is left.
      if (int error = clock.WaitAfterInterrupt(handle, POLLOUT, SO_SNDTIMEO)) return error;
      continue;
    }
    buffer += sent;
    numBytes -= sent;
    moved += sent;
    if (numBytes > 0) clock.NoteProgress();
  } while (numBytes > 0);
  return 0;
}

// One receive of at most `numBytes` bytes into `buffer`, made again after each EINTR while
// `clock` allows (with the read timeout): no byte has moved when a receive is interrupted.
// 0 with the count in `received`, else the error number (EAGAIN when the time without
// progress reached the read timeout).
inline int ReceiveRetryingInterrupts(SOCKET handle, void* buffer, size_t numBytes, ProgressClock& clock,
                                     ::ssize_t& received) {
  for (;;) {
    received = Receive(handle, buffer, numBytes);
    if (received != -1) return 0;
    if (errno != EINTR) return errno;
    if (int error = clock.WaitAfterInterrupt(handle, POLLIN, SO_RCVTIMEO)) return error;
  }
}

}  // namespace orvo::sys

#endif  // JNSOCKET_SRC_RETRYPOLICY_H
