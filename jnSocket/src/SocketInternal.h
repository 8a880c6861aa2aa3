// What the library's source files share: the ends of the socket failure path and the
// IPv4 socket address.
#ifndef JNSOCKET_SRC_SOCKETINTERNAL_H
#define JNSOCKET_SRC_SOCKETINTERNAL_H

#include <netinet/in.h>

#include <jnSocket/Socket>

namespace orvo {

// An IPv4 socket address: the port's low 16 bits in network byte order, the address as it
// is stored, the trailing bytes zero.
sockaddr_in MakeSocketAddress(IPAddress address, SOCKET_PORT port);

// ThrowSocketException() for a failure whose reason is `error` rather than errno (a failed
// check, a timeout, a short send): records it, reports "0" and throws.
[[noreturn]] void ThrowSocketError(int error);

// Makes `error` what LastSocketError() answers on this thread.
void RecordSocketError(int error);

// The open check "m_socket != (SOCKET)(~0)", reported from `file`:`line`. If the report
// returns, the failure goes on with EBADF instead of reaching the system with -1.
void RequireOpenSocket(SOCKET socket, const char* file, int line);

// Reports `text` as a failed check of an argument; if the report returns, the failure goes
// on with EINVAL.
[[noreturn]] void RejectArgument(const char* text, const char* file, int line);

// Why a send on `socket` moved fewer bytes than asked, when the system gave no error: the
// socket's pending error, else EAGAIN (a send timeout, or a non-blocking socket), else EINTR.
int ShortSendReason(SOCKET socket);

}  // namespace orvo

#endif  // JNSOCKET_SRC_SOCKETINTERNAL_H
