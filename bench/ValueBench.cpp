// The value forms beside the C library doing the same work: an address's text against
// inet_ntop, an IPv6 endpoint's text against inet_ntop and inet_pton with the port, dotted text
// and localhost through ResolveIPAddress against getaddrinfo, and Accept by value against a raw
// accept that asks for the peer.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <jnSocket/Socket>
#include <jnSocket/SocketAddress>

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

// 256 IPv6 endpoints: zero runs of every length and place, mapped addresses, ports of one to
// five digits, and every fourth with a scope id.
const std::vector<SocketAddress>& Endpoints6() {
  static const std::vector<SocketAddress> endpoints = [] {
    std::vector<SocketAddress> result;
    for (unsigned i = 0; i < 256; ++i) {
      uint8 bytes[16];
      for (unsigned k = 0; k < 16; ++k) bytes[k] = static_cast<uint8>(i * 31 + k * 17);
      for (unsigned group = 0; group < 8; ++group) {
        if ((i >> (group % 4)) & 1u) bytes[2 * group] = bytes[2 * group + 1] = 0;
      }
      if (i % 7 == 0) {
        std::memset(bytes, 0, 10);
        bytes[10] = bytes[11] = 0xff;
      }
      const SOCKET_PORT ports[] = {7, 80, 443, 8080, 65535};
      result.push_back(SocketAddress::IPv6(bytes, ports[i % 5], i % 4 == 0 ? i : 0));
    }
    return result;
  }();
  return endpoints;
}

// Their texts, as ToString writes them.
const std::vector<std::string>& Texts6() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> result;
    for (const SocketAddress& endpoint : Endpoints6()) {
      const xstring text = endpoint.ToString();
      result.emplace_back(text.data(), static_cast<size_t>(text.size()));
    }
    return result;
  }();
  return texts;
}

void EndpointToString(benchmark::State& state) {
  for (auto _ : state) {
    for (const SocketAddress& endpoint : Endpoints6()) benchmark::DoNotOptimize(endpoint.ToString());
  }
}

// The same text by hand: inet_ntop between the brackets, the scope and the port through
// to_chars, then the same xstring.
void RawEndpointToString(benchmark::State& state) {
  for (auto _ : state) {
    for (const SocketAddress& endpoint : Endpoints6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(endpoint.Data());
      char text[72];
      char* p = text;
      *p++ = '[';
      ::inet_ntop(AF_INET6, &in6->sin6_addr, p, INET6_ADDRSTRLEN);
      p += std::strlen(p);
      if (in6->sin6_scope_id != 0) {
        *p++ = '%';
        p = std::to_chars(p, p + 10, in6->sin6_scope_id).ptr;
      }
      *p++ = ']';
      *p++ = ':';
      p = std::to_chars(p, p + 5, ntohs(in6->sin6_port)).ptr;
      benchmark::DoNotOptimize(xstring(text, p - text));
    }
  }
}

void EndpointParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : Texts6()) {
      SocketAddress endpoint;
      benchmark::DoNotOptimize(SocketAddress::Parse(text.c_str(), endpoint));
      benchmark::DoNotOptimize(endpoint);
    }
  }
}

// The same reading by hand: the address between the brackets copied out for inet_pton, the
// scope and the port through from_chars.
void RawEndpointParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : Texts6()) {
      const char* begin = text.c_str();
      const char* end = begin + text.size();
      const char* close = static_cast<const char*>(std::memchr(begin, ']', text.size()));
      const char* percent = static_cast<const char*>(std::memchr(begin, '%', close - begin));
      const char* addressEnd = percent != nullptr ? percent : close;
      char address[INET6_ADDRSTRLEN];
      std::memcpy(address, begin + 1, addressEnd - begin - 1);
      address[addressEnd - begin - 1] = '\0';
      sockaddr_in6 in6;
      std::memset(&in6, 0, sizeof in6);
      in6.sin6_family = AF_INET6;
      benchmark::DoNotOptimize(::inet_pton(AF_INET6, address, &in6.sin6_addr));
      if (percent != nullptr) std::from_chars(percent + 1, close, in6.sin6_scope_id);
      unsigned port = 0;
      std::from_chars(close + 2, end, port);
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      benchmark::DoNotOptimize(in6);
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
  table("Value/SocketAddress::ToString(v6)", EndpointToString);
  table("Value/inet_ntop+port+xstring", RawEndpointToString);
  table("Value/SocketAddress::Parse(v6)", EndpointParse);
  table("Value/inet_pton+port", RawEndpointParse);
  benchmark::RegisterBenchmark("Value/ResolveDotted", Resolve, "10.1.2.3")->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/inet_pton", RawInetPton)->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/ResolveLocalhost", Resolve, "localhost")->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/getaddrinfo", RawLookUp, "localhost")->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/AcceptByValue", AcceptOne<true>)->MinTime(0.2);
  benchmark::RegisterBenchmark("Value/accept", AcceptOne<false>)->MinTime(0.2);
  const double n = static_cast<double>(Addresses().size());
  AddComparison(
      {"ToString vs inet_ntop+xstring", "Value/ToString", "Value/inet_ntop+xstring", Measure::kNanosPerItem, n, 1.0});
  const double n6 = static_cast<double>(Endpoints6().size());
  AddComparison({"SocketAddress::ToString(v6) vs inet_ntop+port", "Value/SocketAddress::ToString(v6)",
                 "Value/inet_ntop+port+xstring", Measure::kNanosPerItem, n6, 1.2});
  AddComparison({"SocketAddress::Parse(v6) vs inet_pton+port", "Value/SocketAddress::Parse(v6)", "Value/inet_pton+port",
                 Measure::kNanosPerItem, n6, 1.2});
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
