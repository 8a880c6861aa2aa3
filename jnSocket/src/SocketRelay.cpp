#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <jnSocket/Socket>
#include <jnUtils/SigpipeBlock>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// What the pipe is enlarged to, and what one splice into it asks for.
constexpr int kPipeSize = 1 << 20;
// The buffer of the copying path.
constexpr size_t kCopyBufferSize = 64 * 1024;
// Not an errno value: the system will not splice these descriptors, and the pipe is empty.
constexpr int kSpliceRefused = -1;

// A splice that the system refuses for these descriptors, as opposed to one that failed.
bool IsRefusal(int error) { return error == EINVAL || error == ENOSYS; }

// Moves the `numBytes` bytes that sit in the pipe to `to` by reading them out; 0 or the error number.
int CopyOutOfPipe(int pipeRead, SOCKET to, size_t numBytes, ssize_t& moved) {
  octet_t buffer[kCopyBufferSize];
  while (numBytes > 0) {
    ::ssize_t got = sys::ReadDescriptor(pipeRead, buffer, numBytes < sizeof buffer ? numBytes : sizeof buffer);
    if (got == -1) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int error = sys::SendAllRetryingInterrupts(to, buffer, got, moved)) return error;
    numBytes -= static_cast<size_t>(got);
  }
  return 0;
}

// The copying relay: 0 at the end of `from`'s stream, or the error number.
int CopyThroughBuffer(SOCKET from, SOCKET to, ssize_t& moved) {
  octet_t buffer[kCopyBufferSize];
  for (;;) {
    ::ssize_t got = sys::Receive(from, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got == -1) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int error = sys::SendAllRetryingInterrupts(to, buffer, got, moved)) return error;
  }
}

// The splicing relay: 0 at the end of `from`'s stream, an error number, or kSpliceRefused when
// the system will not splice `from` or `to` and nothing has failed; the pipe is empty then.
int SpliceThroughPipe(SOCKET from, SOCKET to, const int pipeEnds[2], ssize_t& moved) {
  for (;;) {
    ::ssize_t inPipe = sys::Splice(from, pipeEnds[1], kPipeSize, SPLICE_F_MOVE);
    if (inPipe == 0) return 0;
    if (inPipe == -1) {
      if (errno == EINTR) continue;
      if (moved == 0 && IsRefusal(errno)) return kSpliceRefused;
      return errno;
    }
    // The pipe is emptied into `to` before the next splice from `from`, so no failure of `from`
    // can leave bytes behind in it. No SPLICE_F_MORE: the relay cannot know that more will come,
    // and a corked last segment would keep an interactive peer waiting.
    while (inPipe > 0) {
      ::ssize_t out = sys::Splice(pipeEnds[0], to, static_cast<size_t>(inPipe), SPLICE_F_MOVE);
      if (out == -1) {
        if (errno == EINTR) continue;
        if (moved == 0 && IsRefusal(errno)) {
          // `to` takes no splice: the bytes already in the pipe go by copying, and so does the rest.
          int error = CopyOutOfPipe(pipeEnds[0], to, static_cast<size_t>(inPipe), moved);
          return error != 0 ? error : kSpliceRefused;
        }
        return errno;
      }
      // A sink that takes nothing from a full pipe would keep this loop spinning.
      if (out == 0) return EIO;
      inPipe -= out;
      moved += out;
    }
  }
}

// The whole relay with the pipe it needs; 0 or the error number.
int Relay(SOCKET from, SOCKET to, ssize_t& moved) {
  int pipeEnds[2];
  if (sys::MakePipe(pipeEnds, O_CLOEXEC) != 0) return errno;
  // A larger pipe takes more per splice; where the system refuses, the default size serves too.
  sys::ControlDescriptor(pipeEnds[1], F_SETPIPE_SZ, kPipeSize);
  int error = SpliceThroughPipe(from, to, pipeEnds, moved);
  sys::CloseDescriptor(pipeEnds[0]);
  sys::CloseDescriptor(pipeEnds[1]);
  if (error == kSpliceRefused) error = CopyThroughBuffer(from, to, moved);
  return error;
}

}  // namespace

ssize_t RelaySocket(Socket& from, Socket& to) {
  JNSOCKET_REQUIRE_OPEN(from.GetHandle());
  JNSOCKET_REQUIRE_OPEN(to.GetHandle());
  ssize_t moved = 0;
  int error;
  {
    // A send into a socket whose peer has gone raises SIGPIPE, and splice has no MSG_NOSIGNAL.
    SigpipeBlock block;
    error = Relay(from.GetHandle(), to.GetHandle(), moved);
    // A send can raise SIGPIPE and still report part of its bytes; the call after it may then fail another way.
    if (error != 0) block.DiscardRaised();
  }
  // Reported once the caller's signal mask is back.
  if (error != 0) ThrowSocketError(error);
  return moved;
}

}  // namespace orvo
