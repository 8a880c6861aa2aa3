#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <jnSocket/Poller>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// How many events one epoll_wait may hand over: the buffer lives on the stack.
constexpr int kBatch = 256;

// The epoll data of the wake counter. A socket's is its handle in the low half (never all
// ones: handles are below 2^31) and the generation of its registration in the high half.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

std::uint64_t Token(SOCKET handle, unsigned generation) {
  return std::uint64_t{generation} << 32 | static_cast<std::uint32_t>(handle);
}

epoll_event Interest(int interest, std::uint64_t token) {
  epoll_event event{};
  event.events =
      ((interest & Poller::kReadable) != 0 ? EPOLLIN : 0u) | ((interest & Poller::kWritable) != 0 ? EPOLLOUT : 0u);
  event.data.u64 = token;
  return event;
}

static_assert(std::atomic<bool>::is_always_lock_free, "Wake sets the flag from signal handlers");

// Releases the lock first: the report may run the caller's assertion handler, which may
// call back into this Poller.
[[noreturn]] void Fail(std::unique_lock<std::mutex>& lock) {
  const int error = errno;
  lock.unlock();
  ThrowSocketError(error);
}

}  // namespace

Poller::Poller() : m_epoll(sys::CreateEpoll()), m_wake(-1) {
  if (m_epoll == -1) ThrowSocketException();
  m_wake = sys::CreateEventCounter();
  int error = 0;
  if (m_wake == -1) {
    error = errno;
  } else {
    epoll_event event = Interest(kReadable, kWakeToken);
    if (sys::ControlEpoll(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) error = errno;
  }
  if (error != 0) {
    // No destructor runs for a constructor that throws: what was opened is closed here.
    if (m_wake != -1) sys::CloseDescriptor(m_wake);
    sys::CloseDescriptor(m_epoll);
    ThrowSocketError(error);
  }
}

Poller::~Poller() {
  sys::CloseDescriptor(m_wake);
  sys::CloseDescriptor(m_epoll);
}

void Poller::Add(Socket& socket, int interest, void* context) {
  const SOCKET handle = socket.GetHandle();
  JNSOCKET_REQUIRE_OPEN(handle);
  JNSOCKET_REQUIRE(interest >= kReadable && interest <= (kReadable | kWritable),
                   "interest >= kReadable && interest <= (kReadable | kWritable)", EINVAL);
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto index = static_cast<size_t>(handle);
  // Grown before the system is asked, so that running out of memory changes nothing.
  if (index >= m_registrationCount) {
    // At least doubled, so that registering handle after handle copies each entry a few times.
    const size_t count = index + 1 > 2 * m_registrationCount ? index + 1 : 2 * m_registrationCount;
    std::unique_ptr<Registration[]> grown(new Registration[count]);
    std::copy(m_registrations.get(), m_registrations.get() + m_registrationCount, grown.get());
    m_registrations = std::move(grown);
    m_registrationCount = count;
  }
  Registration& registration = m_registrations[index];
  // A new generation: events still in flight for an earlier registration of this handle
  // number are not taken for this one.
  const unsigned generation = registration.generation + 1;
  epoll_event event = Interest(interest, Token(handle, generation));
  if (sys::ControlEpoll(m_epoll, EPOLL_CTL_ADD, handle, &event) != 0) Fail(lock);
  registration.socket = &socket;
  registration.context = context;
  registration.generation = generation;
  registration.interest = interest;
}

void Poller::Modify(Socket& socket, int interest) { Change(socket, interest, nullptr); }

void Poller::Modify(Socket& socket, int interest, void* context) { Change(socket, interest, &context); }

void Poller::Change(Socket& socket, int interest, void* const* context) {
  const SOCKET handle = socket.GetHandle();
  JNSOCKET_REQUIRE_OPEN(handle);
  JNSOCKET_REQUIRE(interest >= 0 && interest <= (kReadable | kWritable),
                   "interest >= 0 && interest <= (kReadable | kWritable)", EINVAL);
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto index = static_cast<size_t>(handle);
  // An unknown handle still goes to the system, which answers ENOENT.
  const unsigned generation = index < m_registrationCount ? m_registrations[index].generation : 0;
  epoll_event event = Interest(interest, Token(handle, generation));
  if (sys::ControlEpoll(m_epoll, EPOLL_CTL_MOD, handle, &event) != 0) Fail(lock);
  if (index < m_registrationCount) {
    m_registrations[index].interest = interest;
    if (context != nullptr) m_registrations[index].context = *context;
  }
}

void Poller::Remove(Socket& socket) {
  const SOCKET handle = socket.GetHandle();
  JNSOCKET_REQUIRE_OPEN(handle);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (sys::ControlEpoll(m_epoll, EPOLL_CTL_DEL, handle, nullptr) != 0) Fail(lock);
  const auto index = static_cast<size_t>(handle);
  if (index < m_registrationCount) {
    m_registrations[index].socket = nullptr;
    m_registrations[index].context = nullptr;
  }
  // Only the waiting thread reads that array; from any other thread this would race with it.
  if (std::this_thread::get_id() != m_waiter) return;
  for (int i = 0; i < m_lastCount; ++i) {
    if (m_lastEvents[i].socket == &socket) m_lastEvents[i].socket = nullptr;
  }
}

int Poller::Wait(Event* events, int maxEvents, int timeoutMilliseconds) {
  JNSOCKET_REQUIRE(events != nullptr, "events != __null", EINVAL);
  JNSOCKET_REQUIRE(maxEvents > 0, "maxEvents > 0", EINVAL);
  typedef std::chrono::steady_clock Clock;
  int wait = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
  // Read only for a wait that a signal or a removal can cut short and that must go on.
  const Clock::time_point start = wait > 0 ? Clock::now() : Clock::time_point();
  epoll_event ready[kBatch];
  int staleRounds = 0;  // in a row, with nothing but stale events
  for (;;) {
    const int readyCount = sys::WaitEpoll(m_epoll, ready, maxEvents < kBatch ? maxEvents : kBatch, wait);
    if (readyCount == -1 && errno != EINTR) ThrowSocketException();
    // The wake counter is one entry of a level-triggered set and may come out behind any number
    // of ready sockets: the flag beside it tells at once.
    if (readyCount >= 0 && m_wakePending.load(std::memory_order_acquire)) return TakeWake();
    if (readyCount == 0) return NoEvents();
    if (readyCount > 0) {
      bool counted = false;
      int count = 0;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiter = std::this_thread::get_id();
        m_lastEvents = events;
        bool renew = false, stale = false;
        for (int i = 0; i < readyCount; ++i) {
          const std::uint64_t token = ready[i].data.u64;
          if (token == kWakeToken) {
            counted = true;
            continue;
          }
          const auto index = static_cast<size_t>(token & 0xffffffffu);
          if (index >= m_registrationCount) continue;
          Registration& registration = m_registrations[index];
          const auto generation = static_cast<unsigned>(token >> 32);
          if (registration.socket == nullptr || registration.generation != generation) {
            // Removed (or removed and added again) since epoll_wait returned, which shows once.
            // Shown again, it is the entry of a descriptor closed without Remove whose file a
            // copy keeps open: the system has no way to delete it but a new instance.
            renew = renew || registration.staleGeneration == generation;
            registration.staleGeneration = generation;
            stale = true;
            continue;
          }
          if (registration.socket->GetHandle() != static_cast<SOCKET>(index)) {
            // Closed or released without Remove: not reported, and not waited on again.
            registration.socket = nullptr;
            registration.context = nullptr;
            renew = true;
            continue;
          }
          const std::uint32_t flags = ready[i].events;
          Event& event = events[count++];
          event.socket = registration.socket;
          event.context = registration.context;
          event.readable = (flags & EPOLLIN) != 0;
          event.writable = (flags & EPOLLOUT) != 0;
          event.hangUp = (flags & EPOLLHUP) != 0;
          event.error = (flags & EPOLLERR) != 0;
        }
        // A second such round in a row: entries of several closes at one handle take turns.
        staleRounds = stale && count == 0 ? staleRounds + 1 : 0;
        if (staleRounds >= 2) renew = true;
        m_lastCount = count;
        if (renew) {
          staleRounds = 0;
          Renew(lock);
        }
      }
      if (counted) {
        // What is left of a wake that an earlier Wait answered, or a Wake that came after the
        // flag was read: drained first, so that a pending flag always has a count behind it.
        std::uint64_t wakes;
        static_cast<void>(sys::TakeEventCount(m_wake, wakes));
        if (m_wakePending.load(std::memory_order_acquire)) return TakeWake();
      }
      if (count > 0) return count;
    }
    // Interrupted by a signal, or every event was stale: wait on for the time that is left,
    // and never past it.
    if (wait == 0) return NoEvents();
    if (wait > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            start + std::chrono::milliseconds(timeoutMilliseconds) - Clock::now())
                            .count();
      if (left <= 0) return NoEvents();
      wait = static_cast<int>(left);
    }
  }
}

