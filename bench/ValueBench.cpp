// The value forms beside the C library doing the same work: an address's text against
// inet_ntop, dotted text and localhost through ResolveIPAddress against getaddrinfo, and
// Accept by value against a raw accept that asks for the peer.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <jnSocket/Socket>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

// 256 addresses whose octets take every length from one to three digits.
const std::vector<IPAddress>& Addresses() {
  static const std::vector<IPAddress> addresses = [] {
    std::vector<IPAddress> result;
    for (unsigned i = 0; i < 256; ++i) {
      result.emplace_back(static_cast<uint8>(i), static_cast<uint8>(i * 7), static_cast<uint8>(i * 13 + 5),
                          static_cast<uint8>(255 - i));
    }
    return result;
  }();
  return addresses;
}

void ToStringTable(benchmark::State& state) {
  for (auto _ : state) {
    for (const IPAddress& a : Addresses()) benchmark::DoNotOptimize(a.ToString());
  }
}

// inet_ntop into a buffer, then the same xstring that ToString returns.
void InetNtopTable(benchmark::State& state) {
  for (auto _ : state) {
    for (const IPAddress& a : Addresses()) {
      char text[INET_ADDRSTRLEN];
      in_addr in;
      in.s_addr = a.m_addr;
      ::inet_ntop(AF_INET, &in, text, sizeof text);
      benchmark::DoNotOptimize(xstring(text, static_cast<ssize_t>(std::strlen(text))));
    }
  }
}

// The lookup ResolveIPAddress makes, with its hints, and the first IPv4 address taken out.
void RawLookUp(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &answer) != 0) {
      state.SkipWithError("getaddrinfo failed");
      return;
    }
    sockaddr_in first;
    std::memcpy(&first, answer->ai_addr, sizeof first);
    benchmark::DoNotOptimize(first.sin_addr.s_addr);
    ::freeaddrinfo(answer);
  }
}

void Resolve(benchmark::State& state, const char* name) {
  const xstring text(name);
  for (auto _ : state) benchmark::DoNotOptimize(ResolveIPAddress(text));
}

void RawInetPton(benchmark::State& state) {
  for (auto _ : state) {
    in_addr in;
    benchmark::DoNotOptimize(::inet_pton(AF_INET, "10.1.2.3", &in));
    benchmark::DoNotOptimize(in.s_addr);
  }
}

// One connection made and accepted per iteration; only the accept differs between the two.
template <bool kLibrary>
void AcceptOne(benchmark::State& state) {
  Listener listener;
  Socket socket(listener.socket.Get());
  for (auto _ : state) {
    Fd client = RawSocketLikeLibrary(SOCK_STREAM);
    // Closed with a reset before the accepted end: no TIME_WAIT, so the ports do not run out.
    linger reset = {1, 0};
    ::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    const sockaddr_in to = LoopbackAddress(listener.port);
    if (::connect(client.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    if (kLibrary) {
      IPAddress peer;
      SOCKET_PORT peerPort = 0;
      Socket accepted = socket.Accept(peer, peerPort);
      benchmark::DoNotOptimize(peerPort);
      client.Reset();
    } else {
      sockaddr_in peer;
      socklen_t length = sizeof peer;
      Fd accepted(::accept(listener.socket.Get(), reinterpret_cast<sockaddr*>(&peer), &length));
      benchmark::DoNotOptimize(peer.sin_port);
      client.Reset();
    }
  }
  socket.Release();  // the listener's Fd closes it
}

void Register() {
  auto table = [](const char* name, void (*function)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, function)->MinTime(0.2)->Unit(benchmark::kMicrosecond);
  };
  table("Value/ToString", ToStringTable);
  table("Value/inet_ntop+xstring", InetNtopTable);
  benchmark::RegisterBenchmark("Value/ResolveDotted", Resolve, "10.1.2.3")->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/inet_pton", RawInetPton)->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/ResolveLocalhost", Resolve, "localhost")->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/getaddrinfo", RawLookUp, "localhost")->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/AcceptByValue", AcceptOne<true>)->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/accept", AcceptOne<false>)->MinTime(0.2);
  const double n = static_cast<double>(Addresses().size());
  AddComparison(
      {"ToString vs inet_ntop+xstring", "Value/ToString", "Value/inet_ntop+xstring", Measure::kNanosPerItem, n, 1.0});
  AddComparison({"ResolveIPAddress(dotted) vs inet_pton", "Value/ResolveDotted", "Value/inet_pton",
                 Measure::kNanosPerItem, 1, 0});
  AddComparison({"ResolveIPAddress(localhost) vs getaddrinfo", "Value/ResolveLocalhost", "Value/getaddrinfo",
                 Measure::kNanosPerItem, 1, 1.05});
  AddComparison({"Accept by value vs accept", "Value/AcceptByValue", "Value/accept", Measure::kNanosPerItem, 1, 1.05});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
