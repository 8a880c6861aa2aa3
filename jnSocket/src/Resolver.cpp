// Host names to IPv4 addresses through the system's resolver, and the names of its codes.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <jnSocket/Socket>
#include <jnUtils/StringExt>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

struct ResolverCode {
  int code;
  const char* name;
};

// Every code glibc's getaddrinfo family gives, with the name <netdb.h> gives it.
constexpr ResolverCode kResolverCodes[] = {
    {EAI_BADFLAGS, "EAI_BADFLAGS"},
    {EAI_NONAME, "EAI_NONAME"},
    {EAI_AGAIN, "EAI_AGAIN"},
    {EAI_FAIL, "EAI_FAIL"},
    {EAI_NODATA, "EAI_NODATA"},
    {EAI_FAMILY, "EAI_FAMILY"},
    {EAI_SOCKTYPE, "EAI_SOCKTYPE"},
    {EAI_SERVICE, "EAI_SERVICE"},
    {EAI_ADDRFAMILY, "EAI_ADDRFAMILY"},
    {EAI_MEMORY, "EAI_MEMORY"},
    {EAI_SYSTEM, "EAI_SYSTEM"},
    {EAI_OVERFLOW, "EAI_OVERFLOW"},
    {EAI_INPROGRESS, "EAI_INPROGRESS"},
    {EAI_CANCELED, "EAI_CANCELED"},
    {EAI_NOTCANCELED, "EAI_NOTCANCELED"},
    {EAI_ALLDONE, "EAI_ALLDONE"},
    {EAI_INTR, "EAI_INTR"},
    {EAI_IDN_ENCODE, "EAI_IDN_ENCODE"},
};

// The address of an IPv4 entry of the answer; false for any other entry.
bool IPv4Of(const addrinfo& entry, uint32& address) {
  if (entry.ai_family != AF_INET || entry.ai_addr == nullptr ||
      entry.ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return false;
  }
  sockaddr_in sa;
  std::memcpy(&sa, entry.ai_addr, sizeof sa);
  address = sa.sin_addr.s_addr;
  return true;
}

bool IsHexDigit(char c) { return IsDecimalDigit(c) || static_cast<unsigned char>((c | 0x20) - 'a') <= 5; }

// True when the last label of the text, the one before a final dot (the root of a fully
// qualified name), is digits only or 0x and at least one hex digit. No host name ends in such a
// label, and getaddrinfo would read the text the inet_aton way (127.1 as 127.0.0.1) or ask DNS.
bool EndsInNumericLabel(const char* text, size_t size) {
  const char* end = text + size;
  if (end > text && end[-1] == '.') --end;
  const char* label = end;
  while (label > text && label[-1] != '.') --label;
  if (end - label > 2 && label[0] == '0' && (label[1] | 0x20) == 'x') return std::all_of(label + 2, end, IsHexDigit);
  return label < end && std::all_of(label, end, IsDecimalDigit);
}

}  // namespace

const char* ResolverErrorName(int code) {
  for (const ResolverCode& known : kResolverCodes) {
    if (known.code == code) return known.name;
  }
  return nullptr;
}

int ResolveIPAddresses(const xstring& hostName, IPAddress* addresses, int maxAddresses) {
  JNSOCKET_REQUIRE(addresses != nullptr, "addresses != __null", EINVAL);
  JNSOCKET_REQUIRE(maxAddresses >= 1, "maxAddresses >= 1", EINVAL);
  uint32 dotted = 0;
  if (StringToIPAddress(hostName, dotted)) {
    addresses[0] = IPAddress(dotted);
    return 1;
  }
  // The resolver reads a C string: it would look up only the text before the NUL.
  const size_t size = static_cast<size_t>(hostName.size());
  if (std::memchr(hostName.data(), '\0', size) != nullptr) ThrowSocketError(EAI_NONAME);
  // A mistyped address (1.2.3, 127.1, 1.2.3.4.) is no name: it would connect elsewhere or go to DNS.
  if (EndsInNumericLabel(hostName.data(), size)) ThrowSocketError(EAI_NONAME);
  EnsureSocketLayerInitialised();
  addrinfo* answer = nullptr;
  const int code = sys::LookUpIPv4Addresses(hostName.c_str(), answer);
  // EAI_SYSTEM leaves its reason in errno; one that names none must still read as a failure.
  if (code != 0) ThrowSocketError(code == EAI_SYSTEM && errno != 0 ? errno : code);
  int count = 0;
  for (const addrinfo* entry = answer; entry != nullptr && count < maxAddresses; entry = entry->ai_next) {
    uint32 address = 0;
    if (!IPv4Of(*entry, address)) continue;
    IPAddress* const end = addresses + count;
    // The same address may come more than once (listed twice in /etc/hosts, say).
    if (std::find(addresses, end, IPAddress(address)) == end) addresses[count++] = IPAddress(address);
  }
  sys::FreeAddressList(answer);
  // An answer, but no IPv4 address in it.
  if (count == 0) ThrowSocketError(EAI_NODATA);
  return count;
}

IPAddress ResolveIPAddress(const xstring& hostName) {
  IPAddress address;
  ResolveIPAddresses(hostName, &address, 1);
  return address;
}

}  // namespace orvo
