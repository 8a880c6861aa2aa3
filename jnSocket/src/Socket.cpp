#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>
#include <jnUtils/StringExt>
#include <jnUtils/Tracer>

#include "SocketInternal.h"

namespace orvo {

namespace {

// Initialised while the library loads; destroyed when it unloads.
InitialiseSocketDLL s_initDLL;

const int kSocketBufferSize = 524289;  // 512 KiB and one byte

}  // namespace

sockaddr_in MakeSocketAddress(IPAddress address, SOCKET_PORT port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = address.m_addr;
  return sa;
}

// ---------------------------------------------------------------------------------------
// Errors and initialisation

void WriteSocketError(xostream& os, int errorCode) {
  os.put("Socket error code = ", 20);
  os.put(errorCode);
}

void SocketException::Write(xostream& os) const { WriteSocketError(os, m_errorCode); }

namespace {

// Sets errno back once the exception object has been allocated: running out of memory
// there sets ENOMEM, which must not replace the reason being reported.
int RestoreErrno(int error) {
  errno = error;
  return 0;
}

}  // namespace

void ThrowSocketError(int error) {
  RecordSocketError(error);
  errno = error;
  ThrowOrvoAssertionError("0", __FILE__, __LINE__);
  // A handler that returned may have used errno for its own work.
  errno = error;
  throw SocketException(RestoreErrno(error));
}

// errno is read before anything else can change it.
void ThrowSocketException() { ThrowSocketError(errno); }

bool InitialiseSocketDLL::EnsureInitialised() {
  // Initialising is only the flag here, so racing first calls need no more than an atomic store.
  if (!m_haveInitialisedDLL.load(std::memory_order_acquire)) {
    m_haveInitialisedDLL.store(true, std::memory_order_release);
  }
  return true;
}

void Init_jnSocket() { s_initDLL.EnsureInitialised(); }

// ---------------------------------------------------------------------------------------
// IPv4 addresses

IPAddress::IPAddress(const xstring& s) : m_addr(::inet_addr(s.c_str())) {}

xostream& operator<<(xostream& os, const IPAddress& a) {
  os.put(static_cast<int>(a.GetByte0()));
  os.put('.');
  os.put(static_cast<int>(a.GetByte1()));
  os.put('.');
  os.put(static_cast<int>(a.GetByte2()));
  os.put('.');
  os.put(static_cast<int>(a.GetByte3()));
  return os;
}

bool StringToIPAddress(const xstring& str, uint32& value) {
  // Find the dots first; then each part becomes its own string in one copy. A fourth dot,
  // or fewer than three, gives false before any part is converted.
  const char* text = str.data();
  const ssize_t size = str.size();
  const char* end = text + size;
  const char* partEnds[4];  // one past the last character of each part
  if (size > 0 && size <= 16) {
    // Every address without leading zeros is this short. Its characters, and zeros after
    // them, are read as two words and searched for dots all at once: no branch on where
    // they fall.
    std::uint64_t words[2] = {TextWord<std::uint64_t>(text, size), 0};
    if (size > 8) {
      // Characters size - 8 to size - 1, without those that words[0] already holds.
      std::uint64_t last;
      std::memcpy(&last, end - 8, 8);
      words[1] = last >> (8 * (16 - size));
    }
    // One bit per character that is a dot, character i at bit i.
    unsigned dotBits = 0;
    for (int w = 0; w < 2; ++w) {
      const std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
      const std::uint64_t x = words[w] ^ 0x2e2e2e2e2e2e2e2eull;       // a dot becomes a zero byte
      const std::uint64_t zeros = ~(((x & low7) + low7) | x | low7);  // 0x80 in each zero byte
      // The multiplication gathers the high bit of byte k into bit 56 + k.
      dotBits |= static_cast<unsigned>(((zeros >> 7) * 0x0102040810204080ull) >> 56) << (8 * w);
    }
    // Exactly three dots: with the lowest two bits cleared, exactly one is left.
    const unsigned afterOne = dotBits & (dotBits - 1);
    const unsigned afterTwo = afterOne & (afterOne - 1);
    if (afterTwo == 0 || (afterTwo & (afterTwo - 1)) != 0) return false;
    partEnds[0] = text + __builtin_ctz(dotBits);
    partEnds[1] = text + __builtin_ctz(afterOne);
    partEnds[2] = text + __builtin_ctz(afterTwo);
    partEnds[3] = end;
  } else {
    // partEnds[k] is one past the last character of part k seen so far; a dot opens the
    // next part, empty, just after it. Past a fourth dot the entries wrap round, but then
    // only the count matters.
    partEnds[0] = text;
    ssize_t dots = 0;
    for (const char* p = text; p < end; ++p) {
      dots += *p == '.';
      partEnds[dots & 3] = p + 1;
    }
    if (dots != 3) return false;
  }

  // Written a byte at a time in memory order, so a bad part leaves the earlier ones in place.
  octet_t* bytes = reinterpret_cast<octet_t*>(&value);
  const char* partStart = text;
  // Only a failed conversion writes a reason, and that ends the loop: every part is given
  // a fresh, empty one.
  xstring reasonInvalid;
  // Unrolled, each part's branches are predicted on their own.
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const xstring part(partStart, partEnds[j] - partStart);
    partStart = partEnds[j] + 1;
    int v = 0;
    if (!StringToInt32(part, v, reasonInvalid, 10)) return false;
    if (static_cast<unsigned>(v) > 255u) return false;
    bytes[j] = static_cast<octet_t>(v);
  }
  return true;
}

