#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <jnSocket/SocketAddress>
#include <jnUtils/StringExt>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// Where a local name starts, and its room: a path keeps one byte of sun_path for its
// terminator; an abstract name fills it all, its leading NUL written as '@' in the text.
constexpr socklen_t kNameOffset = offsetof(sockaddr_un, sun_path);
constexpr size_t kNameRoom = sizeof(sockaddr_un::sun_path);
constexpr size_t kMaxPathLength = kNameRoom - 1;
constexpr size_t kMaxAbstractTextLength = kNameRoom;
static_assert(kMaxPathLength == 107 && kMaxAbstractTextLength == 108,
              "the check texts \"strlen(name) <= 107\" and \"strlen(name) <= 108\" name the limits by value");

// An IPv6 endpoint as the system writes it without the scope id (the kernel's older form).
constexpr socklen_t kIPv6WithoutScope = offsetof(sockaddr_in6, sin6_scope_id);
static_assert(kIPv6WithoutScope == 24, "an IPv6 endpoint without its scope id is 24 bytes");

// The longest text: a whole sun_path, or "[" + 45 + "%4294967295" + "]:65535" (64).
constexpr size_t kLongestText = kNameRoom;
static_assert(1 + (INET6_ADDRSTRLEN - 1) + 11 + 7 <= kLongestText, "an IPv6 endpoint's text fits");

constexpr uint32 kMaxPort = 65535;
constexpr uint32 kMaxScopeId = 4294967295u;

// Writes `value` in decimal at `out`; returns one past its last digit.
char* WriteDecimal(uint32 value, char* out) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Reads the decimal digits at `p`, at least one, of a value up to `max`: one past the last of
// them, or null when there is none or the value is larger.
const char* ReadDecimal(const char* p, uint32 max, uint32& value) {
  if (!IsDecimalDigit(*p)) return nullptr;
  std::uint64_t v = 0;
  for (; IsDecimalDigit(*p); ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // Stopped at once, so a long run of digits cannot overflow.
    if (v > max) return nullptr;
  }
  value = static_cast<uint32>(v);
  return p;
}

// Reads the port that ends `text` at `p`: decimal digits up to the terminator.
bool ReadPort(const char* p, uint32& port) {
  const char* end = ReadDecimal(p, kMaxPort, port);
  return end != nullptr && *end == '\0';
}

// Writes an IPv6 endpoint into `out`, whose other bytes are zero.
void WriteIPv6(sockaddr_in6& out, const uint8* bytes, SOCKET_PORT port, uint32 scopeId) {
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(out.sin6_addr.s6_addr, bytes, 16);
  out.sin6_scope_id = scopeId;
}

// The longest text Local takes for `name`, by its kind: a path or an abstract name.
size_t MaxLocalTextLength(const char* name) { return name[0] == '@' ? kMaxAbstractTextLength : kMaxPathLength; }

// The bytes that name a local endpoint in sun_path: a path without its terminator, an abstract
// name with its leading NUL, none for the unnamed one.
size_t LocalNameLength(const sockaddr_un& local, socklen_t size) {
  const size_t room = size - kNameOffset;
  if (room == 0 || local.sun_path[0] == '\0') return room;
  return strnlen(local.sun_path, room);
}

int CompareBytes(const void* a, size_t aSize, const void* b, size_t bSize) {
  const int order = std::memcmp(a, b, aSize < bSize ? aSize : bSize);
  if (order != 0) return order;
  return aSize < bSize ? -1 : aSize > bSize ? 1 : 0;
}

template <typename T>
int CompareValues(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The order of operator<: family number, address bytes (a local name), port, scope id.
int Compare(const SocketAddress& a, const SocketAddress& b) {
  if (a.Family() != b.Family()) return CompareValues(a.Family(), b.Family());
  int order = 0;
  switch (a.Family()) {
    case AF_INET: {
      const uint32 aAddress = a.GetIPv4().m_addr;
      const uint32 bAddress = b.GetIPv4().m_addr;
      order = std::memcmp(&aAddress, &bAddress, sizeof aAddress);
      break;
    }
    case AF_INET6:
      order = std::memcmp(a.GetIPv6Bytes(), b.GetIPv6Bytes(), 16);
      break;
    case AF_UNIX: {
      const auto& aLocal = *reinterpret_cast<const sockaddr_un*>(a.Data());
      const auto& bLocal = *reinterpret_cast<const sockaddr_un*>(b.Data());
      return CompareBytes(aLocal.sun_path, LocalNameLength(aLocal, a.Size()), bLocal.sun_path,
                          LocalNameLength(bLocal, b.Size()));
    }
    default:
      return 0;
  }
  if (order != 0) return order;
  if (a.GetPort() != b.GetPort()) return CompareValues(a.GetPort(), b.GetPort());
  return CompareValues(a.GetScopeId(), b.GetScopeId());
}

}  // namespace

