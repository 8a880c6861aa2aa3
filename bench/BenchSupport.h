// Shared pieces of the benchmark programs: loopback pairs opened both ways, and a reporter
// that prints each library measurement as a ratio to the raw system-call loop beside it.
#ifndef JNSOCKET_BENCH_BENCHSUPPORT_H
#define JNSOCKET_BENCH_BENCHSUPPORT_H

#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <jnSocket/Socket>

#include "support/Loopback.h"

namespace orvo::bench {

// Raw sockets get the buffer size that Socket::Create asks for, orvo::kSocketBufferSize.
using orvo::kSocketBufferSize;

// Descriptors that close themselves, 127.0.0.1 and raw sends, as the tests use them.
using test::Fd;
using test::Loopback;
using test::LoopbackAddress;
using test::SendAll;

// The clock of every timed part, and the seconds on it since `start`.
using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The `index`-th CPU this process may run on, or -1.
int AllowedCpu(int index);

// Pins the calling thread to `cpu` (nothing for -1) and returns the CPUs it ran on before.
cpu_set_t PinTo(int cpu);

// A raw socket with both buffer sizes set as Socket::Create sets them, and ten-second
// send and receive timeouts so that a benchmark whose peer has died fails instead of
// hanging. The library side of a benchmark adopts such handles (Socket(SOCKET)), so both
// sides run on sockets with exactly the same options.
Fd RawSocketLikeLibrary(int type);

// A TCP listener on 127.0.0.1 with a port the system picked, opened with raw calls and
// the library's buffer sizes, so that connections accepted on it inherit them.
struct Listener {
  Listener();
  Fd socket;
  int port = 0;
};

// A connected loopback pair of raw descriptors, both with the library's options (the
// accepted one inherits them from the listener, as a Socket::Accept result does).
struct RawPair {
  RawPair();
  Listener listener;
  Fd client;
  Fd server;
};

// A thread that runs one job at a time on request, so that thread start-up stays out of
// the timed part of an iteration.
class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands `job` to the thread; the previous job must have been waited for.
  void Start(std::function<void()> job);
  // Waits until the job has finished.
  void Wait();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Reads in 64 KiB receives until the peer closes or `limit` bytes have arrived; returns the count.
size_t Drain(int fd, size_t limit);

// Takes what arrives and throws it away inside the kernel (MSG_TRUNC), so that the receiver
// costs as little as it can and a figure is the sender's; stops when the peer closes or `limit`
// bytes have arrived, and returns the count.
size_t Discard(int fd, size_t limit);

// The size of CachedFile's file: 200 MB.
constexpr size_t kCachedFileSize = 200u * 1000 * 1000;

// The path of a file of kCachedFileSize bytes in the temporary folder, written on the first call
// (so that it sits in the page cache) and removed when the program exits.
const std::string& CachedFile();

// How a comparison is measured, and which way its target points.
enum class Measure {
  kBytesPerSecond,  // ratio = library rate / raw rate, target is a minimum
  kItemsPerSecond,  // ratio = library rate / raw rate, target is a minimum
  kNanosPerItem,    // ratio = library time / raw time, target is a maximum
};

// One line of the ratio table: benchmark `library` against benchmark `raw` (registered
// names), each iteration moving `perIteration` bytes or items.
struct Comparison {
  std::string title;
  std::string library;
  std::string raw;
  Measure measure;
  double perIteration;
  double target;  // 0 for a line printed for information only
};

void AddComparison(Comparison comparison);

// Runs the registered benchmarks with `argv` and prints the ratio table afterwards.
int RunBenchmarksAndPrintRatios(int argc, char** argv);

// Registers a benchmark that times its own rounds (manual time): `iterations` of them, shown in
// milliseconds, as the bulk transfers want (one round of many megabytes each).
template <class Function, class... Args>
benchmark::internal::Benchmark* RegisterTimedRounds(const std::string& name, int iterations, Function&& function,
                                                    Args&&... args) {
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<Function>(function), std::forward<Args>(args)...)
      ->UseManualTime()
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace orvo::bench

#endif  // JNSOCKET_BENCH_BENCHSUPPORT_H
