#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>

#include "RetryPolicy.h"
#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// Initialised while the library loads; destroyed when it unloads.
InitialiseSocketDLL s_initDLL;

int SetNonBlocking(SOCKET socket, bool on) { return SetDescriptorFlag(socket, F_GETFL, F_SETFL, O_NONBLOCK, on); }

// The outcome of a non-blocking connect: 0 once connected, else the reason.
int FinishConnect(SOCKET socket, const sockaddr* address, socklen_t length, int timeoutMilliseconds) {
  if (sys::Connect(socket, address, length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (const int error = sys::PollFor(socket, POLLOUT, timeoutMilliseconds)) {
    // The system goes on with an attempt given up on: it must not connect after the failure.
    sys::Disconnect(socket);
    return error;
  }
  int error = 0;
  if (sys::PendingError(socket, error) != 0) return errno;
  return error;
}

// Connect with a timeout to `address`, of `length` bytes, after the caller's checks.
void ConnectWithin(SOCKET socket, const sockaddr* address, socklen_t length, int timeoutMilliseconds) {
  if (timeoutMilliseconds < 0) {
    // The system's own wait is what was asked for; it needs a blocking socket.
    if (int error = SetNonBlocking(socket, false)) ThrowSocketError(error);
    if (sys::Connect(socket, address, length) == 0) return;
    int error = errno;
    // A write timeout cuts the system's wait short with EINPROGRESS and the attempt goes on:
    // that is a timeout, and the attempt must not connect after it.
    if (error == EINPROGRESS) {
      sys::Disconnect(socket);
      error = ETIMEDOUT;
    }
    ThrowSocketError(error);
  }
  if (int error = SetNonBlocking(socket, true)) ThrowSocketError(error);
  int error = FinishConnect(socket, address, length, timeoutMilliseconds);
  // Blocking mode comes back before any failure is reported, whatever the outcome.
  const int restoring = SetNonBlocking(socket, false);
  if (error == 0) error = restoring;
  if (error != 0) ThrowSocketError(error);
}

}  // namespace

bool InitialiseSocketDLL::EnsureInitialised() {
  // Initialising is only the flag here, so racing first calls need no more than an atomic store.
  if (!m_haveInitialisedDLL.load(std::memory_order_acquire)) {
    m_haveInitialisedDLL.store(true, std::memory_order_release);
  }
  return true;
}

void EnsureSocketLayerInitialised() { s_initDLL.EnsureInitialised(); }

void Init_jnSocket() { s_initDLL.EnsureInitialised(); }

void Socket::Create(int af, int type, int protocol) {
  // Replacing the handle without closing it would leak it.
  if (!JNSOCKET_CHECK(m_socket == kInvalidSocket, "m_socket == (SOCKET)(~0)")) Close();
  s_initDLL.EnsureInitialised();
  m_socket = sys::OpenSocket(af, type, protocol);
  if (m_socket == kInvalidSocket) ThrowSocketException();
  sys::SetIntOption(m_socket, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize);
  sys::SetIntOption(m_socket, SOL_SOCKET, SO_RCVBUF, kSocketBufferSize);
}

void Socket::Connect(IPAddress address, SOCKET_PORT nPort) {
  JNSOCKET_CHECK_OPEN(m_socket);
  if (sys::Connect(m_socket, MakeSocketAddress(address, nPort)) != 0) ThrowSocketException();
}

void Socket::Connect(const SocketAddress& endpoint) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE(endpoint.Family() != AF_UNSPEC, kEndpointCheck, EINVAL);
  if (sys::Connect(m_socket, endpoint.Data(), endpoint.Size()) != 0) ThrowSocketException();
}

void Socket::Connect(IPAddress address, SOCKET_PORT nPort, int timeoutMilliseconds) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  const sockaddr_in sa = MakeSocketAddress(address, nPort);
  ConnectWithin(m_socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, timeoutMilliseconds);
}

void Socket::Connect(const SocketAddress& endpoint, int timeoutMilliseconds) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE(endpoint.Family() != AF_UNSPEC, kEndpointCheck, EINVAL);
  ConnectWithin(m_socket, endpoint.Data(), endpoint.Size(), timeoutMilliseconds);
}

void Socket::Bind(IPAddress address, SOCKET_PORT nPort) {
  JNSOCKET_CHECK_OPEN(m_socket);
  if (sys::Bind(m_socket, MakeSocketAddress(address, nPort)) != 0) ThrowSocketException();
}

void Socket::Bind(const SocketAddress& endpoint) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE(endpoint.Family() != AF_UNSPEC, kEndpointCheck, EINVAL);
  if (sys::Bind(m_socket, endpoint.Data(), endpoint.Size()) != 0) ThrowSocketException();
}

void Socket::Listen(int nConnectionBacklog) {
  JNSOCKET_CHECK_OPEN(m_socket);
  if (sys::Listen(m_socket, nConnectionBacklog) != 0) ThrowSocketException();
}

Socket* Socket::Accept() {
  JNSOCKET_CHECK_OPEN(m_socket);
  SOCKET accepted = sys::Accept(m_socket);
  if (accepted == kInvalidSocket) {
    RecordSocketError(errno);
    return nullptr;
  }
  try {
    return new Socket(accepted);
  } catch (...) {
    // Nobody else holds the new connection: close it before the failure goes on.
    sys::CloseDescriptor(accepted);
    throw;
  }
}

Socket Socket::Accept(IPAddress& peerAddress, SOCKET_PORT& peerPort) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  IPEndpoint peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t peerLength = sizeof peer;
  SOCKET accepted = sys::AcceptWithPeer(m_socket, &peer.any, peerLength);
  if (accepted == kInvalidSocket) ThrowSocketException();
  // A local listener names no IP peer: nothing to report then. An IPv6 peer that no IPAddress
  // can name is a failure, and nobody else holds its connection: it is closed first.
  if (ReadIPv4(peer, peerLength, peerAddress, peerPort) == 0) {
    sys::CloseDescriptor(accepted);
    ThrowSocketError(EAFNOSUPPORT);
  }
  return Socket(accepted);
}

Socket Socket::Accept(SocketAddress& peer) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  sockaddr_storage name;
  socklen_t nameLength = sizeof name;
  SOCKET accepted = sys::AcceptWithPeer(m_socket, reinterpret_cast<sockaddr*>(&name), nameLength);
  if (accepted == kInvalidSocket) ThrowSocketException();
  peer = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&name), nameLength);
  return Socket(accepted);
}

void Socket::ShutDown(int how) {
  if (m_socket != kInvalidSocket) sys::ShutDown(m_socket, how);
}

void Socket::Close() {
  if (m_socket != kInvalidSocket) {
    sys::CloseDescriptor(m_socket);
    m_socket = kInvalidSocket;
  }
}

}  // namespace orvo
