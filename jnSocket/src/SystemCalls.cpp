#include "SystemCalls.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace orvo::sys {

bool SetDescriptorFlag(SOCKET handle, int getCommand, int setCommand, int flag, bool on) {
  int flags = ControlDescriptor(handle, getCommand);
  if (flags == -1) return false;
  int wanted = on ? (flags | flag) : (flags & ~flag);
  return wanted == flags || ControlDescriptor(handle, setCommand, wanted) != -1;
}

int PollFor(SOCKET handle, short events, int timeoutMilliseconds) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int wait = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
  for (;;) {
    pollfd entry;
    entry.fd = handle;
    entry.events = events;
    entry.revents = 0;
    int ready = ::poll(&entry, 1, wait);
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    if (wait < 0) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
}

}  // namespace orvo::sys