namespace {

// ScanNumber's work, callable from ScanIpAddress without going through the exported symbol.
inline bool ScanDecimal(SubString& s, uint32& value) {
  const char* first = s.m_p1;
  ScanDigits(s);
  if (!(s.m_p1 > first)) return false;
  // Most numbers have one to three digits: read those without a loop.
  const ssize_t length = s.m_p1 - first;
  if (__builtin_expect(length <= 3, 1)) {
    value = ShortDecimalValue(first, length);
    return true;
  }
  // Unsigned arithmetic wraps where int would overflow; the low 32 bits are the same.
  uint32 v = 0;
  for (const char* p = first; p < s.m_p1; ++p) v = v * 10u + static_cast<uint32>(*p - '0');
  value = v;
  return true;
}

}  // namespace

bool ScanNumber(SubString& s, int& value) {
  uint32 v;
  if (!ScanDecimal(s, v)) return false;
  value = static_cast<int>(v);
  return true;
}

bool ScanIpAddress(SubString& s, IPAddress& ipAddress) {
  uint32 numbers[4];
  // Unrolled, each number's branches are predicted on their own.
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    if (!ScanDecimal(s, numbers[i])) return false;
    if (i == 3) break;
    if (!(s.m_p1 < s.m_p2) || *s.m_p1 != '.') return false;
    ++s.m_p1;
  }
  ipAddress.m_addr =
      (numbers[0] & 0xffu) | (numbers[1] & 0xffu) << 8 | (numbers[2] & 0xffu) << 16 | (numbers[3] & 0xffu) << 24;
  return true;
}

IPAddress GetLocalIPAddress() {
  s_initDLL.EnsureInitialised();

  const int BUFSIZE = 260;
  char hostname[BUFSIZE];
  const int named = ::gethostname(hostname, BUFSIZE);
  // No name was set, so there is nothing to look up.
  JNSOCKET_REQUIRE(named == 0, "gethostname(hostname, BUFSIZE) == 0", errno);
  // gethostname does not terminate a name that fills the buffer.
  hostname[BUFSIZE - 1] = '\0';

  TracerX().put("Local host name = ", 18).put(hostname, static_cast<ssize_t>(std::strlen(hostname))).put('\n');

  // The reentrant lookup keeps the answer in our own buffer, out of reach of other threads' lookups.
  hostent entry;
  hostent* h = nullptr;
  char stackBuffer[4096];
  std::unique_ptr<char[]> heapBuffer;
  char* buffer = stackBuffer;
  size_t bufferSize = sizeof stackBuffer;
  const size_t kMaxBufferSize = 1 << 20;
  for (;;) {
    int lookupError = 0;
    int result = ::gethostbyname_r(hostname, &entry, buffer, bufferSize, &h, &lookupError);
    if (result != ERANGE || bufferSize >= kMaxBufferSize) {
      if (result != 0) h = nullptr;
      break;
    }
    bufferSize *= 2;
    heapBuffer.reset(new char[bufferSize]);
    buffer = heapBuffer.get();
  }

  // A lookup without an answer sets no errno: the host name has no address to give.
  JNSOCKET_REQUIRE(h != nullptr, "h != nullptr", EADDRNOTAVAIL);
  JNSOCKET_CHECK(h->h_addrtype == 2, "h->h_addrtype == 2");
  JNSOCKET_CHECK(h->h_length == 4, "h->h_length == 4");
  char** s = h->h_addr_list;
  JNSOCKET_REQUIRE(s != nullptr, "s != nullptr", EADDRNOTAVAIL);
  JNSOCKET_REQUIRE(*s != nullptr, "*s != nullptr", EADDRNOTAVAIL);
  uint32 addr;
  std::memcpy(&addr, *s, sizeof addr);
  return IPAddress(addr);
}

// ---------------------------------------------------------------------------------------
// Socket

void Socket::Create(int af, int type, int protocol) {
  // Replacing the handle without closing it would leak it.
  if (!JNSOCKET_CHECK(m_socket == kInvalidSocket, "m_socket == (SOCKET)(~0)")) Close();
  s_initDLL.EnsureInitialised();
  m_socket = ::socket(af, type, protocol);
  if (m_socket == kInvalidSocket) ThrowSocketException();
  int size = kSocketBufferSize;
  ::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void Socket::DisableNagleAlgorithm() {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  int value = 1;
  int result = ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
  JNSOCKET_CHECK(result >= 0, "result >= 0");
}

void Socket::Connect(IPAddress address, SOCKET_PORT nPort) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  sockaddr_in sa = MakeSocketAddress(address, nPort);
  if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) ThrowSocketException();
}

