// Host names to IPv4 addresses through the system's resolver, and the names of its codes.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <jnSocket/Socket>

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
  if (std::memchr(hostName.data(), '\0', static_cast<size_t>(hostName.size())) != nullptr) {
    ThrowSocketError(EAI_NONAME);
  }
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
