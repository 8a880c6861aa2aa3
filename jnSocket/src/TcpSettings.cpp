#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>
#include <jnUtils/Tracer>

namespace orvo {

bool TcpSettings::ApplySendReceiveBufferSizes(SOCKET hSocket) const {
  if (sendBufSize >= 0) {
    if (!SetSendBufSize(hSocket, static_cast<int>(static_cast<uint32>(sendBufSize)))) {
      TracerX().put("SetSendBufSize failed\n", 22);
      return false;
    }
    int actual = 0;
    if (!GetSendBufSize(hSocket, actual)) {
      TracerX().put("GetSendBufSize failed\n", 22);
      return false;
    }
    if (static_cast<ssize_t>(actual) != sendBufSize) {
      TracerX().put("??? Send buffer set to ", 23).put(actual).put('\n');
    }
  }
  if (recBufSize >= 0) {
    if (!SetRecvBufSize(hSocket, static_cast<int>(static_cast<uint32>(recBufSize)))) {
      TracerX().put("SetRecvBufSize failed\n", 22);
      return false;
    }
    int actual = 0;
    if (!GetRecvBufSize(hSocket, actual)) {
      TracerX().put("GetRecvBufSize failed\n", 22);
      return false;
    }
    if (static_cast<ssize_t>(actual) != recBufSize) {
      TracerX().put("??? Receive buffer set to ", 26).put(actual).put('\n');
    }
  }
  return true;
}

bool TcpSettings::ApplyKeepAlive(SOCKET hSocket) const {
  if (!enableKeepAlive) return true;
  if (!EnableKeepAlive(hSocket)) return false;
  // Keep-alive is on, but its time and interval are not applied: report that and say no.
  ThrowOrvoAssertionError("0", __FILE__, __LINE__);
  return false;
}

bool TcpSettings::ApplyNagle(SOCKET hSocket) const {
  if (enableNagle) return true;
  if (!DisableNagle(hSocket)) {
    TracerX().put("Disabling nagle failed\n", 23);
    return false;
  }
  return true;
}

bool TcpSettings::Apply(SOCKET hSocket) const {
  return ApplySendReceiveBufferSizes(hSocket) && ApplyKeepAlive(hSocket) && ApplyNagle(hSocket);
}

void TcpSettings::SetSendReceiveBuffers(SOCKET hSocket) const {
  if (!ApplySendReceiveBufferSizes(hSocket)) ThrowSocketException();
}

}  // namespace orvo
