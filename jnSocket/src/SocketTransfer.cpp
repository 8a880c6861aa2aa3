#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include <jnSocket/Socket>

#include "RetryPolicy.h"
#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// A single send that began at `started` and moved fewer than `numBytes` bytes is a failure; its
// reason is errno, or for a short count (which comes with no errno of its own) what cut it.
inline void RequireWhole(SOCKET socket, ::ssize_t sent, ssize_t numBytes, long long started) {
  if (sent != numBytes) ThrowSocketError(sent == -1 ? errno : ShortSendReason(socket, started));
}

// WriteAll's checks and sends; `moved` grows by every byte the system takes, and nothing is
// recorded, so that a caller sending many chunks records its count once.
void SendEvery(SOCKET socket, const octet_t* buffer, ssize_t numBytes, ssize_t& moved) {
  JNSOCKET_REQUIRE_OPEN(socket);
  // Written out, not JNSOCKET_REQUIRE_BUFFER: with the helper the compiler lays out WriteAll's
  // path in 8 more instructions (bench/callgrind-costs.sh).
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytes >= 0, "numBytes >= 0", EINVAL);
  // Like Write, a count of 0 still makes one send, so a dead socket says so.
  if (int error = sys::SendAllRetryingInterrupts(socket, buffer, numBytes, moved)) ThrowSocketError(error);
}

// A sender as recvfrom writes it, with its length.
struct Sender {
  IPEndpoint address;
  socklen_t length;
};

// The end of ReadFrom for a sender that is not IPv4: `received` when there is none to name (a
// stream socket names none, and leaves the length 0) or a local one, the mapped IPv4 inside an
// IPv6 one, and for any other IPv6 sender, which no IPAddress can name, a failure after the
// datagram has been taken. Out of line, with the sender by value: inline, or by reference, it
// has the caller keep more registers across the receive, and the IPv4 path grows
// (bench/callgrind-costs.sh).
[[gnu::noinline]] ssize_t OtherSender(Sender sender, IPAddress& fromAddress, SOCKET_PORT& fromPort, ssize_t received) {
  if (ReadMappedIPv4(sender.address, sender.length, fromAddress, fromPort) == 0) ThrowSocketError(EAFNOSUPPORT);
  return received;
}

}  // namespace

ssize_t Socket::Read(octet_t* buffer, ssize_t numBytesRequested) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytesRequested);
  if (numBytesRequested == 0) return 0;
  ::ssize_t received = sys::Receive(m_socket, buffer, CallCount(numBytesRequested));
  if (received == -1) ThrowSocketException();
  return received;
}

ssize_t Socket::ReadFrom(octet_t* buffer, ssize_t numBytesRequested, IPAddress& fromAddress, SOCKET_PORT& fromPort) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytesRequested);
  if (numBytesRequested == 0) return 0;
  Sender sender;
  sender.length = sizeof sender.address;
  ::ssize_t received =
      sys::ReceiveFrom(m_socket, buffer, CallCount(numBytesRequested), &sender.address.any, sender.length);
  if (received == -1) ThrowSocketException();
  // ReadIPv4's IPv4 half, written out for the same reason as OtherSender.
  if (sender.length >= static_cast<socklen_t>(sizeof sender.address.ipv4) &&
      sender.address.ipv4.sin_family == AF_INET) {
    fromAddress = IPAddress(sender.address.ipv4.sin_addr.s_addr);
    fromPort = ntohs(sender.address.ipv4.sin_port);
    return received;
  }
  return OtherSender(sender, fromAddress, fromPort, received);
}

ssize_t Socket::ReadFrom(octet_t* buffer, ssize_t numBytesRequested, SocketAddress& from) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytesRequested);
  if (numBytesRequested == 0) return 0;
  sockaddr_storage sender;
  socklen_t senderLength = sizeof sender;
  ::ssize_t received = sys::ReceiveFrom(m_socket, buffer, CallCount(numBytesRequested),
                                        reinterpret_cast<sockaddr*>(&sender), senderLength);
  if (received == -1) ThrowSocketException();
  // A stream socket names no sender: the length comes back 0 and `from` is left alone.
  if (senderLength > 0) from = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&sender), senderLength);
  return received;
}

void Socket::Write(const octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytes);
  // An int count cannot carry it; truncating would send part and report the wrong total.
  if (numBytes > INT_MAX) ThrowSocketError(EMSGSIZE);
  // When it began, so that a cut send can tell its write timeout from a signal.
  const long long started = sys::CoarseMilliseconds();
  RequireWhole(m_socket, sys::Send(m_socket, buffer, static_cast<size_t>(numBytes)), numBytes, started);
}

void Socket::WriteAll(const octet_t* buffer, ssize_t numBytes) {
  ssize_t moved = 0;
  const TransferCountOnExit record(moved);
  SendEvery(m_socket, buffer, numBytes, moved);
}

void Socket::WriteTo(const octet_t* buffer, ssize_t numBytes, IPAddress destIPAddress, SOCKET_PORT destPort) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytes);
  if (numBytes > INT_MAX) ThrowSocketError(EMSGSIZE);
  const sockaddr_in destination = MakeSocketAddress(destIPAddress, destPort);
  const long long started = sys::CoarseMilliseconds();
  RequireWhole(m_socket, sys::SendTo(m_socket, buffer, static_cast<size_t>(numBytes), destination), numBytes, started);
}

void Socket::WriteTo(const octet_t* buffer, ssize_t numBytes, const SocketAddress& to) {
  JNSOCKET_CHECK_OPEN(m_socket);
  JNSOCKET_REQUIRE_BUFFER(buffer, numBytes);
  JNSOCKET_REQUIRE(to.Family() != AF_UNSPEC, kEndpointCheck, EINVAL);
  if (numBytes > INT_MAX) ThrowSocketError(EMSGSIZE);
  const long long started = sys::CoarseMilliseconds();
  RequireWhole(m_socket, sys::SendTo(m_socket, buffer, static_cast<size_t>(numBytes), to.Data(), to.Size()), numBytes,
               started);
}

void Socket::Write(IInputStream* stream) {
  ssize_t moved = 0;
  const TransferCountOnExit record(moved);
  JNSOCKET_REQUIRE(stream != nullptr, "stream", EINVAL);
  octet_t buffer[kStreamChunkSize];
  for (;;) {
    ssize_t numBytes = stream->ReadStream(buffer, kStreamChunkSize);
    if (numBytes == 0) return;
    // A stream that claims more than it was asked for would have us send what lies beyond the buffer.
    if (numBytes > kStreamChunkSize) ThrowSocketError(EINVAL);
    // Not Write: a signal that cuts a send short is no failure of the stream, and failing then
    // would leave the receiver a cut chunk. Not WriteAll either, which would record each chunk.
    SendEvery(m_socket, buffer, numBytes, moved);
  }
}

}  // namespace orvo
