#include <jnSocket/DuplexStream>

#include "SocketInternal.h"

namespace orvo {

namespace {

// The adapters' stream, after the check "m_ds" reported from `line`. With no stream there is
// nothing to read from or write to: that is reported as the closed stream it amounts to.
IDuplexStream& RequireStream(IDuplexStream* ds, int line) {
  if (!Check(ds != nullptr, "m_ds", __FILE__, line)) throw StreamClosedException();
  return *ds;
}

}  // namespace

void DuplexStreamToOutputStreamAdapter::WriteStream(const void* buffer, ssize_t numBytes) {
  IDuplexStream& ds = RequireStream(m_ds, __LINE__);
  if (!ds.WriteDuplexStream(static_cast<const octet_t*>(buffer), numBytes)) throw StreamClosedException();
}

void DuplexStreamToOutputStreamAdapter::FlushStream() {
  if (!RequireStream(m_ds, __LINE__).FlushDuplexStream()) throw StreamClosedException();
}

ssize_t DuplexStreamToInputStreamAdapter::ReadStream(void* buffer, ssize_t numBytes) {
  IDuplexStream& ds = RequireStream(m_ds, __LINE__);
  ssize_t numBytesRead = ds.ReadDuplexStream(static_cast<octet_t*>(buffer), numBytes);
  if (numBytesRead == -1) throw StreamClosedException();
  return numBytesRead;
}

bool WriteStreamToDuplexStream(IDuplexStream* ds, IInputStream* stream) {
  // Both are reported before the call gives up.
  JNSOCKET_CHECK(ds != nullptr, "ds");
  JNSOCKET_CHECK(stream != nullptr, "stream");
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
