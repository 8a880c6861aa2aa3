#include <atomic>
#include <cerrno>
#include <cstring>

#include <jnUtils/OrvoAssert>
#include <jnUtils/Tracer>

namespace orvo {

namespace {
std::atomic<OrvoAssertionHandler> s_assertionHandler{&DefaultOrvoAssertionHandler};
}  // namespace

void DefaultOrvoAssertionHandler(const char* expression, const char* file, int line) {
  // "0" comes before a SocketException, which carries the failure to the caller: tracing it
  // would only repeat, on standard error, a failure the program catches and handles.
  if (std::strcmp(expression, kSocketFailureCheck) == 0) return;
  int savedErrno = errno;
  {
    TracerX trace;
    trace << "Assertion failed: " << expression << ", file " << file << ", line ";
    trace.put(line).put('\n');
  }
  errno = savedErrno;
}

void ThrowOrvoAssertionError(const char* expression, const char* file, int line) {
  s_assertionHandler.load(std::memory_order_acquire)(expression, file, line);
}

OrvoAssertionHandler SetOrvoAssertionHandler(OrvoAssertionHandler handler) {
  return s_assertionHandler.exchange(handler != nullptr ? handler : &DefaultOrvoAssertionHandler,
                                     std::memory_order_acq_rel);
}

}  // namespace orvo