SocketAddress::SocketAddress() : m_size(0) {
  // Copied from zeros rather than memset: GCC clears these 112 bytes with rep stos, whose
  // start-up made an IPv6 Parse a tenth slower (bench/ValueBench.cpp).
  static const Storage kZero{};
  std::memcpy(&m_address, &kZero, sizeof m_address);
}

SocketAddress::SocketAddress(IPAddress address, SOCKET_PORT port) : SocketAddress() {
  m_address.ipv4.sin_family = AF_INET;
  m_address.ipv4.sin_port = htons(static_cast<uint16_t>(port));
  m_address.ipv4.sin_addr.s_addr = address.m_addr;
  m_size = sizeof(sockaddr_in);
}

SocketAddress SocketAddress::IPv6(const uint8 bytes[16], SOCKET_PORT port, uint32 scopeId) {
  SocketAddress result;
  WriteIPv6(result.m_address.ipv6, bytes, port, scopeId);
  result.m_size = sizeof(sockaddr_in6);
  return result;
}

SocketAddress SocketAddress::Local(const char* name) {
  JNSOCKET_REQUIRE(name != nullptr, "name != __null", EINVAL);
  JNSOCKET_REQUIRE(*name != '\0', "*name != '\\0'", EINVAL);
  const size_t length = std::strlen(name);
  if (name[0] == '@') {
    JNSOCKET_REQUIRE(length <= kMaxAbstractTextLength, "strlen(name) <= 108", EINVAL);
  } else {
    JNSOCKET_REQUIRE(length <= kMaxPathLength, "strlen(name) <= 107", EINVAL);
  }
  SocketAddress result;
  result.m_address.local.sun_family = AF_UNIX;
  // The abstract name goes in after the leading NUL that the '@' stands for, and has no
  // terminator; the path keeps the zero after it as its terminator.
  const size_t nameBytes = name[0] == '@' ? length : length + 1;
  if (name[0] == '@') {
    std::memcpy(result.m_address.local.sun_path + 1, name + 1, length - 1);
  } else {
    std::memcpy(result.m_address.local.sun_path, name, length);
  }
  result.m_size = static_cast<socklen_t>(kNameOffset + nameBytes);
  return result;
}

bool SocketAddress::Parse(const char* text, SocketAddress& endpoint) {
  if (text == nullptr || *text == '\0') return false;

  if (text[0] == '/' || text[0] == '.' || text[0] == '@') {
    // Measured here first, so that Local's checks pass and report nothing.
    if (std::strlen(text) > MaxLocalTextLength(text)) return false;
    endpoint = Local(text);
    return true;
  }

  uint32 port = 0;
  if (text[0] == '[') {
    const char* close = std::strchr(text + 1, ']');
    if (close == nullptr || close[1] != ':' || !ReadPort(close + 2, port)) return false;
    const char* percent = static_cast<const char*>(std::memchr(text + 1, '%', close - (text + 1)));
    const char* addressEnd = percent != nullptr ? percent : close;
    const size_t addressLength = addressEnd - (text + 1);
    // inet_pton takes no longer text (45 characters: six full groups and a dotted IPv4
    // address), and it needs the text terminated.
    char addressText[INET6_ADDRSTRLEN];
    if (addressLength >= sizeof addressText) return false;
    std::memcpy(addressText, text + 1, addressLength);
    addressText[addressLength] = '\0';
    in6_addr address;
    if (sys::ReadAddressText(AF_INET6, addressText, &address) != 1) return false;
    uint32 scopeId = 0;
    if (percent != nullptr && ReadDecimal(percent + 1, kMaxScopeId, scopeId) != close) return false;
    // Written in place: copying a temporary whose fields were just stored waits on the
    // store-to-load forwarding that narrow stores and wide loads defeat.
    endpoint = SocketAddress();
    WriteIPv6(endpoint.m_address.ipv6, address.s6_addr, static_cast<SOCKET_PORT>(port), scopeId);
    endpoint.m_size = sizeof(sockaddr_in6);
    return true;
  }

  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || !ReadPort(colon + 1, port)) return false;
  uint32 address = 0;
  if (!StringToIPAddress(xstring(text, colon - text), address)) return false;
  endpoint = SocketAddress(IPAddress(address), static_cast<SOCKET_PORT>(port));
  return true;
}

