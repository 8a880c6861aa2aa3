#include <jnSocket/DuplexStream>
#include <jnUtils/OrvoAssert>

namespace orvo {

void DuplexStreamToOutputStreamAdapter::WriteStream(const void* buffer, ssize_t numBytes) {
  if (!m_ds) {
    ThrowOrvoAssertionError("m_ds", __FILE__, __LINE__);
    // No stream to take the bytes: report it as the closed stream it amounts to.
    throw StreamClosedException();
  }
  if (!m_ds->WriteDuplexStream(static_cast<const octet_t*>(buffer), numBytes)) throw StreamClosedException();
}

void DuplexStreamToOutputStreamAdapter::FlushStream() {
  if (!m_ds) {
    ThrowOrvoAssertionError("m_ds", __FILE__, __LINE__);
    throw StreamClosedException();
  }
  if (!m_ds->FlushDuplexStream()) throw StreamClosedException();
}

ssize_t DuplexStreamToInputStreamAdapter::ReadStream(void* buffer, ssize_t numBytes) {
  if (!m_ds) {
    ThrowOrvoAssertionError("m_ds", __FILE__, __LINE__);
    throw StreamClosedException();
  }
  ssize_t numBytesRead = m_ds->ReadDuplexStream(static_cast<octet_t*>(buffer), numBytes);
  if (numBytesRead == -1) throw StreamClosedException();
  return numBytesRead;
}

bool WriteStreamToDuplexStream(IDuplexStream* ds, IInputStream* stream) {
  if (!ds) ThrowOrvoAssertionError("ds", __FILE__, __LINE__);
  if (!stream) ThrowOrvoAssertionError("stream", __FILE__, __LINE__);
  if (!ds || !stream) return false;

  const ssize_t BUFFER = 8192;
  octet_t buffer[BUFFER];
  for (;;) {
    ssize_t numBytesRead = stream->ReadStream(buffer, BUFFER);
    if (numBytesRead == 0) return true;
    // A stream that claims more than it was asked for would have us pass on what lies beyond the buffer.
    if (numBytesRead > BUFFER) return false;
    if (!ds->WriteDuplexStream(buffer, numBytesRead)) return false;
  }
}

}  // namespace orvo
