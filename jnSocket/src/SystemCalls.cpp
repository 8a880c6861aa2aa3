/*
 * Turns raw kernel answers into plain numbers: clock tick, buffer room, timeout and version. Times
 * are rounded up to whole milliseconds.
 */
#include "SystemCalls.h"

#include <linux/sock_diag.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace orvo::sys {

int CoarseTickMilliseconds() {
  timespec tick{};
  ::clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
  const long long milliseconds = static_cast<long long>(tick.tv_sec) * 1000 + (tick.tv_nsec + 999999) / 1000000;
  // A failed clock call leaves the zeroed tick, so the result is still 1.
  return milliseconds > 0 ? static_cast<int>(milliseconds) : 1;
}

int SendBufferRoom(SOCKET handle, long& room) {
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (GetOption(handle, SOL_SOCKET, SO_MEMINFO, memory, length) != 0) return -1;
  // A TCP socket counts what it holds as queued; others (a local socket) as still in flight.
  const long held = std::max(memory[SK_MEMINFO_WMEM_QUEUED], memory[SK_MEMINFO_WMEM_ALLOC]);
  // The subtraction is signed because the held bytes can exceed the buffer size.
  room = static_cast<long>(memory[SK_MEMINFO_SNDBUF]) - held;
  return 0;
}

int GetTimeoutOption(SOCKET handle, int option, int& milliseconds) {
  timeval timeout{};
  socklen_t length = sizeof timeout;
  if (GetOption(handle, SOL_SOCKET, option, &timeout, length) != 0) return -1;
  // Rounding up keeps a 1 us timeout at 1 ms; rounded down it would read as 0, which means none.
  const long long total = static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000;
  milliseconds = total == 0 ? -1 : total > INT_MAX ? INT_MAX : static_cast<int>(total);
  return 0;
}

int KernelVersion() {
  utsname name;
  if (::uname(&name) != 0) return 0;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return 0;
  // 6.10 gives 6010, which sorts above 6009 for 6.9.
  return major * 1000 + minor;
}

}  // namespace orvo::sys
