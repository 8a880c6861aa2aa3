/*
 * Builds real loopback TCP and UDP endpoints for tests and moves bytes through them, mostly with
 * raw system calls. Descriptors travel in Fd, which closes what it still holds, so a helper that
 * throws midway leaks nothing it had wrapped. Listeners bind to port 0 and then ask the kernel
 * which port it picked; the pair types connect to such a listener and accept from it. The relay
 * and receive helpers put blocking reads on threads of their own, and each joins them before it
 * returns the bytes they collected.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace orvo::test {

IPAddress Loopback() { return IPAddress(htonl(INADDR_LOOPBACK)); }

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

SocketAddress Endpoint(const char* text) {
  SocketAddress endpoint;
  // EXPECT_TRUE records the failure but does not stop the function, so the caller still gets a
  // default-constructed endpoint back.
  EXPECT_TRUE(SocketAddress::Parse(text, endpoint)) << text;
  return endpoint;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor in Reset and end up holding -1.
  if (this != &other) {
    Reset();
    m_fd = other.Release();
  }
  return *this;
}

// Leaves -1 behind, which Reset takes as nothing to close, so the caller alone now has to close
// the descriptor.
int Fd::Release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

void Fd::Reset() {
  if (m_fd != -1) ::close(m_fd);
  m_fd = -1;
}

void SetReceiveAndSendTimeouts(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd RawSocket(int type) {
  Fd fd(::socket(AF_INET, type, 0));
  if (fd.Get() < 0) throw std::runtime_error("socket failed");
  SetReceiveAndSendTimeouts(fd.Get());
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) throw std::runtime_error("getsockname failed");
  return ntohs(sa.sin_port);
}

int ClosedPort() {
  // The port number is copied into the return value before the listener's destructor closes its
  // socket.
  RawListener gone;
  return gone.port;
}

int IntOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, option, &value, &length) != 0) throw std::runtime_error("getsockopt failed");
  return value;
}

namespace {
void BindLoopback(int fd) {
  sockaddr_in sa = LoopbackAddress(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind failed");
}
}  // namespace

RawListener::RawListener() : socket(RawSocket(SOCK_STREAM)) {
  BindLoopback(socket.Get());
  // The backlog lets the kernel complete a connection before accept is called. TcpPair and RawPair
  // rely on this: they connect and then accept on one thread.
  if (::listen(socket.Get(), 16) != 0) throw std::runtime_error("listen failed");
  port = LocalPort(socket.Get());
}

Fd RawListener::Accept() const {
  // The receive timeout that RawSocket set on the listener bounds accept as well, so a client that
  // never comes ends in an exception after two seconds.
  Fd fd(::accept(socket.Get(), nullptr, nullptr));
  if (fd.Get() < 0) throw std::runtime_error("accept failed");
  SetReceiveAndSendTimeouts(fd.Get());
  return fd;
}

ListeningSocket::ListeningSocket(int backlog) : socket(-1) {
  socket.Create(AF_INET, SOCK_STREAM, 0);
  socket.Bind(Loopback(), 0);
  socket.Listen(backlog);
  port = socket.GetLocalPort();
}

RawUdpReceiver::RawUdpReceiver() : socket(RawSocket(SOCK_DGRAM)) {
  BindLoopback(socket.Get());
  port = LocalPort(socket.Get());
}

Fd RawConnect(int port) {
  Fd fd = RawSocket(SOCK_STREAM);
  sockaddr_in sa = LoopbackAddress(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  return fd;
}

TcpPair::TcpPair() : client(-1) {
  RawListener listener;
  client.Create(AF_INET, SOCK_STREAM, 0);
  client.Connect(Loopback(), listener.port);
  server = listener.Accept();
}

RawPair::RawPair() {
  RawListener listener;
  near = RawConnect(listener.port);
  far = listener.Accept();
}

RelayOutcome RelayThroughSockets(const std::vector<unsigned char>& data, size_t piece,
                                 const std::function<void()>& beforeStart) {
  // The two-argument lambda converts to RelayFunction but not to a std::function<void()>, so this
  // call picks the other overload and does not recurse.
  return RelayThroughSockets(
      data, piece,
      [](Socket& source, Socket& sink) {
        SocketToInputStreamAdapter adapter(&source);
        sink.Write(&adapter);
      },
      beforeStart);
}

RelayOutcome RelayThroughSockets(const std::vector<unsigned char>& data, size_t piece, const RelayFunction& relay,
                                 const std::function<void()>& beforeStart) {
  RawPair inbound;   // sender -> inbound.far ... inbound.near -> relay
  RawPair outbound;  // relay -> outbound.near ... outbound.far -> receiver
  RelayOutcome outcome;
  // Both numbers are noted before Release, after which Get would give -1.
  outcome.sourceFd = inbound.near.Get();
  outcome.sinkFd = outbound.near.Get();
  Socket source(inbound.near.Release());
  Socket sink(outbound.near.Release());
  const int senderFd = inbound.far.Get();
  const int receiverFd = outbound.far.Get();
  if (beforeStart) beforeStart();

  std::atomic<bool> senderFailed{false};
  std::thread sender([&] {
    try {
      // `piece` must be above 0 when there is data, or `at` never advances. Ten bytes with a piece
      // of 4 go out as 4, 4 and 2.
      for (size_t at = 0; at < data.size(); at += piece) {
        SendAll(senderFd, data.data() + at, std::min(piece, data.size() - at));
      }
    } catch (...) {
      // An exception that left the thread function would end the process, so the failure is kept
      // as a flag and copied to the outcome after the join.
      senderFailed = true;
    }
    ::shutdown(senderFd, SHUT_WR);
  });
  std::thread receiver([&] { outcome.received = ReadAll(receiverFd); });

  const auto start = std::chrono::steady_clock::now();
  try {
    relay(source, sink);
  } catch (...) {
    outcome.relayFailed = true;
    // Taken before the shutdown below, since a later socket call could replace the error.
    outcome.relayError = LastSocketError();
  }
  // The receiver reads until the relay's side is closed.
  sink.ShutDown(SHUT_WR);
  // Both threads use locals of this function by reference, and the receiver writes into `outcome`,
  // so neither may outlive this point. The elapsed time therefore includes draining the last
  // bytes.
  sender.join();
  receiver.join();
  outcome.elapsed = std::chrono::steady_clock::now() - start;
  outcome.senderFailed = senderFailed;
  return outcome;
}

std::vector<unsigned char> ReadExactly(int fd, size_t n) {
  std::vector<unsigned char> data(n);
  size_t have = 0;
  while (have < n) {
    ::ssize_t got = ::recv(fd, data.data() + have, n - have, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the peer closed, a negative result an error or the expired timeout; either way the
    // bytes read so far are kept and the vector is cut to them.
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  data.resize(have);
  return data;
}

std::vector<unsigned char> ReadAll(int fd) {
  std::vector<unsigned char> data;
  unsigned char chunk[65536];
  for (;;) {
    ::ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  return data;
}

void SendAll(int fd, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // makes a closed peer an error return instead of a SIGPIPE that would kill the test program.
  while (n > 0) {
    ::ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error("send failed");
    p += sent;
    n -= static_cast<size_t>(sent);
  }
}

std::vector<unsigned char> ReceiveWhile(TcpPair& pair, const std::function<void()>& send) {
  pair.client.SetWriteTimeout(10000);
  std::vector<unsigned char> received;
  std::thread reader([&] { received = ReadAll(pair.server.Get()); });
  try {
    send();
  } catch (const SocketException&) {  // a failure of the test, named, and no thread left running
    ADD_FAILURE() << "the send failed: " << SocketErrorText(LastSocketError()).c_str();
  }
  // This ends the reader's ReadAll, after a failed send too; until the join, `received` belongs to
  // the reader thread.
  pair.client.ShutDown(SHUT_WR);
  reader.join();
  return received;
}

Socket BoundUdpSocket(int readTimeoutMilliseconds) {
  Socket s(-1);
  s.Create(AF_INET, SOCK_DGRAM, 0);
  s.Bind(Loopback(), 0);
  s.SetReadTimeout(readTimeoutMilliseconds);
  return s;
}

// Only EBADF says that the descriptor is not open; any other fcntl error still counts as open.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// On a bad descriptor fcntl gives -1, which has every bit set, so the answer is false.
bool IsBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

bool IsBlocking(const Socket& s) { return IsBlocking(s.GetHandle()); }

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries. With descriptors 0, 1 and 2 open, the directory's own makes
    // the count 4 and the result 3.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

Fd MemoryFile(const std::vector<unsigned char>& data) {
  Fd file(::memfd_create("jnSocket-test", MFD_CLOEXEC));
  if (file.Get() < 0) throw std::runtime_error("memfd_create failed");
  // Each write moves the file offset, which is why it is set back to 0 before the file is handed
  // out.
  for (size_t at = 0; at < data.size();) {
    ::ssize_t n = ::write(file.Get(), data.data() + at, data.size() - at);
    if (n <= 0) throw std::runtime_error("writing the memory file failed");
    at += static_cast<size_t>(n);
  }
  ::lseek(file.Get(), 0, SEEK_SET);
  return file;
}

uint64_t Checksum(const std::vector<unsigned char>& bytes) {
  uint64_t hash = 14695981039346656037ull;
  // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
  // 2^64. No bytes at all give the starting value.
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<unsigned char> data(n);
  // The standard fixes the output of mt19937, so a seed gives the same bytes everywhere; the cast
  // keeps the low eight bits of each draw.
  for (auto& byte : data) byte = static_cast<unsigned char>(generator());
  return data;
}

}  // namespace orvo::test
