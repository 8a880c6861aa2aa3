// Socket data paths against the raw system calls doing the same work on the same kind of
// loopback pair: bulk TCP, a relay, small-message round trips, datagrams, and
// connection set-up.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <jnSocket/Socket>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kBulkChunk = 64 * 1024;
constexpr size_t kRelayChunk = 1400;  // the chunk of Socket::Write(IInputStream*)

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string SizeName(size_t bytes) { return std::to_string(bytes / kMiB) + "MiB"; }

// Reads until the peer closes or `limit` bytes have arrived; returns the count.
size_t RawDrain(int fd, size_t limit) {
  std::vector<char> buffer(kBulkChunk);
  size_t received = 0;
  while (received < limit) {
    ::ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  return received;
}

// Sends `total` bytes in 64 KiB calls.
void RawSource(int fd, size_t total, const std::vector<char>& chunk) {
  for (size_t sent = 0; sent < total; sent += kBulkChunk) SendAll(fd, chunk.data(), kBulkChunk);
}

// ---------------------------------------------------------------------------------------
// 1. Bulk TCP: `total` bytes in 64 KiB writes into 64 KiB reads, sender on its own thread.

void BulkLibrary(benchmark::State& state, size_t total) {
  RawPair pair;
  Socket sender(pair.client.Release());
  Socket receiver(pair.server.Release());
  std::vector<octet_t> out(kBulkChunk, 0x5a), in(kBulkChunk);
  Worker worker;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    worker.Start([&] {
      try {
        for (size_t sent = 0; sent < total; sent += kBulkChunk) sender.Write(out.data(), kBulkChunk);
      } catch (...) {
        failed = true;
      }
    });
    size_t received = 0;
    while (received < total) {
      ssize_t n = receiver.Read(in.data(), kBulkChunk);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    worker.Wait();
    state.SetIterationTime(Seconds(start));
    if (received != total || failed) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BulkRaw(benchmark::State& state, size_t total) {
  RawPair pair;
  std::vector<char> out(kBulkChunk, 0x5a);
  Worker worker;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    worker.Start([&] {
      try {
        RawSource(pair.client.Get(), total, out);
      } catch (...) {
        failed = true;
      }
    });
    size_t received = RawDrain(pair.server.Get(), total);
    worker.Wait();
    state.SetIterationTime(Seconds(start));
    if (received != total || failed) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// ---------------------------------------------------------------------------------------
// 2. Relay: a raw source sends `total` bytes into one connection, the relay under test
// forwards them into a second one until the source closes, and a raw sink drains it.
// The connections are new for every iteration (the relay ends on the end of its input);
// their set-up is not timed.

enum class RelayKind { kLibrary, kRaw1400, kRaw64KiB, kSplice };

void RelayLibrary(int in, int out) {
  Socket input(in);
  Socket output(out);
  SocketToInputStreamAdapter stream(&input);
  output.Write(&stream);
  output.ShutDown(SHUT_WR);
}

void RelayRaw(int inHandle, int outHandle, size_t bufferSize) {
  Fd input(inHandle), output(outHandle);
  int in = input.Get(), out = output.Get();
  std::vector<char> storage(bufferSize);
  char small[kRelayChunk];  // the 1400-byte relay keeps its buffer on the stack, as the library does
  char* buffer = bufferSize == kRelayChunk ? small : storage.data();
  for (;;) {
    ::ssize_t n = ::recv(in, buffer, bufferSize, 0);
    if (n == 0) break;
    if (n < 0) throw std::runtime_error("recv failed");
    SendAll(out, buffer, static_cast<size_t>(n));
  }
  ::shutdown(out, SHUT_WR);
}

void RelaySplice(int inHandle, int outHandle) {
  Fd input(inHandle), output(outHandle);
  int in = input.Get(), out = output.Get();
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  Fd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
  ::fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(kBulkChunk));
  for (;;) {
    ::ssize_t n = ::splice(in, nullptr, pipeEnds[1], nullptr, kBulkChunk, SPLICE_F_MOVE);
    if (n == 0) break;
    if (n < 0) throw std::runtime_error("splice failed");
    while (n > 0) {
      ::ssize_t m = ::splice(pipeEnds[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) throw std::runtime_error("splice failed");
      n -= m;
    }
  }
  ::shutdown(out, SHUT_WR);
}

void Relay(benchmark::State& state, size_t total, RelayKind kind) {
  std::vector<char> chunk(kBulkChunk, 0x5a);
  Worker source, sink;
  for (auto _ : state) {
    RawPair inPair, outPair;
    std::atomic<bool> failed{false};
    size_t received = 0;
    int sourceFd = inPair.client.Get(), sinkFd = outPair.server.Get();
    int relayIn = inPair.server.Release(), relayOut = outPair.client.Release();
    Clock::time_point start = Clock::now();
    sink.Start([&] { received = RawDrain(sinkFd, total + 1); });
    source.Start([&] {
      try {
        RawSource(sourceFd, total, chunk);
        ::shutdown(sourceFd, SHUT_WR);
      } catch (...) {
        failed = true;
      }
    });
    try {
      switch (kind) {
        case RelayKind::kLibrary:
          RelayLibrary(relayIn, relayOut);
          break;
        case RelayKind::kRaw1400:
          RelayRaw(relayIn, relayOut, kRelayChunk);
          break;
        case RelayKind::kRaw64KiB:
          RelayRaw(relayIn, relayOut, kBulkChunk);
          break;
        case RelayKind::kSplice:
          RelaySplice(relayIn, relayOut);
          break;
      }
    } catch (...) {
      failed = true;
    }
    source.Wait();
    sink.Wait();
    state.SetIterationTime(Seconds(start));
    if (received != total || failed) state.SkipWithError("relay incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// ---------------------------------------------------------------------------------------
// 3. Small messages: 64-byte round trips with no-delay set on both ends; the echo runs on
// its own thread until the client closes.

constexpr size_t kMessage = 64;

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void PingPongLibrary(benchmark::State& state) {
  RawPair pair;
  Socket client(pair.client.Release());
  Socket server(pair.server.Release());
  client.DisableNagleAlgorithm();
  server.DisableNagleAlgorithm();
  Worker echo;
  echo.Start([&] {
    octet_t message[kMessage];
    try {
      for (;;) {
        ssize_t got = 0;
        while (got < static_cast<ssize_t>(kMessage)) {
          ssize_t n = server.Read(message + got, static_cast<ssize_t>(kMessage) - got);
          if (n == 0) return;
          got += n;
        }
        server.Write(message, kMessage);
      }
    } catch (...) {
    }
  });
  octet_t message[kMessage] = {1};
  for (auto _ : state) {
    client.Write(message, kMessage);
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(kMessage)) {
      ssize_t n = client.Read(message + got, static_cast<ssize_t>(kMessage) - got);
      if (n == 0) break;
      got += n;
    }
    if (got != static_cast<ssize_t>(kMessage)) {
      state.SkipWithError("echo incomplete");
      break;
    }
  }
  client.ShutDown(SHUT_WR);
  echo.Wait();
  state.SetItemsProcessed(state.iterations());
}

void PingPongRaw(benchmark::State& state) {
  RawPair pair;
  SetNoDelay(pair.client.Get());
  SetNoDelay(pair.server.Get());
  int client = pair.client.Get(), server = pair.server.Get();
  Worker echo;
  echo.Start([&] {
    char message[kMessage];
    for (;;) {
      size_t got = 0;
      while (got < kMessage) {
        ::ssize_t n = ::recv(server, message + got, kMessage - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (::send(server, message, kMessage, MSG_NOSIGNAL) != static_cast<::ssize_t>(kMessage)) return;
    }
  });
  char message[kMessage] = {1};
  for (auto _ : state) {
    if (::send(client, message, kMessage, MSG_NOSIGNAL) != static_cast<::ssize_t>(kMessage)) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    while (got < kMessage) {
      ::ssize_t n = ::recv(client, message + got, kMessage - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != kMessage) {
      state.SkipWithError("echo incomplete");
      break;
    }
  }
  ::shutdown(client, SHUT_WR);
  echo.Wait();
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------
// 4. Datagrams: 1400-byte datagrams to a loopback receiver that a thread drains.

constexpr size_t kDatagram = 1400;

struct UdpReceiver {
  UdpReceiver() : socket(RawSocketLikeLibrary(SOCK_DGRAM)) {
    timeval timeout{0, 100 * 1000};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback().m_addr;
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind failed");
    socklen_t length = sizeof sa;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&sa), &length);
    port = ntohs(sa.sin_port);
    drain.Start([this] {
      char buffer[kDatagram];
      Clock::time_point start = Clock::now();
      // Bounded by the stop flag, and by a minute in case nobody sets it.
      while (!stop && Seconds(start) < 60) ::recv(socket.Get(), buffer, sizeof buffer, 0);
    });
  }
  ~UdpReceiver() {
    stop = true;
    drain.Wait();
  }
  Fd socket;
  int port = 0;
  std::atomic<bool> stop{false};
  Worker drain;
};

void DatagramLibrary(benchmark::State& state) {
  UdpReceiver receiver;
  Socket sender(-1);
  sender.Create(AF_INET, SOCK_DGRAM, 0);
  octet_t datagram[kDatagram] = {1};
  for (auto _ : state) sender.WriteTo(datagram, kDatagram, Loopback(), receiver.port);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

void DatagramRaw(benchmark::State& state) {
  UdpReceiver receiver;
  Fd sender = RawSocketLikeLibrary(SOCK_DGRAM);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = Loopback().m_addr;
  destination.sin_port = htons(static_cast<uint16_t>(receiver.port));
  char datagram[kDatagram] = {1};
  for (auto _ : state) {
    if (::sendto(sender.Get(), datagram, kDatagram, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                 sizeof destination) != static_cast<::ssize_t>(kDatagram)) {
      state.SkipWithError("sendto failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}

// ---------------------------------------------------------------------------------------
// 7. Connection set-up: create, connect, accept, close both ends.

void ConnectAcceptLibrary(benchmark::State& state) {
  Listener raw;
  Socket listener(raw.socket.Release());
  for (auto _ : state) {
    Socket client(-1);
    client.Create(AF_INET, SOCK_STREAM, 0);
    client.Connect(Loopback(), raw.port);
    Socket* accepted = listener.Accept();
    if (accepted == nullptr) {
      state.SkipWithError("accept failed");
      break;
    }
    delete accepted;
    client.Close();
  }
  state.SetItemsProcessed(state.iterations());
}

void ConnectAcceptRaw(benchmark::State& state) {
  Listener listener;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback().m_addr;
  sa.sin_port = htons(static_cast<uint16_t>(listener.port));
  for (auto _ : state) {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    int size = kSocketBufferSize;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(client);
      state.SkipWithError("connect failed");
      break;
    }
    int accepted = ::accept(listener.socket.Get(), nullptr, nullptr);
    if (accepted < 0) {
      ::close(client);
      state.SkipWithError("accept failed");
      break;
    }
    ::close(accepted);
    ::close(client);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------

void Register() {
  const size_t sizes[] = {1 * kMiB, 16 * kMiB, 256 * kMiB};
  // Enough iterations per repetition that each repetition moves at least 64 MiB.
  auto iterationsFor = [](size_t size) {
    return static_cast<benchmark::IterationCount>(size >= 64 * kMiB ? 1 : 64 * kMiB / size);
  };
  for (size_t size : sizes) {
    std::string name = SizeName(size);
    benchmark::RegisterBenchmark(("Bulk/Library/" + name).c_str(), BulkLibrary, size)
        ->UseManualTime()
        ->Iterations(iterationsFor(size))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Bulk/Raw/" + name).c_str(), BulkRaw, size)
        ->UseManualTime()
        ->Iterations(iterationsFor(size))
        ->Unit(benchmark::kMillisecond);
    AddComparison({"Bulk TCP " + name, "Bulk/Library/" + name, "Bulk/Raw/" + name, Measure::kBytesPerSecond,
                   static_cast<double>(size), 0.97});
  }
  for (size_t size : sizes) {
    std::string name = SizeName(size);
    benchmark::IterationCount iterations = size >= 64 * kMiB ? 1 : 32 * kMiB / size;
    benchmark::RegisterBenchmark(("Relay/Library/" + name).c_str(), Relay, size, RelayKind::kLibrary)
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Relay/Raw/" + name).c_str(), Relay, size, RelayKind::kRaw1400)
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
    AddComparison({"Relay 1400 B " + name, "Relay/Library/" + name, "Relay/Raw/" + name, Measure::kBytesPerSecond,
                   static_cast<double>(size), 0.97});
  }
  // What the 1400-byte chunk costs: the same raw relay with a 64 KiB buffer, and with splice.
  std::string name = SizeName(256 * kMiB);
  benchmark::RegisterBenchmark(("Relay/Raw64KiB/" + name).c_str(), Relay, 256 * kMiB, RelayKind::kRaw64KiB)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("Relay/Splice/" + name).c_str(), Relay, 256 * kMiB, RelayKind::kSplice)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  AddComparison({"  raw 64 KiB relay vs raw 1400 B", "Relay/Raw64KiB/" + name, "Relay/Raw/" + name,
                 Measure::kBytesPerSecond, 256.0 * kMiB, 0});
  AddComparison({"  splice relay vs raw 1400 B", "Relay/Splice/" + name, "Relay/Raw/" + name, Measure::kBytesPerSecond,
                 256.0 * kMiB, 0});
  AddComparison({"  library 1400 B vs raw 64 KiB", "Relay/Library/" + name, "Relay/Raw64KiB/" + name,
                 Measure::kBytesPerSecond, 256.0 * kMiB, 0});

  benchmark::RegisterBenchmark("PingPong/Library", PingPongLibrary)->MinTime(0.3)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PingPong/Raw", PingPongRaw)->MinTime(0.3)->Unit(benchmark::kMicrosecond);
  AddComparison({"64 B round trips", "PingPong/Library", "PingPong/Raw", Measure::kItemsPerSecond, 1, 0.97});

  benchmark::RegisterBenchmark("Datagram/Library", DatagramLibrary)->MinTime(0.3);
  benchmark::RegisterBenchmark("Datagram/Raw", DatagramRaw)->MinTime(0.3);
  AddComparison({"1400 B datagrams", "Datagram/Library", "Datagram/Raw", Measure::kItemsPerSecond, 1, 0.97});

  benchmark::RegisterBenchmark("ConnectAccept/Library", ConnectAcceptLibrary)
      ->Iterations(1000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ConnectAccept/Raw", ConnectAcceptRaw)->Iterations(1000)->Unit(benchmark::kMicrosecond);
  AddComparison({"connect+accept+close", "ConnectAccept/Library", "ConnectAccept/Raw", Measure::kItemsPerSecond, 1, 0});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
