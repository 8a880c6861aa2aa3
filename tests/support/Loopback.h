// Real loopback sockets for tests, opened with raw system calls so that the library is
// only ever on one side of a connection.
#ifndef JNSOCKET_TESTS_LOOPBACK_H
#define JNSOCKET_TESTS_LOOPBACK_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <jnSocket/Socket>

namespace orvo::test {

// 127.0.0.1 in the layout of IPAddress::m_addr.
IPAddress Loopback();

// An address no call under test gives (TEST-NET-3): what a result left untouched still holds.
inline const IPAddress kPoisonAddress(203, 0, 113, 99);

// 127.0.0.1:port as the system calls take it (port 0: any free one).
sockaddr_in LoopbackAddress(int port);

// The endpoint that `text` names, with SocketAddress::Parse: numeric text only, so nothing
// reaches the resolver. A text that does not parse fails the test and gives no endpoint.
SocketAddress Endpoint(const char* text);

// A raw descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return m_fd; }
  int Release();
  void Reset();

 private:
  int m_fd;
};

// A TCP listener on 127.0.0.1 with a port the system picked.
struct RawListener {
  RawListener();
  // Accepts one connection; the descriptor gets a receive timeout.
  Fd Accept() const;
  Fd socket;
  int port = 0;
};

// A TCP listener held by a library Socket: created, bound to 127.0.0.1 port 0 and listening
// with `backlog`; `port` is the one the system picked, from GetLocalPort. No timeouts are set.
struct ListeningSocket {
  explicit ListeningSocket(int backlog);
  Socket socket;
  int port = 0;
};

// A UDP socket bound to 127.0.0.1 with a port the system picked, with a receive timeout.
struct RawUdpReceiver {
  RawUdpReceiver();
  Fd socket;
  int port = 0;
};

// A new raw TCP or UDP socket, not connected, with a receive timeout.
Fd RawSocket(int type);

// The local port a descriptor is bound to.
int LocalPort(int fd);

// A port on 127.0.0.1 that nothing listens on (a listener's, closed again).
int ClosedPort();

// An int option's value as the kernel reports it now.
int IntOption(int fd, int level, int option);

// Connects a raw socket to 127.0.0.1:port; the result has a receive timeout.
Fd RawConnect(int port);

// A library UDP socket bound to 127.0.0.1 with a port the system picked and a receive timeout.
Socket BoundUdpSocket(int readTimeoutMilliseconds = 2000);

// A connected TCP pair through loopback: `client` is held by a library Socket,
// `server` is the raw descriptor that the listener accepted.
struct TcpPair {
  TcpPair();
  Socket client;
  Fd server;
};

// A connected TCP pair through loopback, both ends raw; `near` is the end a test hands to a Socket.
struct RawPair {
  RawPair();
  Fd near;
  Fd far;
};

// What RelayThroughSockets saw.
struct RelayOutcome {
  std::vector<unsigned char> received;
  bool senderFailed = false;
  bool relayFailed = false;
  int relayError = 0;  // LastSocketError() after a failed relay
  std::chrono::steady_clock::duration elapsed{};
  int sourceFd = -1;  // the descriptor the relay read from
  int sinkFd = -1;    // the descriptor the relay sent on
};

// Moves what `source` receives into `sink`.
using RelayFunction = std::function<void(Socket& source, Socket& sink)>;

// Sends `data` from a thread, `piece` bytes at a time, into one loopback connection; relays it
// into a second connection with `relay`; and reads what arrives on another thread until the
// relay shuts its side down. `beforeStart` runs once the connections exist and before any
// byte moves.
RelayOutcome RelayThroughSockets(const std::vector<unsigned char>& data, size_t piece, const RelayFunction& relay,
                                 const std::function<void()>& beforeStart = {});

// The same with Socket::Write(IInputStream*) over a SocketToInputStreamAdapter as the relay.
RelayOutcome RelayThroughSockets(const std::vector<unsigned char>& data, size_t piece,
                                 const std::function<void()>& beforeStart = {});

// Gives a descriptor two-second receive and send timeouts, so a missing byte or a peer that
// stops reading fails a test instead of hanging it.
void SetReceiveAndSendTimeouts(int fd);

// Runs `send` on this thread while another reads everything the server side receives until the
// client shuts its side down, and returns what arrived. The client gets a write timeout of 10 s:
// should the reader give up (its receive timeout), the send fails instead of blocking for good.
std::vector<unsigned char> ReceiveWhile(TcpPair& pair, const std::function<void()>& send);

// Reads exactly `n` bytes, or fewer if the peer closes or the timeout expires.
std::vector<unsigned char> ReadExactly(int fd, size_t n);
// Reads until the peer closes (or the timeout expires).
std::vector<unsigned char> ReadAll(int fd);
// Sends all bytes with raw send calls.
void SendAll(int fd, const void* data, size_t n);

// A regular file in memory (memfd) holding `data`, its offset at 0.
Fd MemoryFile(const std::vector<unsigned char>& data);

// True when the descriptor is open in this process.
bool IsOpenDescriptor(int fd);
// The number of open descriptors of this process, from /proc/self/fd.
int OpenDescriptorCount();
// True when the descriptor (the socket's handle) is in blocking mode.
bool IsBlocking(int fd);
bool IsBlocking(const Socket& s);

// FNV-1a over the bytes: a mismatch of many MiB is reported as two numbers, not as the bytes.
uint64_t Checksum(const std::vector<unsigned char>& bytes);

// Pseudo-random bytes from a fixed seed.
std::vector<unsigned char> RandomBytes(size_t n, unsigned seed = 1);

}  // namespace orvo::test

#endif
