#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

// A pipe whose reader has gone answers with EPIPE and SIGPIPE, which would end the process:
// SIGPIPE stays blocked in this thread for the write, and the one it raised is taken back.
void WriteLineWithoutSigpipe(const char* text, ssize_t length) {
  sigset_t pipeOnly;
  sigset_t previousMask;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask) != 0) return;
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  // A SIGPIPE that was pending before the write is the program's own and is left for it.
  if (WriteLine(text, length) && !wasPending) {
    const timespec noWait{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &noWait) == -1 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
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
      WriteLineWithoutSigpipe(text, length);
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