int Poller::NoEvents() {
  // This Wait filled nothing, so no Remove may touch the array of an earlier one.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lastCount = 0;
  return 0;
}

int Poller::TakeWake() {
  // The counter is drained before the flag is cleared: a Wake in between leaves a count that a
  // later Wait drains without returning 0, never a flag that no count stands behind.
  std::uint64_t wakes;
  // EAGAIN when an earlier Wait has already drained it: nothing is lost either way.
  static_cast<void>(sys::TakeEventCount(m_wake, wakes));
  m_wakePending.store(false, std::memory_order_relaxed);
  return NoEvents();
}

void Poller::Renew(std::unique_lock<std::mutex>& lock) {
  const int fresh = sys::CreateEpoll();
  epoll_event wake = Interest(kReadable, kWakeToken);
  bool moved = fresh != -1 && sys::ControlEpoll(fresh, EPOLL_CTL_ADD, m_wake, &wake) == 0;
  for (size_t index = 0; moved && index < m_registrationCount; ++index) {
    Registration& registration = m_registrations[index];
    if (registration.socket == nullptr) continue;
    const auto handle = static_cast<SOCKET>(index);
    if (registration.socket->GetHandle() != handle) {
      registration.socket = nullptr;  // closed or released without Remove, like the one met
      registration.context = nullptr;
      continue;
    }
    epoll_event event = Interest(registration.interest, Token(handle, registration.generation));
    moved = sys::ControlEpoll(fresh, EPOLL_CTL_ADD, handle, &event) == 0;
  }
  if (!moved) {
    // The old instance stays, and with it the stale entry: a later Wait tries again.
    const int error = errno;
    if (fresh != -1) sys::CloseDescriptor(fresh);
    m_lastCount = 0;  // the events filled are not handed over
    errno = error;
    Fail(lock);
  }
  sys::CloseDescriptor(m_epoll);
  m_epoll = fresh;
}

void Poller::Wake() {
  // A signal handler may run this between a failed call and the read of its errno.
  const int savedErrno = errno;
  // Set before the write, so that a Wait that the write ends, or the next one, sees it.
  m_wakePending.store(true, std::memory_order_release);
  // Fails only with EAGAIN, at a count near 2^64: a wake is pending then anyway.
  static_cast<void>(sys::AddToEventCounter(m_wake, 1));
  errno = savedErrno;
}

}  // namespace orvo
