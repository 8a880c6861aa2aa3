#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include <jnSocket/Socket>
#include <jnUtils/SigpipeBlock>

#include "RetryPolicy.h"
#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// The most one sendfile moves; asking for more only gets this much.
constexpr size_t kMostPerCall = 0x7ffff000;
// The buffer of the copying path.
constexpr size_t kCopyBufferSize = 64 * 1024;

// How much to ask for next: all that is left, at most what one call takes.
size_t NextChunk(ssize_t count, ssize_t sent, size_t most) {
  if (count < 0) return most;
  const size_t left = static_cast<size_t>(count - sent);
  return left < most ? left : most;
}

// The sendfile loop: 0 when `count` bytes have gone or the file has ended, else an error number;
// with `refused` set when that is the system's refusal to sendfile from this descriptor and
// nothing has moved.
int SendThroughKernel(SOCKET socket, int fileHandle, off_t position, ssize_t count, ssize_t& sent, bool& refused) {
  sys::ProgressClock clock;
  while (count < 0 || sent < count) {
    ::ssize_t moved = sys::SendFile(socket, fileHandle, &position, NextChunk(count, sent, kMostPerCall));
    if (moved == 0) return 0;  // the end of the file
    if (moved > 0) {
      sent += moved;
      if (count < 0 || sent < count) clock.NoteProgress();
      continue;
    }
    if (errno == EINTR) {
      if (int error = clock.WaitAfterInterrupt(socket, POLLOUT, SO_SNDTIMEO)) return error;
      continue;
    }
    // EINVAL, ENOSYS: no sendfile from this kind of file; ESPIPE: it has no positions (a pipe).
    refused = sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == ESPIPE);
    return errno;
  }
  return 0;
}

// The copying path, for a descriptor that takes no sendfile: reads at the offsets through a
// 64 KiB buffer on the stack (a pipe from where it stands) and sends as WriteAll does, with
// `sent` grown by every byte sent. A function of its own, so that the sendfile path does not
// pay for the buffer.
[[gnu::noinline]] void SendByCopying(SOCKET socket, int fileHandle, ssize_t offset, ssize_t count, ssize_t& sent) {
  octet_t buffer[kCopyBufferSize];
  off_t position = static_cast<off_t>(offset);
  bool positioned = true;
  while (count < 0 || sent < count) {
    const size_t want = NextChunk(count, sent, sizeof buffer);
    ::ssize_t got =
        positioned ? sys::ReadAt(fileHandle, buffer, want, position) : sys::ReadDescriptor(fileHandle, buffer, want);
    if (got == 0) break;  // the end of the file
    if (got == -1) {
      if (errno == EINTR) continue;
      // No positions to read at: a pipe is read from where it stands, which only serves for offset 0.
      if (errno == ESPIPE && positioned && sent == 0 && offset == 0) {
        positioned = false;
        continue;
      }
      ThrowSocketException();
    }
    if (int error = sys::SendAllRetryingInterrupts(socket, buffer, got, sent)) ThrowSocketError(error);
    position += got;
  }
}

}  // namespace

ssize_t Socket::SendFile(int fileHandle, ssize_t offset, ssize_t count) {
  ssize_t sent = 0;
  const TransferCountOnExit record(sent);
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE(fileHandle >= 0, "fileHandle >= 0", EINVAL);
  JNSOCKET_REQUIRE(offset >= 0, "offset >= 0", EINVAL);
  if (count == 0) return 0;
  int error;
  bool refused = false;
  {
    // A send into a socket whose peer has gone raises SIGPIPE, and sendfile has no MSG_NOSIGNAL.
    SigpipeBlock block;
    error = SendThroughKernel(m_socket, fileHandle, static_cast<off_t>(offset), count, sent, refused);
    // A sendfile can raise SIGPIPE and still report part of its bytes; the call after it then fails.
    if (error != 0 && !refused) block.DiscardRaised();
  }
  // Reported once the caller's signal mask is back.
  if (error == 0) return sent;
  if (!refused) ThrowSocketError(error);

  // The copying path sends with MSG_NOSIGNAL, so it needs no block.
  SendByCopying(m_socket, fileHandle, offset, count, sent);
  return sent;
}

}  // namespace orvo
