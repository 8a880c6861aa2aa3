// A thread that interrupts another with signals, for tests of calls that must not end early.
#ifndef JNSOCKET_TESTS_SIGNALSTORM_H
#define JNSOCKET_TESTS_SIGNALSTORM_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvo::test {

// Sends SIGUSR1 to one thread every `period` until destroyed, with a handler that does
// nothing, installed with `flags` (0: no SA_RESTART, so an interrupted call returns EINTR).
// The previous handler comes back afterwards.
class SignalStorm {
 public:
  SignalStorm(pthread_t target, int flags, std::chrono::microseconds period) {
    struct sigaction action {};
    action.sa_handler = &NoteSignal;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &m_previous);
    m_thread = std::thread([this, target, period] {
      // At most a minute of signals, whatever happens to the test.
      for (int i = 0; !m_stop.load() && i < 60 * 1000 * 1000 / period.count(); ++i) {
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
  static void NoteSignal(int) {}

  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  struct sigaction m_previous {};
};

}  // namespace orvo::test

#endif
