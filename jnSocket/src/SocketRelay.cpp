#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <jnSocket/Socket>
#include <jnUtils/SigpipeBlock>

#include "RetryPolicy.h"
#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// What the pipe is enlarged to, and the most that one splice into it asks for.
constexpr int kPipeSize = 1 << 20;
// The buffer of the copying path.
constexpr size_t kCopyBufferSize = 64 * 1024;
// A splice that the system refuses for these descriptors, as opposed to one that failed.
bool IsRefusal(int error) { return error == EINVAL || error == ENOSYS; }

// One relay: its two handles, the bytes moved so far and the time they last moved.
struct Relaying {
  Relaying(SOCKET source, SOCKET sink) : from(source), to(sink) {}
  SOCKET from;
  SOCKET to;
  int sinkLimit = -1;  // how long `to` may keep a send waiting, in ms: -1 without limit, 0 not at all
  ssize_t moved = 0;
  sys::ProgressClock clock;
  // The system will not splice these descriptors and nothing is lost: the error number that said
  // so ends the splicing path, and the relay goes on by copying.
  bool spliceRefused = false;
};

// `to`'s wait limit in milliseconds: 0 for a non-blocking socket, its write timeout otherwise
// (-1: none). 0, or the error number.
int SinkWaitLimit(SOCKET to, int& limit) {
  const int flags = sys::ControlDescriptor(to, F_GETFL);
  if (flags == -1) return errno;
  if ((flags & O_NONBLOCK) != 0) {
    limit = 0;
    return 0;
  }
  return sys::GetTimeoutOption(to, SO_SNDTIMEO, limit) == 0 ? 0 : errno;
}

// How many bytes the next round may take from `from`. A `to` that can give up on a send (a
// write timeout, or non-blocking) gets no more than it can take now without a wait, so that its
// timeout can only strike while nothing taken is held back: while its buffer is full, this
// waits as long as that timeout allows (not at all when it is non-blocking), and then ends in
// EAGAIN. Any other `to` waits in its sends, so the round is a full pipe. 0 or the error number.
int RoomInSink(Relaying& relay, size_t& room) {
  if (relay.sinkLimit < 0) {
    room = kPipeSize;
    return 0;
  }
  bool waited = false;
  for (;;) {
    long free = 0;
    if (sys::SendBufferRoom(relay.to, free) != 0) return errno;
    if (free > 0 || waited) {
      // All of it: TCP checks its buffer only as it starts each segment of up to 64 KiB, so the
      // few bytes of bookkeeping per segment never make it wait for the last of `free`. After a
      // wait that found no room, the socket has an error or hang-up, which the next send reports.
      room = free > 0 ? static_cast<size_t>(free) : 4096;
      return 0;
    }
    if (int error = relay.clock.WaitWithin(relay.to, POLLOUT, relay.sinkLimit)) return error;
    waited = true;
  }
}

// After a receive or splice from `from` failed with EINTR: 0 to make it again, else the reason.
int AfterInterruptedReceive(Relaying& relay) { return relay.clock.WaitAfterInterrupt(relay.from, POLLIN, SO_RCVTIMEO); }

// Waits without limit until `to` takes more, for bytes already taken from `from`; 0 or the error.
int WaitForSinkUnbounded(SOCKET to) { return sys::PollFor(to, POLLOUT, -1); }

// Sends `numBytes` bytes that were taken from `from`. A timeout does not end this: those bytes
// would be lost, so it waits for `to` without limit (only where the system took less than the
// room it showed); 0, or the error number of a real failure.
int SendTaken(Relaying& relay, const octet_t* buffer, size_t numBytes) {
  while (numBytes > 0) {
    const ::ssize_t sent = sys::Send(relay.to, buffer, numBytes);
    if (sent == -1) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errno;
      if (int error = WaitForSinkUnbounded(relay.to)) return error;
      continue;
    }
    buffer += sent;
    numBytes -= static_cast<size_t>(sent);
    relay.moved += sent;
  }
  return 0;
}

// Moves the `numBytes` bytes that sit in the pipe to `to` by reading them out; 0 or the error number.
int CopyOutOfPipe(Relaying& relay, int pipeRead, size_t numBytes) {
  octet_t buffer[kCopyBufferSize];
  while (numBytes > 0) {
    ::ssize_t got = sys::ReadDescriptor(pipeRead, buffer, numBytes < sizeof buffer ? numBytes : sizeof buffer);
    if (got == -1) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int error = SendTaken(relay, buffer, static_cast<size_t>(got))) return error;
    numBytes -= static_cast<size_t>(got);
  }
  return 0;
}

