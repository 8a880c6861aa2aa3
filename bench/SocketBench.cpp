// Socket data paths against the raw system calls doing the same work on the same kind of
// loopback pair, one case per path: stream sends and receives, datagrams, and the relays
// from one connection into another.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <jnSocket/Socket>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;

// ---------------------------------------------------------------------------------------
// 1. Stream: each iteration sends 256 KiB in 64 KiB calls and then reads them back on the
// same thread. The socket buffers hold a whole round, so no call waits for the other side
// and no thread wake-up enters the figure.

constexpr size_t kRound = 256 * 1024;

enum class StreamKind { kWriteRead, kWriteAll, kRaw };

void Stream(benchmark::State& state, StreamKind kind) {
  RawPair pair;
  Socket sender(pair.client.Release());
  Socket receiver(pair.server.Release());
  const int rawSender = sender.GetHandle(), rawReceiver = receiver.GetHandle();
  std::vector<octet_t> out(kChunk, 0x5a), in(kChunk);
  for (auto _ : state) {
    for (size_t sent = 0; sent < kRound; sent += kChunk) {
      switch (kind) {
        case StreamKind::kWriteRead:
          sender.Write(out.data(), kChunk);
          break;
        case StreamKind::kWriteAll:
          sender.WriteAll(out.data(), kChunk);
          break;
        case StreamKind::kRaw:
          SendAll(rawSender, out.data(), kChunk);
          break;
      }
    }
    size_t received = 0;
    while (received < kRound) {
      ssize_t n =
          kind == StreamKind::kWriteRead ? receiver.Read(in.data(), kChunk) : ::recv(rawReceiver, in.data(), kChunk, 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    if (received != kRound) {
      state.SkipWithError("transfer incomplete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRound));
}

// ---------------------------------------------------------------------------------------
// 2. Datagrams: each iteration sends 64 datagrams of 1400 bytes to a bound socket and then
// receives them, with the sender's address, on the same thread.

constexpr size_t kDatagram = 1400;
constexpr int kDatagramsPerRound = 64;

enum class DatagramKind { kWriteTo, kReadFrom, kRaw };

void Datagram(benchmark::State& state, DatagramKind kind) {
  Fd receiverFd = RawSocketLikeLibrary(SOCK_DGRAM);
  sockaddr_in destination = LoopbackAddress(0);
  if (::bind(receiverFd.Get(), reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof destination;
  ::getsockname(receiverFd.Get(), reinterpret_cast<sockaddr*>(&destination), &length);
  const int port = ntohs(destination.sin_port);
  Socket receiver(receiverFd.Release());
  Socket sender(RawSocketLikeLibrary(SOCK_DGRAM).Release());
  octet_t datagram[kDatagram] = {1};
  for (auto _ : state) {
    for (int i = 0; i < kDatagramsPerRound; ++i) {
      if (kind == DatagramKind::kWriteTo) {
        sender.WriteTo(datagram, kDatagram, Loopback(), port);
      } else if (::sendto(sender.GetHandle(), datagram, kDatagram, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&destination),
                          sizeof destination) != static_cast<::ssize_t>(kDatagram)) {
        state.SkipWithError("sendto failed");
        return;
      }
    }
    for (int i = 0; i < kDatagramsPerRound; ++i) {
      ssize_t n;
      if (kind == DatagramKind::kReadFrom) {
        IPAddress from(0u);
        SOCKET_PORT fromPort = 0;
        n = receiver.ReadFrom(datagram, kDatagram, from, fromPort);
      } else {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        n = ::recvfrom(receiver.GetHandle(), datagram, kDatagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      }
      if (n != static_cast<ssize_t>(kDatagram)) {
        state.SkipWithError("datagram lost");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagramsPerRound * kDatagram));
}

// ---------------------------------------------------------------------------------------
// 3. Relays: a raw source sends 256 MiB into one connection, the relay under test forwards
// them into a second one until the source closes, and a raw sink drains it, each on its
// own thread. The connections are new for every iteration (a relay ends at the end of its
// input); their set-up is not timed.

constexpr size_t kRelayTotal = 256 * kMiB;
constexpr size_t kStreamChunk = kStreamChunkSize;  // the chunk of Socket::Write(IInputStream*)
constexpr int kPipeSize = 1 << 20;                 // the pipe RelaySocket asks for

enum class RelayKind { kRelaySocket, kSplice, kCopy64KiB, kWriteStream, kCopy1400 };

// What RelaySocket does, in raw calls: a 1 MiB pipe, emptied into `out` after every splice in.
void RawSplice(int in, int out) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  Fd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
  ::fcntl(pipeEnds[1], F_SETPIPE_SZ, kPipeSize);
  for (;;) {
    ::ssize_t n = ::splice(in, nullptr, pipeEnds[1], nullptr, kPipeSize, SPLICE_F_MOVE);
    if (n == 0) return;
    if (n < 0) throw std::runtime_error("splice failed");
    while (n > 0) {
      ::ssize_t m = ::splice(pipeEnds[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) throw std::runtime_error("splice failed");
      n -= m;
    }
  }
}

// recv into a buffer of `size` bytes on the stack, then send it all.
template <size_t size>
void RawCopy(int in, int out) {
  char buffer[size];
  for (;;) {
    ::ssize_t n = ::recv(in, buffer, size, 0);
    if (n == 0) return;
    if (n < 0) throw std::runtime_error("recv failed");
    SendAll(out, buffer, static_cast<size_t>(n));
  }
}

void RunRelay(RelayKind kind, Socket& input, Socket& output) {
  switch (kind) {
    case RelayKind::kRelaySocket:
      RelaySocket(input, output);
      break;
    case RelayKind::kSplice:
      RawSplice(input.GetHandle(), output.GetHandle());
      break;
    case RelayKind::kCopy64KiB:
      RawCopy<kChunk>(input.GetHandle(), output.GetHandle());
      break;
    case RelayKind::kWriteStream: {
      SocketToInputStreamAdapter stream(&input);
      output.Write(&stream);
      break;
    }
    case RelayKind::kCopy1400:
      RawCopy<kStreamChunk>(input.GetHandle(), output.GetHandle());
      break;
  }
}

void Relay(benchmark::State& state, RelayKind kind) {
  std::vector<char> chunk(kChunk, 0x5a);
  Worker source, sink;
  for (auto _ : state) {
    RawPair inPair, outPair;
    std::atomic<bool> failed{false};
    size_t received = 0;
    const int sourceFd = inPair.client.Get(), sinkFd = outPair.server.Get();
    Socket input(inPair.server.Release()), output(outPair.client.Release());
    Clock::time_point start = Clock::now();
    sink.Start([&] { received = Drain(sinkFd, kRelayTotal + 1); });
    source.Start([&] {
      try {
        for (size_t sent = 0; sent < kRelayTotal; sent += kChunk) SendAll(sourceFd, chunk.data(), kChunk);
        ::shutdown(sourceFd, SHUT_WR);
      } catch (...) {
        failed = true;
      }
    });
    try {
      RunRelay(kind, input, output);
    } catch (...) {
      failed = true;
    }
    output.ShutDown(SHUT_WR);
    source.Wait();
    sink.Wait();
    state.SetIterationTime(Seconds(start));
    if (received != kRelayTotal || failed) state.SkipWithError("relay incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayTotal));
}

// ---------------------------------------------------------------------------------------

void Register() {
  const benchmark::IterationCount streamRounds = 256 * kMiB / kRound;
  benchmark::RegisterBenchmark("Stream/WriteRead", Stream, StreamKind::kWriteRead)
      ->Iterations(streamRounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Stream/WriteAll", Stream, StreamKind::kWriteAll)
      ->Iterations(streamRounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Stream/Raw", Stream, StreamKind::kRaw)
      ->Iterations(streamRounds)
      ->Unit(benchmark::kMillisecond);
  const double round = static_cast<double>(kRound);
  AddComparison({"Write+Read vs send+recv", "Stream/WriteRead", "Stream/Raw", Measure::kBytesPerSecond, round, 0.97});
  AddComparison({"WriteAll vs send", "Stream/WriteAll", "Stream/Raw", Measure::kBytesPerSecond, round, 0.97});

  const benchmark::IterationCount datagramRounds = 2000;
  benchmark::RegisterBenchmark("Datagram/WriteTo", Datagram, DatagramKind::kWriteTo)->Iterations(datagramRounds);
  benchmark::RegisterBenchmark("Datagram/ReadFrom", Datagram, DatagramKind::kReadFrom)->Iterations(datagramRounds);
  benchmark::RegisterBenchmark("Datagram/Raw", Datagram, DatagramKind::kRaw)->Iterations(datagramRounds);
  const double datagrams = static_cast<double>(kDatagramsPerRound * kDatagram);
  AddComparison({"WriteTo vs sendto", "Datagram/WriteTo", "Datagram/Raw", Measure::kBytesPerSecond, datagrams, 0.97});
  AddComparison(
      {"ReadFrom vs recvfrom", "Datagram/ReadFrom", "Datagram/Raw", Measure::kBytesPerSecond, datagrams, 0.97});

  const struct {
    const char* name;
    RelayKind kind;
  } relays[] = {
      {"Relay/RelaySocket", RelayKind::kRelaySocket}, {"Relay/Splice", RelayKind::kSplice},
      {"Relay/Copy64KiB", RelayKind::kCopy64KiB},     {"Relay/WriteStream", RelayKind::kWriteStream},
      {"Relay/Copy1400", RelayKind::kCopy1400},
  };
  for (const auto& relay : relays) {
    RegisterTimedRounds(relay.name, 1, Relay, relay.kind);
  }
  const double total = static_cast<double>(kRelayTotal);
  AddComparison(
      {"RelaySocket vs raw splice", "Relay/RelaySocket", "Relay/Splice", Measure::kBytesPerSecond, total, 0.95});
  AddComparison(
      {"RelaySocket vs raw 64 KiB copy", "Relay/RelaySocket", "Relay/Copy64KiB", Measure::kBytesPerSecond, total, 1.3});
  AddComparison({"RelaySocket vs Write(IInputStream*)", "Relay/RelaySocket", "Relay/WriteStream",
                 Measure::kBytesPerSecond, total, 5});
  AddComparison({"Write(IInputStream*) vs raw 1400 B copy", "Relay/WriteStream", "Relay/Copy1400",
                 Measure::kBytesPerSecond, total, 0.97});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
