#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include <jnSocket/Socket>

#include "RetryPolicy.h"
#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// The most one sendmsg takes: the system moves no more per call, and a larger total of
// buffers would overflow its count.
constexpr size_t kMostPerCall = 0x7ffff000;

// Buffers with no more bytes than this in all are copied into one and go in one send: that
// costs less than the system's work on a vector of pieces (bench/SendBench.cpp, "Fragments").
constexpr size_t kJoinLimit = 8192;

// Where a gathered send stands: the first buffer not yet sent whole, and how much of it has gone.
struct GatherPosition {
  int next = 0;
  size_t sentOfNext = 0;
};

size_t Remaining(const ConstBuffer& buffer, size_t sent) { return static_cast<size_t>(buffer.size) - sent; }

// Steps over `sent` bytes and over the empty buffers after them.
void Advance(const ConstBuffer* buffers, int count, size_t sent, GatherPosition& at) {
  while (at.next < count) {
    const size_t left = Remaining(buffers[at.next], at.sentOfNext);
    if (sent < left) {
      at.sentOfNext += sent;
      return;
    }
    sent -= left;
    ++at.next;
    at.sentOfNext = 0;
  }
}

// The iovecs of the bytes still to go, as many as one call takes; their number.
int Fill(const ConstBuffer* buffers, int count, const GatherPosition& at, iovec* out) {
  int filled = 0;
  size_t total = 0;
  for (int i = at.next; i < count && filled < IOV_MAX && total < kMostPerCall; ++i) {
    const size_t skip = i == at.next ? at.sentOfNext : 0;
    size_t size = Remaining(buffers[i], skip);
    if (size == 0) continue;
    if (size > kMostPerCall - total) size = kMostPerCall - total;
    out[filled].iov_base = const_cast<char*>(static_cast<const char*>(buffers[i].data) + skip);
    out[filled].iov_len = size;
    total += size;
    ++filled;
  }
  return filled;
}

// Sends the `total` bytes of the buffers, joined on the stack first unless there is only one;
// 0 or the error number, with `moved` grown by every byte sent. Each path is a function of its
// own, so that neither pays for the other's stack buffer.
[[gnu::noinline]] int SendJoined(SOCKET socket, const ConstBuffer* buffers, int count, size_t total, ssize_t& moved) {
  const octet_t* bytes = static_cast<const octet_t*>(buffers[0].data);
  octet_t joined[kJoinLimit];
  if (count > 1) {
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      if (buffers[i].size == 0) continue;
      std::memcpy(joined + at, buffers[i].data, static_cast<size_t>(buffers[i].size));
      at += static_cast<size_t>(buffers[i].size);
    }
    bytes = joined;
  }
  return sys::SendAllRetryingInterrupts(socket, bytes, static_cast<ssize_t>(total), moved);
}

// Sends the buffers' bytes with sendmsg, as many buffers a call as the system takes; 0 or the
// error number, with `moved` grown by every byte sent.
[[gnu::noinline]] int SendGathered(SOCKET socket, const ConstBuffer* buffers, int count, ssize_t& moved) {
  GatherPosition at;
  Advance(buffers, count, 0, at);
  sys::ProgressClock clock;
  iovec vector[IOV_MAX];
  while (at.next < count) {
    const int filled = Fill(buffers, count, at, vector);
    ::ssize_t sent = sys::SendMessage(socket, vector, filled);
    if (sent == -1) {
      if (errno != EINTR) return errno;
      if (int error = clock.WaitAfterInterrupt(socket, POLLOUT, SO_SNDTIMEO)) return error;
      continue;
    }
    Advance(buffers, count, static_cast<size_t>(sent), at);
    moved += sent;
    if (sent > 0 && at.next < count) clock.NoteProgress();
  }
  return 0;
}

}  // namespace

void Socket::WriteAll(const ConstBuffer* buffers, int count) {
  ssize_t moved = 0;
  const TransferCountOnExit record(moved);
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE(buffers != nullptr || count <= 0, "buffers != __null", EINVAL);
  JNSOCKET_REQUIRE(count >= 0, "count >= 0", EINVAL);
  // Every buffer is checked before the first byte goes, so that a bad one sends nothing.
  size_t total = 0;  // up to the first kJoinLimit + 1 bytes
  for (int i = 0; i < count; ++i) {
    JNSOCKET_REQUIRE(buffers[i].size >= 0, "buffers[i].size >= 0", EINVAL);
    JNSOCKET_REQUIRE(buffers[i].data != nullptr || buffers[i].size == 0, "buffers[i].data != __null", EINVAL);
    if (total <= kJoinLimit) total += std::min(static_cast<size_t>(buffers[i].size), kJoinLimit + 1);
  }
  // Like the one-buffer WriteAll, nothing to send still makes one send, so a dead socket says so.
  static const ConstBuffer kNothing{"", 0};
  const int error = total <= kJoinLimit ? SendJoined(m_socket, count > 0 ? buffers : &kNothing, count, total, moved)
                                        : SendGathered(m_socket, buffers, count, moved);
  if (error != 0) ThrowSocketError(error);
}

void Socket::WriteAll(std::initializer_list<ConstBuffer> buffers) {
  WriteAll(buffers.begin(), static_cast<int>(buffers.size()));
}

}  // namespace orvo