void Socket::Bind(IPAddress address, SOCKET_PORT nPort) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  sockaddr_in sa = MakeSocketAddress(address, nPort);
  if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) ThrowSocketException();
}

void Socket::Listen(int nConnectionBacklog) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  if (::listen(m_socket, nConnectionBacklog) != 0) ThrowSocketException();
}

Socket* Socket::Accept() {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  SOCKET accepted = ::accept(m_socket, nullptr, nullptr);
  if (accepted == kInvalidSocket) {
    RecordSocketError(errno);
    return nullptr;
  }
  try {
    return new Socket(accepted);
  } catch (...) {
    // Nobody else holds the new connection: close it before the failure goes on.
    ::close(accepted);
    throw;
  }
}

ssize_t Socket::Read(octet_t* buffer, ssize_t numBytesRequested) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytesRequested >= 0, "numBytesRequested >= 0", EINVAL);
  if (numBytesRequested == 0) return 0;
  // The count goes to the system as an int; a larger buffer is simply not filled beyond it.
  int count = numBytesRequested > INT_MAX ? INT_MAX : static_cast<int>(numBytesRequested);
  ::ssize_t received = ::recv(m_socket, buffer, count, 0);
  if (received == -1) ThrowSocketException();
  return received;
}

void Socket::Write(const octet_t* buffer, ssize_t numBytes) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytes >= 0, "numBytes >= 0", EINVAL);
  // An int count cannot carry it; truncating would send part and report the wrong total.
  if (numBytes > INT_MAX) ThrowSocketError(EMSGSIZE);
  // MSG_NOSIGNAL: a closed peer must fail this call, not kill the process with SIGPIPE.
  ::ssize_t sent = ::send(m_socket, buffer, static_cast<int>(numBytes), MSG_NOSIGNAL);
  // A short count comes with no errno of its own; the reason must still name the cut.
  if (sent != numBytes) ThrowSocketError(sent == -1 ? errno : ShortSendReason(m_socket));
}

void Socket::Write(IInputStream* stream) {
  JNSOCKET_REQUIRE(stream != nullptr, "stream", EINVAL);
  const ssize_t BUFFER = 1400;
  octet_t buffer[BUFFER];
  for (;;) {
    ssize_t numBytes = stream->ReadStream(buffer, BUFFER);
    if (numBytes == 0) return;
    // A stream that claims more than it was asked for would have us send what lies beyond the buffer.
    if (numBytes > BUFFER) ThrowSocketError(EINVAL);
    // Not Write: a signal that cuts a send short is no failure of the stream, and failing then
    // would leave the receiver a cut chunk.
    WriteAll(buffer, numBytes);
  }
}

void Socket::WriteTo(const octet_t* buffer, ssize_t numBytes, IPAddress destIPAddress, SOCKET_PORT destPort) {
  JNSOCKET_CHECK(m_socket != kInvalidSocket, kOpenCheck);
  JNSOCKET_REQUIRE(buffer != nullptr, "buffer != __null", EINVAL);
  JNSOCKET_REQUIRE(numBytes >= 0, "numBytes >= 0", EINVAL);
  if (numBytes > INT_MAX) ThrowSocketError(EMSGSIZE);
  sockaddr_in sa = MakeSocketAddress(destIPAddress, destPort);
  ::ssize_t sent = ::sendto(m_socket, buffer, static_cast<int>(numBytes), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (sent != numBytes) ThrowSocketError(sent == -1 ? errno : ShortSendReason(m_socket));
}

void Socket::ShutDown(int how) {
  if (m_socket != kInvalidSocket) ::shutdown(m_socket, how);
}

void Socket::Close() {
  if (m_socket != kInvalidSocket) {
    ::close(m_socket);
    m_socket = kInvalidSocket;
  }
}

// ---------------------------------------------------------------------------------------
// Socket stream adapters

ssize_t SocketToInputStreamAdapter::ReadStream(void* buffer, ssize_t numBytes) {
  // Without a socket there is no input; answering 0 would pass for its end.
  JNSOCKET_REQUIRE(m_socket != nullptr, "m_socket", EBADF);
  return m_socket->Read(static_cast<octet_t*>(buffer), numBytes);
}

void SocketToOutputStreamAdapter::WriteStream(const void* buffer, ssize_t numBytes) {
  JNSOCKET_REQUIRE(m_socket != nullptr, "m_socket", EBADF);
  // An output stream takes all bytes or throws: a send that a signal cut short goes on.
  m_socket->WriteAll(static_cast<const octet_t*>(buffer), numBytes);
}

}  // namespace orvo
