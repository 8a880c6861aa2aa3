/*
 * Supplies what the benchmark programs share and turns their results into a table of
 * library-to-raw ratios. The socket helpers open loopback descriptors with one set of options:
 * RawPair builds on Listener, and both on RawSocketLikeLibrary. Worker keeps one thread waiting
 * for jobs, with flags and a condition variable carrying control to it and back. AddComparison
 * fills a list that has to be complete before the table is printed; RatioReporter gathers the
 * seconds of successful repetitions during the run and then looks them up by the names in that
 * list.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvo::bench {

Fd RawSocketLikeLibrary(int type) {
  Fd fd(::socket(AF_INET, type, 0));
  if (fd.Get() < 0) throw std::runtime_error("socket failed");
  int size = kSocketBufferSize;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval timeout{10, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

Listener::Listener() : socket(RawSocketLikeLibrary(SOCK_STREAM)) {
  // Port 0 lets the kernel choose, and getsockname below reads the choice back into the same
  // structure.
  sockaddr_in sa = test::LoopbackAddress(0);
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind failed");
  if (::listen(socket.Get(), 64) != 0) throw std::runtime_error("listen failed");
  socklen_t length = sizeof sa;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  port = ntohs(sa.sin_port);
}

RawPair::RawPair() : client(RawSocketLikeLibrary(SOCK_STREAM)) {
  sockaddr_in sa = test::LoopbackAddress(listener.port);
  // The kernel completes the handshake through the listen queue, so connect returns before accept
  // is called and one thread can do both.
  if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("connect failed");
  }
  server = Fd(::accept(listener.socket.Get(), nullptr, nullptr));
  if (server.Get() < 0) throw std::runtime_error("accept failed");
}

int AllowedCpu(int index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The index counts allowed CPUs, not CPU numbers: with CPUs 2 and 5 allowed, index 1 gives 5.
    // The counter moves only on a set bit, because && skips it otherwise.
    if (CPU_ISSET(cpu, &allowed) && seen++ == index) return cpu;
  }
  return -1;
}

cpu_set_t PinTo(int cpu) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ::pthread_getaffinity_np(::pthread_self(), sizeof before, &before);
  if (cpu >= 0) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    ::pthread_setaffinity_np(::pthread_self(), sizeof only, &only);
  }
  return before;
}

size_t Drain(int fd, size_t limit) {
  std::vector<char> buffer(64 * 1024);
  size_t received = 0;
  // The limit is checked between receives, so the count can pass it: with a limit of 100000, two
  // full receives give 131072. A close, an error and a timeout all end the loop alike, and the
  // caller sees only the count.
  while (received < limit) {
    ::ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  return received;
}

size_t Discard(int fd, size_t limit) {
  size_t received = 0;
  while (received < limit) {
    ::ssize_t n = ::recv(fd, nullptr, 1 << 30, MSG_TRUNC);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  return received;
}

namespace {

// CachedFile's path, where the exit handler still finds it after the statics are gone.
char s_cachedFilePath[64];

void RemoveCachedFile() { ::unlink(s_cachedFilePath); }

}  // namespace

const std::string& CachedFile() {
  static const std::string path = [] {
    std::snprintf(s_cachedFilePath, sizeof s_cachedFilePath, "/tmp/jnsocket-bench-XXXXXX");
    // mkstemp replaces the X's in the buffer itself, so from here on the exit handler finds the
    // real name there.
    int file = ::mkstemp(s_cachedFilePath);
    if (file < 0) throw std::runtime_error("mkstemp");
    std::atexit(&RemoveCachedFile);
    std::vector<char> block(1 << 20, 'f');
    // Whole blocks overshoot and the truncation below trims them: 191 blocks of 1048576 bytes make
    // 200278016, cut to 200000000.
    for (size_t written = 0; written < kCachedFileSize; written += block.size()) {
      if (::write(file, block.data(), block.size()) != static_cast<::ssize_t>(block.size())) {
        throw std::runtime_error("write");
      }
    }
    if (::ftruncate(file, static_cast<off_t>(kCachedFileSize)) != 0) throw std::runtime_error("ftruncate");
    ::fsync(file);
    ::close(file);
    return std::string(s_cachedFilePath);
  }();
  return path;
}

struct Worker::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> job;
  bool busy = false;
  bool stop = false;
  std::thread thread;
};

Worker::Worker() : m_state(new State) {
  m_state->thread = std::thread([state = m_state.get()] {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      // One condition variable serves both directions, so each waiter tests its own flag on
      // waking. Stop wins over busy: a job not yet picked up when the destructor sets it is
      // dropped.
      state->changed.wait(lock, [state] { return state->busy || state->stop; });
      if (state->stop) return;
      // The job runs unlocked so that Wait can take the mutex meanwhile. Start must not replace
      // the function object during this time, and an exception leaving the job would end the
      // program.
      lock.unlock();
      state->job();
      lock.lock();
      state->busy = false;
      state->changed.notify_all();
    }
  });
}

Worker::~Worker() {
  {
    // Setting the flag under the mutex keeps the thread from testing it, missing the change and
    // then sleeping through the notification. The join lets a running job finish before State is
    // freed.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stop = true;
  }
  m_state->changed.notify_all();
  m_state->thread.join();
}

void Worker::Start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->job = std::move(job);
    m_state->busy = true;
  }
  m_state->changed.notify_all();
}

void Worker::Wait() {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->changed.wait(lock, [this] { return !m_state->busy; });
}

// ---------------------------------------------------------------------------------------
// The ratio table

namespace {

std::vector<Comparison>& Comparisons() {
  static std::vector<Comparison> comparisons;
  return comparisons;
}

// Passes the aggregates to the console and keeps every repetition for the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    std::vector<Run> shown;
    for (const Run& run : reports) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // The adjusted time is in the run's own unit and the multiplier is units per second: 250
        // ms / 1000 gives 0.25 s.
        double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        // The function name lacks the suffixes for iterations and manual time, so it equals the
        // registered name that a Comparison holds.
        m_seconds[run.run_name.function_name].push_back(seconds);
      }
      // With repetitions the console shows the aggregates only; errors are always shown.
      if (run.repetitions <= 1 || run.run_type == Run::RT_Aggregate || run.error_occurred) shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void PrintRatios() const;

 private:
  std::map<std::string, std::vector<double>> m_seconds;  // per repetition, seconds per iteration
};

double Median(std::vector<double> values) {
  // Sorting a copy keeps the caller's repetitions in run order, which the pairwise ratios need.
  // The list must not be empty; 1, 2, 3, 4 gives 2.5.
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Half the range of the values around their median, as a fraction of it.
double RelativeSpread(const std::vector<double>& values) {
  // Times of 0.9, 1.0 and 1.2 give 0.3 / 2 / 1.0 = 0.15, printed as 15.0%.
  auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  return (*highest - *lowest) / 2 / Median(values);
}

std::string FormatValue(Measure measure, double secondsPerIteration, double perIteration) {
  char text[64];
  switch (measure) {
    case Measure::kBytesPerSecond:
      std::snprintf(text, sizeof text, "%.3f GiB/s", perIteration / secondsPerIteration / (1024.0 * 1024 * 1024));
      break;
    case Measure::kItemsPerSecond:
      std::snprintf(text, sizeof text, "%.1f k/s", perIteration / secondsPerIteration / 1000);
      break;
    case Measure::kNanosPerItem:
      std::snprintf(text, sizeof text, "%.2f ns", secondsPerIteration * 1e9 / perIteration);
      break;
  }
  return text;
}

void RatioReporter::PrintRatios() const {
  std::printf(
      "\nLibrary against raw system calls (medians of repetitions; spread = half range / median;\n"
      "ratio range = lowest..highest ratio of repetitions run side by side)\n");
  std::printf("%-34s %14s %14s %7s %9s %9s %15s  %s\n", "workload", "library", "raw", "ratio", "lib +-", "raw +-",
              "ratio range", "target");
  for (const Comparison& c : Comparisons()) {
    auto lib = m_seconds.find(c.library);
    auto raw = m_seconds.find(c.raw);
    if (lib == m_seconds.end() || raw == m_seconds.end()) continue;  // filtered out or failed
    double libMedian = Median(lib->second);
    double rawMedian = Median(raw->second);
    // With medians of 0.5 s for the library and 0.4 s for raw, a rate ratio is 0.8 and a time
    // ratio 1.25; both say that the library is slower.
    bool timeRatio = c.measure == Measure::kNanosPerItem;
    // For rates library / raw is raw time / library time.
    double ratio = timeRatio ? libMedian / rawMedian : rawMedian / libMedian;
    double lowest = 0, highest = 0;
    // Repetition i of one side is set against repetition i of the other; any surplus on the longer
    // side is left out of the range, though it still counts in the medians.
    size_t pairs = std::min(lib->second.size(), raw->second.size());
    for (size_t i = 0; i < pairs; ++i) {
      double r = timeRatio ? lib->second[i] / raw->second[i] : raw->second[i] / lib->second[i];
      lowest = i == 0 ? r : std::min(lowest, r);
      highest = i == 0 ? r : std::max(highest, r);
    }
    char range[32];
    std::snprintf(range, sizeof range, "%.3f..%.3f", lowest, highest);
    char target[32] = "";
    if (c.target > 0) {
      bool met = timeRatio ? ratio <= c.target : ratio >= c.target;
      std::snprintf(target, sizeof target, "%s %.2f %s", timeRatio ? "<=" : ">=", c.target, met ? "met" : "MISSED");
    }
    std::printf("%-34s %14s %14s %7.3f %8.1f%% %8.1f%% %15s  %s\n", c.title.c_str(),
                FormatValue(c.measure, libMedian, c.perIteration).c_str(),
                FormatValue(c.measure, rawMedian, c.perIteration).c_str(), ratio, RelativeSpread(lib->second) * 100,
                RelativeSpread(raw->second) * 100, range, target);
  }
  std::fflush(stdout);
}

}  // namespace

void AddComparison(Comparison comparison) { Comparisons().push_back(std::move(comparison)); }

int RunBenchmarksAndPrintRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistake and
  // nothing is run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvo::bench
