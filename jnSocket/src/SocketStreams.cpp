#include <cerrno>

#include <jnSocket/Socket>

#include "SocketInternal.h"

namespace orvo {

ssize_t SocketToInputStreamAdapter::ReadStream(void* buffer, ssize_t numBytes) {
  // Without a socket there is no input; answering 0 would pass for its end.
  JNSOCKET_REQUIRE(m_socket != nullptr, "m_socket", EBADF);
  return m_socket->Read(static_cast<octet_t*>(buffer), numBytes);
}

void SocketToOutputStreamAdapter::WriteStream(const void* buffer, ssize_t numBytes) {
  if (!JNSOCKET_CHECK(m_socket != nullptr, "m_socket")) {
    // WriteAll records the count otherwise; an earlier call's must not stand for this one.
    RecordTransferCount(0);
    ThrowSocketError(EBADF);
  }
  // An output stream takes all bytes or throws: a send that a signal cut short goes on.
  m_socket->WriteAll(static_cast<const octet_t*>(buffer), numBytes);
}

}  // namespace orvo
