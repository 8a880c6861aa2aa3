// One thread serving many connections: a 64-byte echo through Poller + TryRead/Write against raw
// epoll and raw poll doing the same work, with 1,000 and 10,000 idle connections beside 10 active
// ones; and Wake -> Wait returning against a raw eventfd write -> epoll_wait return.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <jnSocket/Poller>
#include <jnSocket/Socket>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

constexpr int kActive = 10;
constexpr size_t kMessage = 64;

// The descriptor limit goes up to what the system allows: 10,000 idle connections take 20,000.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// `idle` + kActive loopback connections, made once per size and shared by every case that uses
// that size. The idle ones carry nothing; their peers live in a child process, so that 10,000 of
// them fit under a descriptor limit of 20,000. The kActive ones carry the echo, their peers here.
class Connections {
 public:
  explicit Connections(int idle) {
    ::listen(m_listener.socket.Get(), 4096);  // the child connects while this process accepts
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    m_stop = Fd(stop[1]);
    m_child = ::fork();
    if (m_child == 0) {
      // Only async-signal-safe calls here. The peers stay open until the parent goes.
      ::close(stop[1]);
      const sockaddr_in to = To();
      for (int i = 0; i < idle; ++i) {
        const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
        if (peer < 0 || ::connect(peer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) break;
      }
      char byte;
      while (::read(stop[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(stop[0]);
    if (m_child < 0) return;
    for (int i = 0; i < idle; ++i) {
      Fd server(::accept(m_listener.socket.Get(), nullptr, nullptr));
      if (server.Get() < 0) return;
      servers.push_back(std::move(server));
    }
    for (int i = 0; i < kActive; ++i) {
      Fd client = RawSocketLikeLibrary(SOCK_STREAM);
      const sockaddr_in to = To();
      if (::connect(client.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
      Fd server(::accept(m_listener.socket.Get(), nullptr, nullptr));
      if (server.Get() < 0) return;
      clients.push_back(std::move(client));
      servers.push_back(std::move(server));
    }
  }
  ~Connections() {
    m_stop.Reset();
    if (m_child > 0) ::waitpid(m_child, nullptr, 0);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  std::vector<Fd> clients;  // the active peers
  std::vector<Fd> servers;  // the ends the measured loop serves: the idle ones, then the active ones

 private:
  sockaddr_in To() const { return LoopbackAddress(m_listener.port); }

  Listener m_listener;
  Fd m_stop;
  pid_t m_child = -1;
};

Connections& ConnectionsFor(int idle) {
  static std::map<int, std::unique_ptr<Connections>> made;
  std::unique_ptr<Connections>& connections = made[idle];
  if (!connections) connections = std::make_unique<Connections>(idle);
  return *connections;
}

// The peers' half of a round: 64 bytes on each active connection before the loop runs, and
// their echoes read back after it, with raw calls in every case.
void SendRound(const Connections& c, const octet_t* message) {
  for (const Fd& client : c.clients) ::send(client.Get(), message, kMessage, MSG_NOSIGNAL);
}
bool ReadEchoes(const Connections& c) {
  octet_t echo[kMessage];
  for (const Fd& client : c.clients) {
    size_t got = 0;
    while (got < kMessage) {
      ::ssize_t n = ::recv(client.Get(), echo + got, kMessage - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
  }
  return true;
}

enum class EchoKind { kPoller, kEpoll, kPoll };

void Echo(benchmark::State& state, EchoKind kind, int idle) {
  Connections& c = ConnectionsFor(idle);
  if (static_cast<int>(c.servers.size()) != idle + kActive) {
    state.SkipWithError("could not open the connections");
    return;
  }
  const octet_t message[kMessage] = {42};
  octet_t buffer[kMessage];
  bool ok = true;

  if (kind == EchoKind::kPoller) {
    // The Sockets borrow the handles and give them back at the end.
    std::vector<Socket> sockets;
    sockets.reserve(c.servers.size());
    for (const Fd& fd : c.servers) sockets.emplace_back(fd.Get());
    {
      Poller poller;
      for (Socket& socket : sockets) poller.Add(socket, Poller::kReadable);
      Poller::Event events[64];
      for (auto _ : state) {
        SendRound(c, message);
        for (int served = 0; served < kActive;) {
          const int n = poller.Wait(events, 64, -1);
          for (int i = 0; i < n; ++i) {
            const ssize_t got = events[i].socket->TryRead(buffer, kMessage);
            if (got <= 0) continue;
            events[i].socket->Write(buffer, got);
            served += got == static_cast<ssize_t>(kMessage);
          }
        }
        ok = ok && ReadEchoes(c);
      }
      for (Socket& socket : sockets) poller.Remove(socket);
    }
    for (Socket& socket : sockets) socket.Release();
  } else if (kind == EchoKind::kEpoll) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (const Fd& fd : c.servers) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd.Get();
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd.Get(), &event);
    }
    epoll_event events[64];
    for (auto _ : state) {
      SendRound(c, message);
      for (int served = 0; served < kActive;) {
        const int n = ::epoll_wait(epoll, events, 64, -1);
        for (int i = 0; i < n; ++i) {
          const ::ssize_t got = ::recv(events[i].data.fd, buffer, kMessage, MSG_DONTWAIT);
          if (got <= 0) continue;
          ::send(events[i].data.fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
          served += got == static_cast<::ssize_t>(kMessage);
        }
      }
      ok = ok && ReadEchoes(c);
    }
    ::close(epoll);
  } else {
    std::vector<pollfd> entries;
    for (const Fd& fd : c.servers) entries.push_back(pollfd{fd.Get(), POLLIN, 0});
    for (auto _ : state) {
      SendRound(c, message);
      for (int served = 0; served < kActive;) {
        int n = ::poll(entries.data(), entries.size(), -1);
        for (size_t i = 0; i < entries.size() && n > 0; ++i) {
          if (entries[i].revents == 0) continue;
          --n;
          const ::ssize_t got = ::recv(entries[i].fd, buffer, kMessage, MSG_DONTWAIT);
          if (got <= 0) continue;
          ::send(entries[i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
          served += got == static_cast<::ssize_t>(kMessage);
        }
      }
      ok = ok && ReadEchoes(c);
    }
  }
  if (!ok) state.SkipWithError("an echo went missing");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kActive));
}

// ---------------------------------------------------------------------------------------
// Wake -> Wait: a second thread waits on its side and answers each wake with one back, so a
// round trip is two wake-ups. Each iteration's time is half a round trip. The two threads are
// pinned to two different CPUs of those the program may use (the first two), so that every
// wake-up crosses between the same two cores in both cases. Every sample of every repetition is
// kept, and the table printed at the end gives the median and 99th percentile of all of them.

std::map<std::string, std::vector<double>>& LatencySamples() {
  static std::map<std::string, std::vector<double>> samples;  // nanoseconds
  return samples;
}

// A raw epoll instance that watches one eventfd.
struct RawWaker {
  RawWaker() : epoll(::epoll_create1(EPOLL_CLOEXEC)), counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, counter, &event);
  }
  ~RawWaker() {
    ::close(counter);
    ::close(epoll);
  }
  void Wake() const {
    const std::uint64_t one = 1;
    static_cast<void>(::write(counter, &one, sizeof one));
  }
  void Wait() const {
    epoll_event event;
    while (::epoll_wait(epoll, &event, 1, -1) != 1) {
    }
    std::uint64_t count;
    static_cast<void>(::read(counter, &count, sizeof count));
  }
  int epoll;
  int counter;
};

// The library's side of the same: Wake, and a Wait that returns 0 for it.
struct PollerWaker {
  void Wake() { poller.Wake(); }
  void Wait() {
    Poller::Event events[4];
    while (poller.Wait(events, 4, -1) != 0) {
    }
  }
  Poller poller;
};

template <typename Waker>
void WakeLatency(benchmark::State& state, const char* name) {
  Waker mine, theirs;
  std::atomic<bool> stop{false};
  const int waiterCpu = AllowedCpu(0), answererCpu = AllowedCpu(1);
  const cpu_set_t before = PinTo(waiterCpu);
  std::thread answerer([&] {
    PinTo(answererCpu);
    for (;;) {
      theirs.Wait();
      if (stop.load()) return;
      mine.Wake();
    }
  });
  std::vector<double>& samples = LatencySamples()[name];
  samples.reserve(samples.size() + static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    theirs.Wake();
    mine.Wait();
    const double half = Seconds(start) / 2;
    state.SetIterationTime(half);
    samples.push_back(half * 1e9);
  }
  stop = true;
  theirs.Wake();
  answerer.join();
  ::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The value below which `fraction` of the samples lie.
double Quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void PrintLatencyTable() {
  const auto& table = LatencySamples();
  auto lib = table.find("Wake/Poller");
  auto raw = table.find("Wake/Raw");
  if (lib == table.end() || raw == table.end()) return;
  std::printf("\nWake -> Wait returning, over all %zu and %zu samples of the repetitions\n", lib->second.size(),
              raw->second.size());
  std::printf("%-10s %12s %12s %7s  %s\n", "figure", "Poller", "raw", "ratio", "target");
  const struct {
    const char* name;
    double fraction;
  } rows[] = {{"median", 0.5}, {"p99", 0.99}};
  for (const auto& row : rows) {
    const double library = Quantile(lib->second, row.fraction), rawFigure = Quantile(raw->second, row.fraction);
    const double ratio = library / rawFigure;
    std::printf("%-10s %9.0f ns %9.0f ns %7.3f  <= 1.20 %s\n", row.name, library, rawFigure, ratio,
                ratio <= 1.2 ? "met" : "MISSED");
  }
  std::fflush(stdout);
}

void Register() {
  for (int idle : {1000, 10000}) {
    const std::string size = std::to_string(idle);
    const struct {
      const char* name;
      EchoKind kind;
    } kinds[] = {{"Poller", EchoKind::kPoller}, {"Epoll", EchoKind::kEpoll}, {"Poll", EchoKind::kPoll}};
    for (const auto& kind : kinds) {
      benchmark::RegisterBenchmark(("Echo" + size + "/" + kind.name).c_str(), Echo, kind.kind, idle)
          ->Iterations(idle >= 10000 ? 2000 : 10000)
          ->Unit(benchmark::kMicrosecond);
    }
    const double perRound = kActive;
    const std::string prefix = "Echo" + size + "/";
    AddComparison({"Poller echo vs epoll, " + size + " idle", prefix + "Poller", prefix + "Epoll",
                   Measure::kItemsPerSecond, perRound, 0.97});
    AddComparison({"Poller echo vs poll, " + size + " idle", prefix + "Poller", prefix + "Poll",
                   Measure::kItemsPerSecond, perRound, idle >= 10000 ? 25.0 : 2.5});
  }
  benchmark::RegisterBenchmark("Wake/Poller", WakeLatency<PollerWaker>, "Wake/Poller")
      ->UseManualTime()
      ->Iterations(20000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Wake/Raw", WakeLatency<RawWaker>, "Wake/Raw")
      ->UseManualTime()
      ->Iterations(20000)
      ->Unit(benchmark::kMicrosecond);
  AddComparison({"Wake -> Wait vs eventfd -> epoll (mean)", "Wake/Poller", "Wake/Raw", Measure::kNanosPerItem, 1, 1.2});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  orvo::bench::RaiseDescriptorLimit();
  orvo::bench::Register();
  const int status = orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
  orvo::bench::PrintLatencyTable();
  return status;
}
