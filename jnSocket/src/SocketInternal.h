// What the library's source files share: the checks, the open check, the ends of the socket
// failure path, the transfer count, the IPv4 socket address, IP endpoints read as IPv4, and the
// count one transfer call takes.
#ifndef JNSOCKET_SRC_SOCKETINTERNAL_H
#define JNSOCKET_SRC_SOCKETINTERNAL_H

#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>

namespace orvo {

// An IPv4 socket address: the port's low 16 bits in network byte order, the address as it
// is stored, the trailing bytes zero.
inline sockaddr_in MakeSocketAddress(IPAddress address, SOCKET_PORT port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = address.m_addr;
  return sa;
}

// Room for a socket address of either IP family, as accept, recvfrom and getsockname write one.
union IPEndpoint {
  sockaddr any;
  sockaddr_in ipv4;
  sockaddr_in6 ipv6;
};

// ReadIPv4 for an endpoint that is not IPv4; out of line, so that the IPv4 data path stays
// as short as it was.
int ReadMappedIPv4(const IPEndpoint& endpoint, socklen_t length, IPAddress& address, SOCKET_PORT& port);

// `endpoint`, of `length` bytes as the system wrote it, in IPv4 terms: 1 with `address` and
// `port` (host byte order) set for an IPv4 endpoint or the IPv4 inside an IPv4-mapped IPv6 one;
// 0 for any other IPv6 endpoint, which no IPAddress can name; -1 for anything else (no endpoint,
// a local one), with `address` and `port` untouched in both cases.
inline int ReadIPv4(const IPEndpoint& endpoint, socklen_t length, IPAddress& address, SOCKET_PORT& port) {
  if (length >= static_cast<socklen_t>(sizeof endpoint.ipv4) && endpoint.ipv4.sin_family == AF_INET) {
    address = IPAddress(endpoint.ipv4.sin_addr.s_addr);
    port = ntohs(endpoint.ipv4.sin_port);
    return 1;
  }
  return ReadMappedIPv4(endpoint, length, address, port);
}

// The count for one read or non-waiting call: the system takes an int, and these calls may
// move fewer anyway, so a larger buffer is simply not filled beyond it.
inline size_t CallCount(ssize_t numBytes) {
  return numBytes > INT_MAX ? static_cast<size_t>(INT_MAX) : static_cast<size_t>(numBytes);
}

// Sets or clears `flag` among the descriptor flags that fcntl reads with `getCommand` and writes
// with `setCommand` (F_GETFL/F_SETFL, F_GETFD/F_SETFD); no write when it is already so. 0, or
// the error number of the fcntl that failed.
int SetDescriptorFlag(SOCKET socket, int getCommand, int setCommand, int flag, bool on);

// Brings up the process's socket layer (the library's one InitialiseSocketDLL) before first use.
void EnsureSocketLayerInitialised();

// ThrowSocketException() for a failure whose reason is `error` rather than errno (a failed
// check, a timeout, a short send): records it, reports "0" and throws.
[[noreturn]] void ThrowSocketError(int error);

// Makes `error` what LastSocketError() answers on this thread.
void RecordSocketError(int error);

// What LastTransferCount() answers on this thread. Initial-exec, so that a store is one move
// through the thread pointer: the library's default model would make every transfer call
// __tls_get_addr. The eight bytes fit the static TLS room that glibc keeps for a dlopen, too.
[[gnu::tls_model("initial-exec")]] inline thread_local ssize_t t_lastTransferCount = 0;

// Makes `count` what LastTransferCount() answers on this thread.
inline void RecordTransferCount(ssize_t count) { t_lastTransferCount = count; }

// Records `moved` as LastTransferCount() when a transfer call ends, whichever way it ends (a
// return, a failed check, a failed system call, an exception from the caller's stream): one
// store per call, none per chunk. The call adds to `moved` every byte the system takes.
class TransferCountOnExit {
 public:
  explicit TransferCountOnExit(const ssize_t& moved) : m_moved(moved) {}
  ~TransferCountOnExit() { RecordTransferCount(m_moved); }
  TransferCountOnExit(const TransferCountOnExit&) = delete;
  TransferCountOnExit& operator=(const TransferCountOnExit&) = delete;

 private:
  const ssize_t& m_moved;
};

// The text of the open check, as the library documents it.
inline constexpr char kOpenCheck[] = "m_socket != (SOCKET)(~0)";

// The text of the check that an endpoint given to the system names one.
inline constexpr char kEndpointCheck[] = "endpoint.Family() != AF_UNSPEC";

// Reports `text` from `file`:`line` unless `condition` holds; answers `condition`.
inline bool Check(bool condition, const char* text, const char* file, int line) {
  if (!condition) ThrowOrvoAssertionError(text, file, line);
  return condition;
}

// A check after whose report the call must not go on: it ends in ThrowSocketError(error).
inline void Require(bool condition, const char* text, int error, const char* file, int line) {
  if (!Check(condition, text, file, line)) ThrowSocketError(error);
}

// A check is written once, its condition beside its documented text, at the line it reports.
#define JNSOCKET_CHECK(condition, text) ::orvo::Check((condition), (text), __FILE__, __LINE__)
#define JNSOCKET_REQUIRE(condition, text, error) ::orvo::Require((condition), (text), (error), __FILE__, __LINE__)

// The checks of a call that moves `numBytes` bytes through `buffer`, in order, each ending in
// EINVAL: "buffer != __null", then that the count is not negative, with `countText` the
// condition as the call's own name for the count spells it ("numBytes >= 0").
inline void RequireBuffer(const void* buffer, ssize_t numBytes, const char* countText, const char* file, int line) {
  Require(buffer != nullptr, "buffer != __null", EINVAL, file, line);
  Require(numBytes >= 0, countText, EINVAL, file, line);
}
#define JNSOCKET_REQUIRE_BUFFER(buffer, numBytes) \
  ::orvo::RequireBuffer((buffer), (numBytes), #numBytes " >= 0", __FILE__, __LINE__)

// The open check, in its two behaviours (the Socket class comment says which member makes
// which). CheckOpen reports a closed handle and goes on: the system call that follows fails on
// -1 with EBADF and takes the ordinary failure path. RequireOpen reports it and then ends in
// ThrowSocketError(EBADF), for the calls that must not reach the system with -1.
inline void CheckOpen(SOCKET socket, const char* file, int line) {
  Check(socket != kInvalidSocket, kOpenCheck, file, line);
}
inline void RequireOpen(SOCKET socket, const char* file, int line) {
  Require(socket != kInvalidSocket, kOpenCheck, EBADF, file, line);
}
#define JNSOCKET_CHECK_OPEN(socket) ::orvo::CheckOpen((socket), __FILE__, __LINE__)
#define JNSOCKET_REQUIRE_OPEN(socket) ::orvo::RequireOpen((socket), __FILE__, __LINE__)

// Why a send on `socket` that began at `startedMilliseconds` (sys::CoarseMilliseconds) moved
// fewer bytes than asked, when the system gave no error: the socket's pending error; else EPIPE
// when it has been shut for writing (another thread's ShutDown cut the send); else EAGAIN on a
// non-blocking socket, or under a write timeout when the send lasted that long; else EINTR (a
// signal cut it).
int ShortSendReason(SOCKET socket, long long startedMilliseconds);

// The symbolic name of a resolver code ("EAI_NONAME"); null for any other number.
const char* ResolverErrorName(int code);

}  // namespace orvo

#endif  // JNSOCKET_SRC_SOCKETINTERNAL_H
