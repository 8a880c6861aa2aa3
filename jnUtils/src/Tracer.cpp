#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <jnUtils/SigpipeBlock>
#include <jnUtils/Tracer>

namespace orvo {

namespace {
std::atomic<TraceSink> s_traceSink{&DefaultTraceSink};

// Writes the whole line with one write call, going on after a short write or EINTR; an error
// drops the rest (there is nowhere left to report it). True when the error was EPIPE.
bool WriteLine(const char* text, ssize_t length) {
  while (length > 0) {
    ::ssize_t written = ::write(STDERR_FILENO, text, static_cast<size_t>(length));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno == EPIPE;
    }
    text += written;
    length -= written;
  }
  return false;
}

}  // namespace

void DefaultTraceSink(const char* text, ssize_t length) {
  int savedErrno = errno;
  // Asked afresh for every line: a program may close or replace descriptor 2 at any time.
  struct stat target {};
  if (::fstat(STDERR_FILENO, &target) == 0) {
    // A socket on descriptor 2 is a connection that took the number of a closed standard error:
    // a trace line written there would become its payload, so the line is dropped.
    if (S_ISFIFO(target.st_mode)) {
      // A pipe whose reader has gone answers with EPIPE and SIGPIPE, which would end the process.
      SigpipeBlock block;
      if (WriteLine(text, length)) block.DiscardRaised();
    } else if (!S_ISSOCK(target.st_mode)) {
      WriteLine(text, length);
    }
  }
  errno = savedErrno;
}

void EmitTrace(const char* text, ssize_t length) { s_traceSink.load(std::memory_order_acquire)(text, length); }

TraceSink SetTraceSink(TraceSink sink) {
  return s_traceSink.exchange(sink != nullptr ? sink : &DefaultTraceSink, std::memory_order_acq_rel);
}

TracerX::~TracerX() { EmitTrace(data(), size()); }

}  // namespace orvo
