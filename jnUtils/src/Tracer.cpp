#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <jnUtils/Tracer>

namespace orvo {

namespace {
std::atomic<TraceSink> s_traceSink{&DefaultTraceSink};
}  // namespace

void DefaultTraceSink(const char* text, ssize_t length) {
  int savedErrno = errno;
  // One write per line keeps lines from different threads whole; a short write goes on
  // with the rest, an error drops the line (there is nowhere left to report it).
  while (length > 0) {
    ::ssize_t written = ::write(STDERR_FILENO, text, static_cast<size_t>(length));
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text += written;
    length -= written;
  }
  errno = savedErrno;
}

void EmitTrace(const char* text, ssize_t length) { s_traceSink.load(std::memory_order_acquire)(text, length); }

TraceSink SetTraceSink(TraceSink sink) {
  return s_traceSink.exchange(sink != nullptr ? sink : &DefaultTraceSink, std::memory_order_acq_rel);
}

TracerX::~TracerX() { EmitTrace(data(), size()); }

}  // namespace orvo
