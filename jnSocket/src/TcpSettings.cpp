#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>
#include <jnUtils/Tracer>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// The two handle checks of the option functions, reported from their own `line`.
void CheckOptionHandle(SOCKET hSocket, int line) {
  Check(hSocket != 0, "hSocket", __FILE__, line);
  Check(hSocket != kInvalidSocket, "hSocket != (SOCKET)(~0)", __FILE__, line);
}

}  // namespace

bool DisableNagle(SOCKET hSocket) {
  CheckOptionHandle(hSocket, __LINE__);
  return sys::SetIntOption(hSocket, IPPROTO_TCP, TCP_NODELAY, 1) == 0;
}

bool EnableKeepAlive(SOCKET hSocket) {
  CheckOptionHandle(hSocket, __LINE__);
  return sys::SetIntOption(hSocket, SOL_SOCKET, SO_KEEPALIVE, 1) == 0;
}

bool SetSendBufSize(SOCKET hSocket, int sendBufSize) {
  CheckOptionHandle(hSocket, __LINE__);
  return sys::SetIntOption(hSocket, SOL_SOCKET, SO_SNDBUF, sendBufSize) == 0;
}

bool SetRecvBufSize(SOCKET hSocket, int recvBufSize) {
  CheckOptionHandle(hSocket, __LINE__);
  return sys::SetIntOption(hSocket, SOL_SOCKET, SO_RCVBUF, recvBufSize) == 0;
}

bool GetSendBufSize(SOCKET hSocket, int& sendBufSize) {
  CheckOptionHandle(hSocket, __LINE__);
  return sys::GetIntOption(hSocket, SOL_SOCKET, SO_SNDBUF, sendBufSize) == 0;
}

bool GetRecvBufSize(SOCKET hSocket, int& recvBufSize) {
  CheckOptionHandle(hSocket, __LINE__);
  return sys::GetIntOption(hSocket, SOL_SOCKET, SO_RCVBUF, recvBufSize) == 0;
}

namespace {

// One direction's buffer size: how to set and read it back, and the texts of its trace lines.
struct BufferSizeOption {
  bool (*set)(SOCKET, int);
  bool (*get)(SOCKET, int&);
  const char* setFailed;  // 22 characters with the newline
  const char* getFailed;  // 22 characters with the newline
  const char* mismatch;
  ssize_t mismatchLength;
};

const BufferSizeOption kSendBuffer = {&SetSendBufSize,           &GetSendBufSize,           "SetSendBufSize failed\n",
                                      "GetSendBufSize failed\n", "??? Send buffer set to ", 23};
const BufferSizeOption kReceiveBuffer = {&SetRecvBufSize,
                                         &GetRecvBufSize,
                                         "SetRecvBufSize failed\n",
                                         "GetRecvBufSize failed\n",
                                         "??? Receive buffer set to ",
                                         26};

// Sets `size` (cut to its low 32 bits), reads it back and compares; a negative size is skipped.
// False at the first failed call, after its trace line; a different size read back is traced only.
bool ApplyBufferSize(SOCKET hSocket, ssize_t size, const BufferSizeOption& option) {
  if (size < 0) return true;
  if (!option.set(hSocket, static_cast<int>(static_cast<uint32>(size)))) {
    TracerX().put(option.setFailed, 22);
    return false;
  }
  int actual = 0;
  if (!option.get(hSocket, actual)) {
    TracerX().put(option.getFailed, 22);
    return false;
  }
  if (static_cast<ssize_t>(actual) != size) {
    TracerX().put(option.mismatch, option.mismatchLength).put(actual).put('\n');
  }
  return true;
}

}  // namespace

bool TcpSettings::ApplySendReceiveBufferSizes(SOCKET hSocket) const {
  // A failure in the send half returns before the receive half is tried.
  return ApplyBufferSize(hSocket, sendBufSize, kSendBuffer) && ApplyBufferSize(hSocket, recBufSize, kReceiveBuffer);
}

bool TcpSettings::ApplyKeepAlive(SOCKET hSocket) const {
  if (!enableKeepAlive) return true;
  if (!EnableKeepAlive(hSocket)) return false;
  // Keep-alive is on, but its time and interval are not applied: report that and say no.
  JNSOCKET_CHECK(false, kSocketFailureCheck);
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
