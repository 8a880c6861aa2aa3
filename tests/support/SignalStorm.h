// A stream of signals at one thread, for tests of calls that must hold their timeouts under it.
#ifndef JNSOCKET_TESTS_SIGNALSTORM_H
#define JNSOCKET_TESTS_SIGNALSTORM_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>

namespace orvo::test {

// Sends SIGUSR1 to `target` about every `period` until destroyed, or until `longest` has
// passed, so that a call which never ends under the stream still lets the test end. The
// handler only counts the signal; `flags` are its sigaction flags (SA_RESTART or 0).
//
// The next signal goes `period` after this thread has seen the last one handled, not `period`
// after it was sent. Under valgrind a send that a signal stops before it reaches the system
// starts again with a check of its whole buffer, and this thread runs only when the target
// lets go of valgrind's lock to make the call: a signal sent the moment it woke stopped the
// call there again, so a large send moved nothing for seconds.
class SignalStorm {
 public:
  SignalStorm(pthread_t target, int flags, std::chrono::microseconds period,
              std::chrono::milliseconds longest = std::chrono::minutes(1)) {
    struct sigaction action {};
    action.sa_handler = [](int) { Handled().fetch_add(1, std::memory_order_relaxed); };
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &m_previous);
    m_thread = std::thread([this, target, period, longest] {
      const auto end = std::chrono::steady_clock::now() + longest;
      const auto going = [&] { return !m_stop.load() && std::chrono::steady_clock::now() < end; };
      while (going()) {
        const unsigned before = Handled().load(std::memory_order_relaxed);
        ::pthread_kill(target, SIGUSR1);
        while (Handled().load(std::memory_order_relaxed) == before && going()) std::this_thread::sleep_for(period / 8);
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~SignalStorm() {
    m_stop = true;
    m_thread.join();
    ::sigaction(SIGUSR1, &m_previous, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

 private:
  // Signals the handler has run for, in any storm of this process (lock-free, so safe in it).
  static std::atomic<unsigned>& Handled() {
    static std::atomic<unsigned> handled{0};
    return handled;
  }
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  struct sigaction m_previous {};
};

// The bytes a test under a signal storm moves: `usual`, or fewer where JNSOCKET_STORM_MIB caps
// them in MiB. Runners such as valgrind set it: there each call restarted after a signal checks
// all the bytes it was given again, so the cost of a large send grows with the square of its size.
inline size_t StormBytes(size_t usual) {
  const char* text = std::getenv("JNSOCKET_STORM_MIB");
  if (text == nullptr) return usual;
  const long mib = std::strtol(text, nullptr, 10);
  const size_t cap = static_cast<size_t>(mib < 1 ? 1 : mib > 4096 ? 4096 : mib) << 20;
  return usual < cap ? usual : cap;
}

}  // namespace orvo::test

#endif
