// Runs each library call and the raw call it wraps the same number of times on the same
// kind of socket, with a callgrind counter dump after each loop, so that
// `valgrind --tool=callgrind` gives exact instructions per call. Outside valgrind the
// client requests do nothing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <valgrind/callgrind.h>

#include <cstdio>

#include <jnSocket/Socket>

#include "BenchSupport.h"

using namespace orvo;
using namespace orvo::bench;

namespace {

// Few enough 64-byte segments that every one fits the socket buffers: no call blocks.
constexpr int kCalls = 256;
constexpr int kSize = 64;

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
    receiver.Read(data, kSize);
    ::send(rawSender, data, kSize, MSG_NOSIGNAL);
    ::recv(rawReceiver, data, kSize, 0);

    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kCalls; ++i) sender.Write(data, kSize);
    CALLGRIND_DUMP_STATS_AT("Socket::Write");
    for (int i = 0; i < kCalls; ++i) ::send(rawSender, data, kSize, MSG_NOSIGNAL);
    CALLGRIND_DUMP_STATS_AT("send");
    for (int i = 0; i < kCalls; ++i) receiver.Read(data, kSize);
    CALLGRIND_DUMP_STATS_AT("Socket::Read");
    for (int i = 0; i < kCalls; ++i) ::recv(rawReceiver, data, kSize, 0);
    CALLGRIND_DUMP_STATS_AT("recv");
  }
  {
    Fd receiver = RawSocketLikeLibrary(SOCK_DGRAM);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback().m_addr;
    ::bind(receiver.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    ::getsockname(receiver.Get(), reinterpret_cast<sockaddr*>(&sa), &length);
    int port = ntohs(sa.sin_port);
    Socket sender(-1);
    sender.Create(AF_INET, SOCK_DGRAM, 0);
    Fd rawSender = RawSocketLikeLibrary(SOCK_DGRAM);
    sender.WriteTo(data, kSize, Loopback(), port);
    ::sendto(rawSender.Get(), data, kSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);

    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kCalls; ++i) sender.WriteTo(data, kSize, Loopback(), port);
    CALLGRIND_DUMP_STATS_AT("Socket::WriteTo");
    for (int i = 0; i < kCalls; ++i) {
      ::sendto(rawSender.Get(), data, kSize, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    CALLGRIND_DUMP_STATS_AT("sendto");
  }
  std::printf("%d calls of each\n", kCalls);
  return 0;
}