// The copying relay: 0 at the end of `from`'s stream, or the error number.
int CopyThroughBuffer(Relaying& relay) {
  octet_t buffer[kCopyBufferSize];
  for (;;) {
    size_t room = 0;
    if (int error = RoomInSink(relay, room)) return error;
    ::ssize_t got = sys::Receive(relay.from, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (got == 0) return 0;
    if (got == -1) {
      if (errno != EINTR) return errno;
      if (int error = AfterInterruptedReceive(relay)) return error;
      continue;
    }
    if (int error = SendTaken(relay, buffer, static_cast<size_t>(got))) return error;
    relay.clock.NoteProgress();
  }
}

// Empties the `inPipe` bytes in the pipe into `to`. Like SendTaken, only a real failure ends it
// early: 0, or the error number; the refusal's, with spliceRefused set, once the bytes went by
// copying because `to` takes no splice.
int EmptyPipe(Relaying& relay, int pipeRead, ssize_t inPipe) {
  while (inPipe > 0) {
    ::ssize_t out = sys::Splice(pipeRead, relay.to, static_cast<size_t>(inPipe), SPLICE_F_MOVE);
    if (out == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (int error = WaitForSinkUnbounded(relay.to)) return error;
        continue;
      }
      if (relay.moved == 0 && IsRefusal(errno)) {
        // `to` takes no splice: the bytes already in the pipe go by copying, and so does the rest.
        const int refusal = errno;
        if (int error = CopyOutOfPipe(relay, pipeRead, static_cast<size_t>(inPipe))) return error;
        relay.spliceRefused = true;
        return refusal;
      }
      return errno;
    }
    // A sink that takes nothing from a full pipe would keep this loop spinning.
    if (out == 0) return EIO;
    inPipe -= out;
    relay.moved += out;
  }
  return 0;
}

// The splicing relay: 0 at the end of `from`'s stream, or an error number; the refusal's, with
// spliceRefused set, when the system will not splice `from` or `to` and nothing has failed (the
// pipe is empty then).
int SpliceThroughPipe(Relaying& relay, const int pipeEnds[2]) {
  for (;;) {
    size_t room = 0;
    if (int error = RoomInSink(relay, room)) return error;
    const size_t ask = room < static_cast<size_t>(kPipeSize) ? room : static_cast<size_t>(kPipeSize);
    ::ssize_t inPipe = sys::Splice(relay.from, pipeEnds[1], ask, SPLICE_F_MOVE);
    if (inPipe == 0) return 0;
    if (inPipe == -1) {
      if (errno == EINTR) {
        if (int error = AfterInterruptedReceive(relay)) return error;
        continue;
      }
      if (relay.moved == 0 && IsRefusal(errno)) relay.spliceRefused = true;
      return errno;
    }
    // The pipe is emptied into `to` before the next splice from `from`, so no failure of `from`
    // can leave bytes behind in it. No SPLICE_F_MORE: the relay cannot know that more will come,
    // and a corked last segment would keep an interactive peer waiting.
    if (int error = EmptyPipe(relay, pipeEnds[0], inPipe)) return error;
    relay.clock.NoteProgress();
  }
}

// The whole relay with the pipe it needs; 0 or the error number.
int Relay(Relaying& relay) {
  int pipeEnds[2];
  if (sys::MakePipe(pipeEnds, O_CLOEXEC) != 0) {
    // Out of descriptors for the pipe: the copying path needs none.
    if (errno == EMFILE || errno == ENFILE) return CopyThroughBuffer(relay);
    return errno;
  }
  // A larger pipe takes more per splice; where the system refuses, the default size serves too.
  sys::ControlDescriptor(pipeEnds[1], F_SETPIPE_SZ, kPipeSize);
  int error = SpliceThroughPipe(relay, pipeEnds);
  sys::CloseDescriptor(pipeEnds[0]);
  sys::CloseDescriptor(pipeEnds[1]);
  if (relay.spliceRefused) error = CopyThroughBuffer(relay);
  return error;
}

// 0 for a stream socket; EINVAL for any other kind (a datagram socket has no end of stream to
// relay to, and its datagrams would run together), or the error of the query.
int RequireStream(SOCKET socket) {
  int type = 0;
  if (sys::GetIntOption(socket, SOL_SOCKET, SO_TYPE, type) != 0) return errno;
  return type == SOCK_STREAM ? 0 : EINVAL;
}

}  // namespace

ssize_t RelaySocket(Socket& from, Socket& to) {
  Relaying relay(from.GetHandle(), to.GetHandle());
  const TransferCountOnExit record(relay.moved);
  JNSOCKET_REQUIRE_OPEN(relay.from);
  JNSOCKET_REQUIRE_OPEN(relay.to);
  if (int error = RequireStream(relay.from)) ThrowSocketError(error);
  if (int error = RequireStream(relay.to)) ThrowSocketError(error);
  if (int error = SinkWaitLimit(relay.to, relay.sinkLimit)) ThrowSocketError(error);
  int error;
  {
    // A send into a socket whose peer has gone raises SIGPIPE, and splice has no MSG_NOSIGNAL.
    SigpipeBlock block;
    error = Relay(relay);
    // A send can raise SIGPIPE and still report part of its bytes; the call after it may then fail another way.
    if (error != 0) block.DiscardRaised();
  }
  // Reported once the caller's signal mask is back.
  if (error != 0) ThrowSocketError(error);
  return relay.moved;
}

}  // namespace orvo
