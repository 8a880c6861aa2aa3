// A stream of signals at one thread, for tests of calls that must hold their timeouts under it.
#ifndef JNSOCKET_TESTS_SIGNALSTORM_H
#define JNSOCKET_TESTS_SIGNALSTORM_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvo::test {

// Sends SIGUSR1 to `target` every `period` until destroyed, or until `longest` has passed, so
// that a call which never ends under the stream still lets the test end. The handler does
// nothing; `flags` are its sigaction flags (SA_RESTART or 0).
class SignalStorm {
 public:
  SignalStorm(pthread_t target, int flags, std::chrono::microseconds period,
              std::chrono::milliseconds longest = std::chrono::minutes(1)) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &m_previous);
    m_thread = std::thread([this, target, period, longest] {
      const auto end = std::chrono::steady_clock::now() + longest;
      while (!m_stop.load() && std::chrono::steady_clock::now() < end) {
        ::pthread_kill(target, SIGUSR1);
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
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  struct sigaction m_previous {};
};

}  // namespace orvo::test

#endif