SocketAddress SocketAddress::FromSystem(const sockaddr* address, socklen_t length) {
  SocketAddress result;
  if (address == nullptr || length < sizeof(sa_family_t)) return result;
  sa_family_t family;
  std::memcpy(&family, address, sizeof family);
  switch (family) {
    case AF_INET:
      if (length < sizeof(sockaddr_in)) break;
      std::memcpy(&result.m_address.ipv4, address, sizeof(sockaddr_in));
      std::memset(result.m_address.ipv4.sin_zero, 0, sizeof result.m_address.ipv4.sin_zero);
      result.m_size = sizeof(sockaddr_in);
      break;
    case AF_INET6: {
      if (length < kIPv6WithoutScope) break;
      sockaddr_in6 given;
      std::memset(&given, 0, sizeof given);
      // A length that holds only part of the scope id holds none.
      std::memcpy(&given, address, length < sizeof given ? kIPv6WithoutScope : sizeof given);
      result.m_address.ipv6.sin6_family = AF_INET6;
      result.m_address.ipv6.sin6_port = given.sin6_port;
      result.m_address.ipv6.sin6_addr = given.sin6_addr;
      result.m_address.ipv6.sin6_scope_id = given.sin6_scope_id;
      result.m_size = sizeof(sockaddr_in6);
      break;
    }
    case AF_UNIX: {
      // The kernel reports one byte more than sockaddr_un for a path that fills sun_path.
      const socklen_t size = length < sizeof(sockaddr_un) ? length : static_cast<socklen_t>(sizeof(sockaddr_un));
      std::memcpy(&result.m_address.local, address, size);
      sockaddr_un& local = result.m_address.local;
      const size_t nameLength = LocalNameLength(local, size);
      if (nameLength > 0 && local.sun_path[0] != '\0') {
        // A path ends at its first NUL; what follows it is not part of the endpoint.
        std::memset(local.sun_path + nameLength, 0, kNameRoom - nameLength);
        result.m_size = static_cast<socklen_t>(kNameOffset + nameLength + (nameLength < kNameRoom ? 1 : 0));
      } else {
        result.m_size = size;
      }
      break;
    }
    default:
      break;
  }
  return result;
}

SOCKET_PORT SocketAddress::GetPort() const {
  switch (Family()) {
    case AF_INET:
      return ntohs(m_address.ipv4.sin_port);
    case AF_INET6:
      return ntohs(m_address.ipv6.sin6_port);
    default:
      return 0;
  }
}

IPAddress SocketAddress::GetIPv4() const {
  if (Family() == AF_INET) return IPAddress(m_address.ipv4.sin_addr.s_addr);
  if (!IsIPv4Mapped()) return IPAddress();
  uint32 address;
  std::memcpy(&address, m_address.ipv6.sin6_addr.s6_addr + 12, sizeof address);
  return IPAddress(address);
}

const uint8* SocketAddress::GetIPv6Bytes() const {
  return Family() == AF_INET6 ? m_address.ipv6.sin6_addr.s6_addr : nullptr;
}

uint32 SocketAddress::GetScopeId() const { return Family() == AF_INET6 ? m_address.ipv6.sin6_scope_id : 0; }

bool SocketAddress::IsIPv4Mapped() const {
  return Family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&m_address.ipv6.sin6_addr);
}

xstring SocketAddress::ToString() const {
  char text[kLongestText];
  char* p = text;
  switch (Family()) {
    case AF_INET:
      // Cannot fail: the room is INET_ADDRSTRLEN.
      sys::WriteAddressText(AF_INET, &m_address.ipv4.sin_addr, p, INET_ADDRSTRLEN);
      p += std::strlen(p);
      *p++ = ':';
      p = WriteDecimal(static_cast<uint32>(GetPort()), p);
      break;
    case AF_INET6:
      *p++ = '[';
      // Cannot fail: the room is INET6_ADDRSTRLEN.
      sys::WriteAddressText(AF_INET6, &m_address.ipv6.sin6_addr, p, INET6_ADDRSTRLEN);
      p += std::strlen(p);
      if (m_address.ipv6.sin6_scope_id != 0) {
        *p++ = '%';
        p = WriteDecimal(m_address.ipv6.sin6_scope_id, p);
      }
      *p++ = ']';
      *p++ = ':';
      p = WriteDecimal(static_cast<uint32>(GetPort()), p);
      break;
    case AF_UNIX: {
      const size_t nameLength = LocalNameLength(m_address.local, m_size);
      if (nameLength == 0) break;
      std::memcpy(p, m_address.local.sun_path, nameLength);
      // The abstract namespace's leading NUL is written as '@'.
      if (*p == '\0') *p = '@';
      p += nameLength;
      break;
    }
    default:
      break;
  }
  return xstring(text, p - text);
}

bool SocketAddress::operator==(const SocketAddress& other) const { return Compare(*this, other) == 0; }

bool SocketAddress::operator<(const SocketAddress& other) const { return Compare(*this, other) < 0; }

}  // namespace orvo
