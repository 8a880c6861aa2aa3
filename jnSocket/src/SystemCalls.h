// The library's one road to the system: every socket, descriptor and host-name call it makes.
//
// Each wrapper makes one system call, returns what the system returned and leaves errno as the
// system set it: checking the result, reporting a failure and making a call again are the
// caller's work (RetryPolicy.h holds the library's rule for the last). The data-path ones are
// inline, so that a Read or a Write costs what its system call costs.
#ifndef JNSOCKET_SRC_SYSTEMCALLS_H
#define JNSOCKET_SRC_SYSTEMCALLS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <jnSocket/jnSocket>
#include <jnUtils/BasicTypes>

namespace orvo::sys {

// ---------------------------------------------------------------------------------------
// Life of a handle

inline SOCKET OpenSocket(int af, int type, int protocol) { return ::socket(af, type, protocol); }

// Bind and Connect take an address of any family with its length; the sockaddr_in forms are the
// IPv4 ones with the length known.
inline int Bind(SOCKET handle, const sockaddr* address, socklen_t length) { return ::bind(handle, address, length); }
inline int Bind(SOCKET handle, const sockaddr_in& address) {
  return Bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

inline int Connect(SOCKET handle, const sockaddr* address, socklen_t length) {
  return ::connect(handle, address, length);
}
inline int Connect(SOCKET handle, const sockaddr_in& address) {
  return Connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Dissolves the connection or connect attempt of `handle` (connect with AF_UNSPEC), so that an
// attempt given up on cannot complete later.
inline int Disconnect(SOCKET handle) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  return ::connect(handle, &unspecified, sizeof unspecified);
}

inline int Listen(SOCKET handle, int backlog) { return ::listen(handle, backlog); }

// Accepts without asking for the peer's address.
inline SOCKET Accept(SOCKET handle) { return ::accept(handle, nullptr, nullptr); }

// Accepts with the peer's address in `peer` and its length in `peerLength` (which goes in as
// the room in `peer`).
inline SOCKET AcceptWithPeer(SOCKET handle, sockaddr* peer, socklen_t& peerLength) {
  return ::accept(handle, peer, &peerLength);
}

inline int ShutDown(SOCKET handle, int how) { return ::shutdown(handle, how); }

inline int CloseDescriptor(int descriptor) { return ::close(descriptor); }

// getsockname, getpeername: the name in `address`, its length in `length` (which goes in as the
// room in `address`).
inline int LocalName(SOCKET handle, sockaddr* address, socklen_t& length) {
  return ::getsockname(handle, address, &length);
}
inline int PeerName(SOCKET handle, sockaddr* address, socklen_t& length) {
  return ::getpeername(handle, address, &length);
}

// ---------------------------------------------------------------------------------------
// Data

// One send. MSG_NOSIGNAL: a closed peer must fail the call, not end the process with SIGPIPE.
inline ::ssize_t Send(SOCKET handle, const void* buffer, size_t numBytes) {
  return ::send(handle, buffer, numBytes, MSG_NOSIGNAL);
}

// A send of no bytes that does not wait: -1 with EPIPE on a socket shut for writing (or never
// connected), 0 on one that can still send. MSG_NOSIGNAL as Send.
inline ::ssize_t SendNothing(SOCKET handle) { return ::send(handle, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL); }

// The coarse monotonic clock in milliseconds: a read without a system call, as fine as the
// system's tick, which is what socket timeouts are counted in anyway.
inline long long CoarseMilliseconds() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One tick of that clock, in whole milliseconds (at least 1).
int CoarseTickMilliseconds();

// One datagram to `to`, of `toLength` bytes, with MSG_NOSIGNAL as Send; the sockaddr_in form is
// the IPv4 one.
inline ::ssize_t SendTo(SOCKET handle, const void* buffer, size_t numBytes, const sockaddr* to, socklen_t toLength) {
  return ::sendto(handle, buffer, numBytes, MSG_NOSIGNAL, to, toLength);
}
inline ::ssize_t SendTo(SOCKET handle, const void* buffer, size_t numBytes, const sockaddr_in& to) {
  return SendTo(handle, buffer, numBytes, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// One receive, flags 0.
inline ::ssize_t Receive(SOCKET handle, void* buffer, size_t numBytes) { return ::recv(handle, buffer, numBytes, 0); }

// One receive, flags 0, with the sender's address in `from` and its length in `fromLength`
// (which goes in as the room in `from`).
inline ::ssize_t ReceiveFrom(SOCKET handle, void* buffer, size_t numBytes, sockaddr* from, socklen_t& fromLength) {
  return ::recvfrom(handle, buffer, numBytes, 0, from, &fromLength);
}

// What `handle`'s send buffer can still take before a send would wait, in `room` (0 or less
// when it is full): its size less what it holds, the bytes queued or those still in flight,
// whichever is more. 0, or -1 with errno.
int SendBufferRoom(SOCKET handle, long& room);

// Reads the socket's timeout `option` (SO_SNDTIMEO or SO_RCVTIMEO) into `milliseconds`, in whole
// milliseconds rounded up; -1 when it has none. 0, or -1 with errno.
int GetTimeoutOption(SOCKET handle, int option, int& milliseconds);

// Reads a descriptor that is not a socket (a pipe's end).
inline ::ssize_t ReadDescriptor(int descriptor, void* buffer, size_t numBytes) {
  return ::read(descriptor, buffer, numBytes);
}

inline int MakePipe(int ends[2], int flags) { return ::pipe2(ends, flags); }

inline ::ssize_t Splice(int from, int to, size_t numBytes, unsigned flags) {
  return ::splice(from, nullptr, to, nullptr, numBytes, flags);
}

// ---------------------------------------------------------------------------------------
// Datagram batches

// One sendmsg (a segmented run of datagrams), with MSG_NOSIGNAL as Send.
inline ::ssize_t SendMessage(SOCKET handle, const msghdr& message) { return ::sendmsg(handle, &message, MSG_NOSIGNAL); }

// sendmmsg, with MSG_NOSIGNAL as Send: how many of the `count` messages went.
inline int SendMessages(SOCKET handle, mmsghdr* messages, unsigned count) {
  return ::sendmmsg(handle, messages, count, MSG_NOSIGNAL);
}

// recvmmsg with MSG_WAITFORONE: waits (within the read timeout) for the first message, then
// takes only what is already queued.
inline int ReceiveMessages(SOCKET handle, mmsghdr* messages, unsigned count) {
  return ::recvmmsg(handle, messages, count, MSG_WAITFORONE, nullptr);
}

// The running kernel's version as major * 1000 + minor (6.9 is 6009); 0 when unknown.
int KernelVersion();

// ---------------------------------------------------------------------------------------
// Gathered and file sends

// One sendmsg of `count` buffers, with MSG_NOSIGNAL as Send.
inline ::ssize_t SendMessage(SOCKET handle, const iovec* buffers, int count) {
  msghdr message{};
  // sendmsg does not write through msg_iov; the header only lacks the const.
  message.msg_iov = const_cast<iovec*>(buffers);
  message.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(handle, &message, MSG_NOSIGNAL);
}

// One sendfile from `file` at `*position`, which it moves on; the file's own offset stays.
// sendfile has no MSG_NOSIGNAL: the caller blocks SIGPIPE.
inline ::ssize_t SendFile(SOCKET handle, int file, off_t* position, size_t numBytes) {
  return ::sendfile(handle, file, position, numBytes);
}

// One pread: reads at `position` without moving the file's offset.
inline ::ssize_t ReadAt(int descriptor, void* buffer, size_t numBytes, off_t position) {
  return ::pread(descriptor, buffer, numBytes, position);
}

// ---------------------------------------------------------------------------------------
// Options, flags and waits

inline int SetOption(SOCKET handle, int level, int option, const void* value, socklen_t length) {
  return ::setsockopt(handle, level, option, value, length);
}
inline int GetOption(SOCKET handle, int level, int option, void* value, socklen_t& length) {
  return ::getsockopt(handle, level, option, value, &length);
}

// An option whose value is an int, passed with length 4.
inline int SetIntOption(SOCKET handle, int level, int option, int value) {
  return SetOption(handle, level, option, &value, sizeof value);
}
inline int GetIntOption(SOCKET handle, int level, int option, int& value) {
  socklen_t length = sizeof value;
  return GetOption(handle, level, option, &value, length);
}

// Reads SO_COOKIE into `cookie`: a number the system gives no other socket while it runs, so
// that a socket which got the handle number of a closed one can be told from it.
inline int SocketCookie(SOCKET handle, std::uint64_t& cookie) {
  socklen_t length = sizeof cookie;
  return GetOption(handle, SOL_SOCKET, SO_COOKIE, &cookie, length);
}

// Reads SO_ERROR into `pending` (0 when the socket has none), which also clears it.
inline int PendingError(SOCKET handle, int& pending) { return GetIntOption(handle, SOL_SOCKET, SO_ERROR, pending); }

// fcntl with a command that takes no argument, and with one that takes an int.
inline int ControlDescriptor(int descriptor, int command) { return ::fcntl(descriptor, command); }
inline int ControlDescriptor(int descriptor, int command, int argument) {
  return ::fcntl(descriptor, command, argument);
}

// One poll of `handle` alone for `events`: 1 when it reports any event, 0 when
// `timeoutMilliseconds` pass first (negative waits without limit), -1 with errno.
inline int Poll(SOCKET handle, short events, int timeoutMilliseconds) {
  pollfd entry;
  entry.fd = handle;
  entry.events = events;
  entry.revents = 0;
  return ::poll(&entry, 1, timeoutMilliseconds);
}

// ---------------------------------------------------------------------------------------
// Addresses and names

// inet_addr: the address in network byte order, or all bits set for text it rejects.
inline in_addr_t AddressFromText(const char* text) { return ::inet_addr(text); }

// inet_pton: 1 with the address of `family` in `address`, 0 for text it rejects.
inline int ReadAddressText(int family, const char* text, void* address) { return ::inet_pton(family, text, address); }

// inet_ntop: `text` holding the address's text and its NUL, or null with errno ENOSPC when
// `size` bytes are too few.
inline const char* WriteAddressText(int family, const void* address, char* text, socklen_t size) {
  return ::inet_ntop(family, address, text, size);
}

inline int HostName(char* name, size_t size) { return ::gethostname(name, size); }

// The reentrant host lookup: the answer lives in `buffer`; ERANGE when it is too small.
inline int LookUpHost(const char* name, hostent& entry, char* buffer, size_t size, hostent*& result, int& lookupError) {
  return ::gethostbyname_r(name, &entry, buffer, size, &result, &lookupError);
}

// ---------------------------------------------------------------------------------------
// Calls that do not wait, and the Poller's epoll instance and wake counter

// One receive, and one send, that do not wait: MSG_DONTWAIT leaves the socket itself in
// blocking mode. The send has MSG_NOSIGNAL as Send.
inline ::ssize_t ReceiveNow(SOCKET handle, void* buffer, size_t numBytes) {
  return ::recv(handle, buffer, numBytes, MSG_DONTWAIT);
}
inline ::ssize_t SendNow(SOCKET handle, const void* buffer, size_t numBytes) {
  return ::send(handle, buffer, numBytes, MSG_DONTWAIT | MSG_NOSIGNAL);
}

inline int CreateEpoll() { return ::epoll_create1(EPOLL_CLOEXEC); }

inline int ControlEpoll(int epoll, int operation, SOCKET handle, epoll_event* event) {
  return ::epoll_ctl(epoll, operation, handle, event);
}

inline int WaitEpoll(int epoll, epoll_event* events, int maxEvents, int timeoutMilliseconds) {
  return ::epoll_wait(epoll, events, maxEvents, timeoutMilliseconds);
}

// An eventfd counter, non-blocking so that reading it never waits when another reader has
// already taken the count.
inline int CreateEventCounter() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Adds `increment` to the counter; async-signal-safe.
inline ::ssize_t AddToEventCounter(int counter, std::uint64_t increment) {
  return ::write(counter, &increment, sizeof increment);
}

// Reads the counter's count and sets it back to 0.
inline ::ssize_t TakeEventCount(int counter, std::uint64_t& count) { return ::read(counter, &count, sizeof count); }

// The IPv4 addresses of `name` through the system's resolver: 0 with the list in `answer`,
// which FreeAddressList gives back, or an EAI_* code (EAI_SYSTEM with errno). SOCK_STREAM:
// one entry per address, not one per socket type.
inline int LookUpIPv4Addresses(const char* name, addrinfo*& answer) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  return ::getaddrinfo(name, nullptr, &hints, &answer);
}
inline void FreeAddressList(addrinfo* answer) { ::freeaddrinfo(answer); }

// The resolver's message for one of its EAI_* codes.
inline const char* ResolverMessage(int code) { return ::gai_strerror(code); }

}  // namespace orvo::sys

#endif  // JNSOCKET_SRC_SYSTEMCALLS_H
