#include <cerrno>
#include <cstddef>
#include <cstring>

#include <jnSocket/SocketReader>

#include "SocketInternal.h"

namespace orvo {

namespace {

// The first `length` bytes of `delimiter` in [from, to), or null.
const octet_t* Find(const octet_t* from, const octet_t* to, const char* delimiter, ssize_t length) {
  const size_t size = static_cast<size_t>(to - from);
  if (length == 1) return static_cast<const octet_t*>(std::memchr(from, *delimiter, size));
  return static_cast<const octet_t*>(::memmem(from, size, delimiter, static_cast<size_t>(length)));
}

}  // namespace

SocketReader::SocketReader(Socket& socket, ssize_t bufferSize) : m_socket(&socket), m_bufferSize(bufferSize) {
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
  // Bytes from m_begin that hold no start of a delimiter: each receive searches only what is new.
  ssize_t searched = 0;
  for (;;) {
    const octet_t* begin = m_buffer.get() + m_begin;
    const octet_t* end = m_buffer.get() + m_end;
    if (const octet_t* found = Find(begin + searched, end, delimiter, length)) {
      const octet_t* blockEnd = found + length;
      // Only the byte past a full buffer can complete a delimiter this late: the block is too long.
      if (blockEnd - begin > m_bufferSize) ThrowSocketError(EMSGSIZE);
      m_begin = blockEnd - m_buffer.get();
      if (line) blockEnd = found > begin && found[-1] == '\r' ? found - 1 : found;
      block = LineText(begin, blockEnd);
      return true;
    }
    if (m_atEnd) {
      m_begin = m_end;
      block = LineText(begin, end);
      return begin != end;
    }
    if (end - begin > m_bufferSize) ThrowSocketError(EMSGSIZE);
    searched = end - begin >= length ? end - begin - (length - 1) : 0;
    Receive();
  }
}

void SocketReader::Receive() {
  const ssize_t buffered = m_end - m_begin;
  if (m_begin > 0) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, static_cast<size_t>(buffered));
    m_begin = 0;
    m_end = buffered;
  }
  // A full buffer takes one byte into the spare place past it: none means the stream ended
  // there, and a last block of exactly the buffer size still fits; one means the block does not.
  const ssize_t room = m_end < m_bufferSize ? m_bufferSize - m_end : 1;
  const ssize_t received = m_socket->Read(m_buffer.get() + m_end, room);
  if (received == 0) m_atEnd = true;
  m_end += received;
}

void SocketReader::Take(octet_t* buffer, ssize_t count) {
  std::memcpy(buffer, m_buffer.get() + m_begin, static_cast<size_t>(count));
  m_begin += count;
  if (m_begin == m_end) m_begin = m_end = 0;
}

ssize_t SocketReader::ReadExactly(octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytes >= 0, "numBytes >= 0", EINVAL);
  RequireWhole();
  ssize_t got = Buffered() < numBytes ? Buffered() : numBytes;
  Take(buffer, got);
  try {
    while (got < numBytes && !m_atEnd) {
      const ssize_t wanted = numBytes - got;
      if (wanted < m_bufferSize) {
        // A short rest comes through the buffer, so that one receive also brings what follows it.
        Receive();
        const ssize_t more = Buffered() < wanted ? Buffered() : wanted;
        Take(buffer + got, more);
        got += more;
      } else {
        const ssize_t received = m_socket->Read(buffer + got, wanted);
        if (received == 0) m_atEnd = true;
        got += received;
      }
    }
  } catch (...) {
    // The reader is empty here: what this call took goes back, so that the stream stays whole.
    if (got <= m_bufferSize) {
      std::memcpy(m_buffer.get(), buffer, static_cast<size_t>(got));
      m_begin = 0;
      m_end = got;
    } else {
      m_broken = true;
    }
    throw;
  }
  return got;
}

ssize_t SocketReader::Read(octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytes >= 0, "numBytes >= 0", EINVAL);
  RequireWhole();
  if (Buffered() > 0) {
    const ssize_t count = Buffered() < numBytes ? Buffered() : numBytes;
    Take(buffer, count);
    return count;
  }
  if (numBytes == 0 || m_atEnd) return 0;
  const ssize_t received = m_socket->Read(buffer, numBytes);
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
