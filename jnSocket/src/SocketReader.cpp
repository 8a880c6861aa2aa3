#include <cerrno>
#include <cstddef>
#include <cstring>

#include <jnSocket/SocketReader>

#include "RetryPolicy.h"
#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// The first `length` bytes of `delimiter` in [from, to), or null.
const octet_t* Find(const octet_t* from, const octet_t* to, const char* delimiter, ssize_t length) {
  const size_t size = static_cast<size_t>(to - from);
  if (length == 1) return static_cast<const octet_t*>(std::memchr(from, *delimiter, size));
  return static_cast<const octet_t*>(::memmem(from, size, delimiter, static_cast<size_t>(length)));
}

// One receive, as Socket::Read makes it (its open check, then ThrowSocketException() on a
// failure), but made again after a signal under `clock`: an interrupted receive loses no byte.
ssize_t ReceiveRetryingInterrupts(Socket& socket, octet_t* buffer, ssize_t numBytes, sys::ProgressClock& clock) {
  const SOCKET handle = socket.GetHandle();
  JNSOCKET_CHECK_OPEN(handle);
  ::ssize_t received = 0;
  if (int error = sys::ReceiveRetryingInterrupts(handle, buffer, CallCount(numBytes), clock, received)) {
    ThrowSocketError(error);
  }
  return received;
}

}  // namespace

SocketReader::SocketReader(Socket& socket, ssize_t bufferSize)
    : m_socket(&socket), m_bufferSize(bufferSize), m_lineLimit(bufferSize) {
  JNSOCKET_REQUIRE(bufferSize > 0, "bufferSize > 0", EINVAL);
  // One byte past the buffer size, so that a full buffer can learn whether the stream ends there.
  m_buffer.reset(new octet_t[static_cast<size_t>(bufferSize) + 1]);
}

SocketReader::~SocketReader() = default;

bool SocketReader::ReadUntil(const char* delimiter, SubString& block) {
  JNSOCKET_REQUIRE(delimiter != nullptr, "delimiter != __null", EINVAL);
  JNSOCKET_REQUIRE(*delimiter != '\0', "*delimiter != '\\0'", EINVAL);
  return ReadDelimited(delimiter, static_cast<ssize_t>(std::strlen(delimiter)), false, block);
}

bool SocketReader::ReadDelimited(const char* delimiter, ssize_t length, bool line, SubString& block) {
  RequireWhole();
  // What is left of a refused block is no block, however short.
  if (m_refused > 0) ThrowSocketError(EMSGSIZE);
  sys::ProgressClock clock;
  // Bytes from m_begin that hold no start of a delimiter: each receive searches only what is new.
  ssize_t searched = 0;
  for (bool received = false;; received = true) {
    const octet_t* begin = m_buffer.get() + m_begin;
    const octet_t* end = m_buffer.get() + m_end;
    if (const octet_t* found = Find(begin + searched, end, delimiter, length)) {
      const octet_t* blockEnd = found + length;
      // Too long for the buffer (on an earlier call too: the limit holds on every call), or the
      // end of a refused block whose delimiter came late.
      if (blockEnd - begin > m_bufferSize || m_refusedOpen) Refuse(blockEnd - begin, false);
      m_begin = blockEnd - m_buffer.get();
      if (line) blockEnd = found > begin && found[-1] == '\r' ? found - 1 : found;
      block = LineText(begin, blockEnd);
      return true;
    }
    if (m_atEnd) {
      // A refused block without a delimiter runs to the end of the stream.
      if (m_refusedOpen && begin != end) Refuse(end - begin, false);
      m_refusedOpen = false;
      UpdateLineLimit();
      m_begin = m_end;
      block = LineText(begin, end);
      return begin != end;
    }
    searched = end - begin >= length ? end - begin - (length - 1) : 0;
    // Its last bytes may begin the delimiter: they stay for the next call's search.
    if (end - begin > m_bufferSize) Refuse(searched, true);
    // More than one receive: the time without progress counts from the last one.
    if (received) clock.NoteProgress();
    Receive(clock);
  }
}

void SocketReader::Refuse(ssize_t count, bool open) {
  m_refused = count;
  m_refusedOpen = open;
  UpdateLineLimit();
  ThrowSocketError(EMSGSIZE);
}

void SocketReader::Receive(sys::ProgressClock& clock) {
  const ssize_t buffered = m_end - m_begin;
  if (m_begin > 0) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, static_cast<size_t>(buffered));
    m_begin = 0;
    m_end = buffered;
  }
  // A full buffer takes one byte into the spare place past it: none means the stream ended
  // there, and a last block of exactly the buffer size still fits; one means the block does not.
  const ssize_t room = m_end < m_bufferSize ? m_bufferSize - m_end : 1;
  const ssize_t received = ReceiveRetryingInterrupts(*m_socket, m_buffer.get() + m_end, room, clock);
  if (received == 0) m_atEnd = true;
  m_end += received;
}

void SocketReader::Take(octet_t* buffer, ssize_t count) {
  std::memcpy(buffer, m_buffer.get() + m_begin, static_cast<size_t>(count));
  m_begin += count;
  if (m_begin == m_end) m_begin = m_end = 0;
  if (m_refused > 0) {
    m_refused = count < m_refused ? m_refused - count : 0;
    UpdateLineLimit();
  }
}

ssize_t SocketReader::ReadExactly(octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytes);
  RequireWhole();
  const ssize_t refused = m_refused;
  ssize_t got = Buffered() < numBytes ? Buffered() : numBytes;
  Take(buffer, got);
  sys::ProgressClock clock;
  try {
    for (bool received = false; got < numBytes && !m_atEnd; received = true) {
      const ssize_t wanted = numBytes - got;
      // More than one receive: the time without progress counts from the last one.
      if (received) clock.NoteProgress();
      if (wanted < m_bufferSize) {
        // A short rest comes through the buffer, so that one receive also brings what follows it.
        Receive(clock);
        const ssize_t more = Buffered() < wanted ? Buffered() : wanted;
        Take(buffer + got, more);
        got += more;
      } else {
        const ssize_t count = ReceiveRetryingInterrupts(*m_socket, buffer + got, wanted, clock);
        if (count == 0) m_atEnd = true;
        got += count;
      }
    }
  } catch (...) {
    // The reader is empty here: what this call took goes back, so that the stream stays whole.
    // Into the spare byte too: a full buffer and the byte past it are no loss either.
    if (got <= m_bufferSize + 1) {
      std::memcpy(m_buffer.get(), buffer, static_cast<size_t>(got));
      m_begin = 0;
      m_end = got;
      m_refused = refused;
      UpdateLineLimit();
    } else {
      m_broken = true;
    }
    throw;
  }
  return got;
}

ssize_t SocketReader::Read(octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytes);
  RequireWhole();
  if (Buffered() > 0) {
    ssize_t count = Buffered() < numBytes ? Buffered() : numBytes;
    // Of a refused block, no more than its end: taking it with Read leaves the next line whole.
    if (m_refused > 0 && count > m_refused) count = m_refused;
    Take(buffer, count);
    return count;
  }
  if (numBytes == 0 || m_atEnd) return 0;
  sys::ProgressClock clock;
  const ssize_t received = ReceiveRetryingInterrupts(*m_socket, buffer, numBytes, clock);
  if (received == 0) m_atEnd = true;
  return received;
}

ssize_t SocketReader::ReadStream(void* buffer, ssize_t numBytes) {
  return Read(static_cast<octet_t*>(buffer), numBytes);
}

void SocketReader::RequireWhole() const {
  if (m_broken) ThrowSocketError(EIO);
}

}  // namespace orvo
