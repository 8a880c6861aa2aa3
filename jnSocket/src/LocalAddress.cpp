#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <jnSocket/Socket>
#include <jnUtils/Tracer>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

IPAddress GetLocalIPAddress() {
  EnsureSocketLayerInitialised();

  const int BUFSIZE = 260;
  char hostname[BUFSIZE];
  const int named = sys::HostName(hostname, BUFSIZE);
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
    int result = sys::LookUpHost(hostname, entry, buffer, bufferSize, h, lookupError);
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

}  // namespace orvo
