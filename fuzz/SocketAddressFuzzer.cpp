// SocketAddress::Parse on any text: each form is what a small model of it says, the IPv6 address
// inside the brackets is exactly what the system's inet_pton makes of it, a refused text leaves
// the endpoint untouched, and what ToString writes reads back as the same endpoint. The same
// bytes as a system address: FromSystem reads none past their length, and its endpoint is
// given back the same by FromSystem of its own Data() and Size().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <jnSocket/Socket>

#include "FuzzCheck.h"

namespace {

// Decimal digits only, at least one, of a value up to `max`: leading zeros allowed.
bool ModelNumber(const std::string& digits, unsigned long long max, unsigned long long& value) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t first = digits.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  if (significant.size() > 10) return false;
  value = std::stoull(significant);
  return value <= max;
}

const orvo::SocketAddress& Poison() {
  static const orvo::SocketAddress poison(orvo::IPAddress(203, 0, 113, 99), 4242);
  return poison;
}

bool SameEndpoint(const orvo::SocketAddress& a, const orvo::SocketAddress& b) {
  return a == b && !(a < b) && !(b < a) && a.Size() == b.Size() && std::memcmp(a.Data(), b.Data(), a.Size()) == 0;
}

void CheckParse(const std::string& text) {
  orvo::SocketAddress endpoint = Poison();
  const bool ok = orvo::SocketAddress::Parse(text.c_str(), endpoint);
  if (!ok) {
    FUZZ_CHECK(SameEndpoint(endpoint, Poison()));
  } else {
    // What ToString writes reads back as the same endpoint.
    const orvo::xstring written = endpoint.ToString();
    orvo::SocketAddress again = Poison();
    FUZZ_CHECK(orvo::SocketAddress::Parse(written.c_str(), again));
    FUZZ_CHECK(SameEndpoint(again, endpoint));
  }

  if (text.empty()) {
    FUZZ_CHECK(!ok);
  } else if (text[0] == '/' || text[0] == '.' || text[0] == '@') {
    FUZZ_CHECK(ok == (text.size() <= (text[0] == '@' ? 108u : 107u)));
    if (ok) {
      FUZZ_CHECK(endpoint.Family() == AF_UNIX);
      FUZZ_CHECK(endpoint.ToString() == orvo::xstring(text.c_str()));
    }
  } else if (text[0] == '[') {
    const size_t close = text.find(']');
    bool expected = close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':';
    unsigned long long port = 0;
    unsigned long long scope = 0;
    in6_addr address;
    if (expected) {
      const std::string inside = text.substr(1, close - 1);
      const size_t percent = inside.find('%');
      expected = ModelNumber(text.substr(close + 2), 65535, port) &&
                 ::inet_pton(AF_INET6, inside.substr(0, percent).c_str(), &address) == 1 &&
                 (percent == std::string::npos || ModelNumber(inside.substr(percent + 1), 4294967295u, scope));
    }
    FUZZ_CHECK(ok == expected);
    if (ok) {
      FUZZ_CHECK(endpoint.Family() == AF_INET6);
      FUZZ_CHECK(std::memcmp(endpoint.GetIPv6Bytes(), address.s6_addr, 16) == 0);
      FUZZ_CHECK(endpoint.GetPort() == static_cast<int>(port));
      FUZZ_CHECK(endpoint.GetScopeId() == scope);
      // The address as the system's inet_ntop writes it.
      char system[INET6_ADDRSTRLEN];
      FUZZ_CHECK(::inet_ntop(AF_INET6, &address, system, sizeof system) != nullptr);
      const orvo::xstring written = endpoint.ToString();
      FUZZ_CHECK(written.size() > static_cast<ssize_t>(std::strlen(system)) &&
                 std::memcmp(written.data() + 1, system, std::strlen(system)) == 0);
    }
  } else {
    const size_t colon = text.rfind(':');
    unsigned long long port = 0;
    orvo::uint32 address = 0;
    const bool expected = colon != std::string::npos && ModelNumber(text.substr(colon + 1), 65535, port) &&
                          orvo::StringToIPAddress(orvo::xstring(text.data(), static_cast<ssize_t>(colon)), address);
    FUZZ_CHECK(ok == expected);
    if (ok) FUZZ_CHECK(SameEndpoint(endpoint, orvo::SocketAddress(orvo::IPAddress(address), static_cast<int>(port))));
  }
}

void CheckFromSystem(const uint8_t* data, size_t size) {
  const auto length = static_cast<socklen_t>(size);
  const orvo::SocketAddress endpoint = orvo::SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(data), length);
  const int family = endpoint.Family();
  FUZZ_CHECK(family == AF_UNSPEC || family == AF_INET || family == AF_INET6 || family == AF_UNIX);
  FUZZ_CHECK((family == AF_UNSPEC) == (endpoint.Size() == 0));
  FUZZ_CHECK(endpoint.Size() <= sizeof(sockaddr_un));
  if (family == AF_UNSPEC) return;
  FUZZ_CHECK(SameEndpoint(orvo::SocketAddress::FromSystem(endpoint.Data(), endpoint.Size()), endpoint));
  if (family != AF_UNIX) {
    orvo::SocketAddress again;
    FUZZ_CHECK(orvo::SocketAddress::Parse(endpoint.ToString().c_str(), again));
    FUZZ_CHECK(SameEndpoint(again, endpoint));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::InstallStrictHooks();
  const orvo::fuzz::TextInput given(data, size);
  // Parse reads a C string: the text up to its first NUL.
  CheckParse(std::string(given.text.c_str()));
  CheckFromSystem(data, size);
  return 0;
}
