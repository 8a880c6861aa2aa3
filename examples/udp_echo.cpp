// udp_echo: a UDP server that sends each datagram back to whoever sent it.
//
// Shows: a datagram Socket bound to port 0, ReadFrom with the sender's address and port, and
// WriteTo that answers exactly there.
//
//   udp_echo [DATAGRAMS]   answer DATAGRAMS datagrams (default: until stopped), then exit
//
// It prints "listening on 127.0.0.1:PORT" once bound, and a line for each datagram. Try it
// with `socat - UDP:127.0.0.1:PORT`. Exit status 0 when every datagram was answered whole and
// came from an IPv4 sender, 1 otherwise.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include <jnSocket/Socket>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line out at once, even into a pipe
  const long datagrams = argc > 1 ? std::strtol(argv[1], nullptr, 10) : -1;
  int failures = 0;
  try {
    orvo::Socket socket(-1);
    socket.Create(AF_INET, SOCK_DGRAM, 0);
    socket.Bind(orvo::IPAddress(127, 0, 0, 1), 0);
    std::printf("listening on 127.0.0.1:%d\n", socket.GetLocalPort());
    orvo::octet_t buffer[65536];  // larger than any datagram, so none is cut short
    for (long answered = 0; datagrams < 0 || answered < datagrams; ++answered) {
      orvo::IPAddress from;  // 0.0.0.0 until ReadFrom names the sender
      orvo::SOCKET_PORT fromPort = 0;
      orvo::ssize_t n = socket.ReadFrom(buffer, sizeof buffer, from, fromPort);
      if (fromPort == 0) {  // a UDP sender always has a port: this one was not named
        std::printf("%zd bytes from an unknown sender, not answered\n", n);
        ++failures;
        continue;
      }
      socket.WriteTo(buffer, n, from, fromPort);  // one datagram, all n bytes, or a SocketException
      std::printf("%zd bytes from %s:%d, sent back\n", n, from.ToString().c_str(), fromPort);
    }
  } catch (const orvo::SocketException&) {
    std::fprintf(stderr, "udp_echo: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
