// Runs each library call and the raw calls it stands for the same number of times on the
// same kind of socket, with a callgrind counter dump after each loop, so that
// `valgrind --tool=callgrind` gives exact instructions per call. Prints one line per
// pair: library name, raw name, calls. Outside valgrind the client requests do nothing.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jnSocket/Socket>

#include "BenchSupport.h"

using namespace orvo;
using namespace orvo::bench;

namespace {

// Few enough 64-byte segments that every one fits the socket buffers: no call blocks.
constexpr int kCalls = 256;
constexpr int kSize = 64;
// Each relay needs two fresh connections; fewer of them keep the descriptors in bounds.
constexpr int kRelays = 32;
constexpr int kPipeSize = 1 << 20;

void Report(const char* library, const char* raw, int calls) { std::printf("%s %s %d\n", library, raw, calls); }

// A UDP socket bound to 127.0.0.1, and its address.
Fd BoundDatagramSocket(sockaddr_in& address) {
  Fd fd = RawSocketLikeLibrary(SOCK_DGRAM);
  address = LoopbackAddress(0);
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  return fd;
}

// A relay's two connections: kSize bytes and the end of the stream wait on `input`.
struct RelayConnections {
  RelayConnections() {
    octet_t data[kSize] = {1};
    SendAll(inbound.client.Get(), data, kSize);
    ::shutdown(inbound.client.Get(), SHUT_WR);
  }
  RawPair inbound, outbound;
};

// RelaySocket's work in raw calls.
void RawSpliceRelay(int in, int out) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  ::fcntl(pipeEnds[1], F_SETPIPE_SZ, kPipeSize);
  for (;;) {
    ::ssize_t n = ::splice(in, nullptr, pipeEnds[1], nullptr, kPipeSize, SPLICE_F_MOVE);
    if (n <= 0) break;
    while (n > 0) {
      ::ssize_t m = ::splice(pipeEnds[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) break;
      n -= m;
    }
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

}  // namespace

int main() {
  octet_t data[kSize] = {1};
  {
    RawPair libraryPair;
    Socket sender(libraryPair.client.Release());
    Socket receiver(libraryPair.server.Release());
    RawPair rawPair;
    int rawSender = rawPair.client.Get(), rawReceiver = rawPair.server.Get();
    // Once each first, so that lazy binding of the symbols is not counted.
    sender.Write(data, kSize);
    sender.WriteAll(data, kSize);
    receiver.Read(data, kSize);
    receiver.Read(data, kSize);
    ::send(rawSender, data, kSize, MSG_NOSIGNAL);
    ::recv(rawReceiver, data, kSize, 0);

    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kCalls; ++i) sender.Write(data, kSize);
    CALLGRIND_DUMP_STATS_AT("Socket::Write");
    for (int i = 0; i < kCalls; ++i) ::send(rawSender, data, kSize, MSG_NOSIGNAL);
    CALLGRIND_DUMP_STATS_AT("send");
    for (int i = 0; i < kCalls; ++i) sender.WriteAll(data, kSize);
    CALLGRIND_DUMP_STATS_AT("Socket::WriteAll");
    for (int i = 0; i < kCalls; ++i) receiver.Read(data, kSize);
    CALLGRIND_DUMP_STATS_AT("Socket::Read");
    for (int i = 0; i < kCalls; ++i) ::recv(rawReceiver, data, kSize, 0);
    CALLGRIND_DUMP_STATS_AT("recv");
    Report("Socket::Write", "send", kCalls);
    Report("Socket::WriteAll", "send", kCalls);
    Report("Socket::Read", "recv", kCalls);
  }
  {
    sockaddr_in libraryAddress, rawAddress;
    Socket receiver(BoundDatagramSocket(libraryAddress).Release());
    Fd rawReceiver = BoundDatagramSocket(rawAddress);
    int port = ntohs(libraryAddress.sin_port);
    Socket sender(-1);
    sender.Create(AF_INET, SOCK_DGRAM, 0);
    Fd rawSender = RawSocketLikeLibrary(SOCK_DGRAM);
    IPAddress from(0u);
    SOCKET_PORT fromPort = 0;
    sockaddr_in rawFrom{};
    socklen_t rawFromLength = sizeof rawFrom;
    sender.WriteTo(data, kSize, Loopback(), port);
    receiver.ReadFrom(data, kSize, from, fromPort);
    ::sendto(rawSender.Get(), data, kSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rawAddress),
             sizeof rawAddress);
    ::recvfrom(rawReceiver.Get(), data, kSize, 0, reinterpret_cast<sockaddr*>(&rawFrom), &rawFromLength);

    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kCalls; ++i) sender.WriteTo(data, kSize, Loopback(), port);
    CALLGRIND_DUMP_STATS_AT("Socket::WriteTo");
    for (int i = 0; i < kCalls; ++i) {
      ::sendto(rawSender.Get(), data, kSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rawAddress),
               sizeof rawAddress);
    }
    CALLGRIND_DUMP_STATS_AT("sendto");
    for (int i = 0; i < kCalls; ++i) receiver.ReadFrom(data, kSize, from, fromPort);
    CALLGRIND_DUMP_STATS_AT("Socket::ReadFrom");
    for (int i = 0; i < kCalls; ++i) {
      rawFromLength = sizeof rawFrom;
      ::recvfrom(rawReceiver.Get(), data, kSize, 0, reinterpret_cast<sockaddr*>(&rawFrom), &rawFromLength);
    }
    CALLGRIND_DUMP_STATS_AT("recvfrom");
    Report("Socket::WriteTo", "sendto", kCalls);
    Report("Socket::ReadFrom", "recvfrom", kCalls);
  }
  {
    // Each relay moves kSize bytes and meets the end of the stream: pipe2, fcntl, three
    // splices and two closes on both sides.
    std::vector<RelayConnections> library(kRelays + 1), raw(kRelays + 1);
    std::vector<Socket> libraryEnds;
    libraryEnds.reserve(2 * (kRelays + 1));
    for (RelayConnections& c : library) {
      libraryEnds.emplace_back(c.inbound.server.Release());
      libraryEnds.emplace_back(c.outbound.client.Release());
    }
    RelaySocket(libraryEnds[0], libraryEnds[1]);
    RawSpliceRelay(raw[0].inbound.server.Get(), raw[0].outbound.client.Get());

    CALLGRIND_ZERO_STATS;
    for (int i = 1; i <= kRelays; ++i) RelaySocket(libraryEnds[2 * i], libraryEnds[2 * i + 1]);
    CALLGRIND_DUMP_STATS_AT("RelaySocket");
    for (int i = 1; i <= kRelays; ++i) RawSpliceRelay(raw[i].inbound.server.Get(), raw[i].outbound.client.Get());
    CALLGRIND_DUMP_STATS_AT("splice relay");
    Report("RelaySocket", "splice relay", kRelays);
  }
  return 0;
}
