// echo_client: connects to an echo server by host name, sends bytes and checks that the same
// bytes come back.
//
// Shows: ResolveIPAddress (a host name or dotted text), Connect with a timeout, a read timeout,
// WriteAll from one thread while another Reads, and ShutDown(SHUT_WR) to mark the end.
//
//   echo_client HOST PORT [BYTES]   send BYTES bytes (default 100000) to HOST:PORT
//
// Try it against examples/echo_server, or `socat TCP-LISTEN:7000,reuseaddr EXEC:cat` and port
// 7000. Exit status 0 when every byte came back intact, 1 when not, 2 for bad arguments.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <jnSocket/Socket>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line out at once, even into a pipe
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: echo_client HOST PORT [BYTES]\n");
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const long size = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 100000;
  if (port < 1 || port > 65535 || size < 0) {
    std::fprintf(stderr, "echo_client: bad PORT or BYTES\n");
    return 2;
  }
  std::vector<orvo::octet_t> sent(static_cast<size_t>(size));
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<orvo::octet_t>(i * 7 + i / 251);
  std::vector<orvo::octet_t> received;
  try {
    const orvo::IPAddress address = orvo::ResolveIPAddress(argv[1]);  // a name, or dotted text as it is
    orvo::Socket socket(-1);
    socket.Create(AF_INET, SOCK_STREAM, 0);
    socket.Connect(address, port, 2000);  // gives up after 2 s with ETIMEDOUT
    socket.SetReadTimeout(5000);          // a server that stops answering fails the Read with EAGAIN
    std::printf("connected to %s:%d\n", address.ToString().c_str(), port);
    // The echo comes back while we send: reading only afterwards could fill both directions.
    std::thread sender([&] {
      try {
        socket.WriteAll(sent.data(), size);
      } catch (const orvo::SocketException&) {
        std::fprintf(stderr, "echo_client: send: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
      }
      socket.ShutDown(SHUT_WR);  // the server sees the end, echoes the rest and closes
    });
    orvo::octet_t buffer[65536];
    try {
      for (orvo::ssize_t n; (n = socket.Read(buffer, sizeof buffer)) > 0;) {
        received.insert(received.end(), buffer, buffer + n);
      }
    } catch (const orvo::SocketException&) {
      std::fprintf(stderr, "echo_client: receive: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    }
    sender.join();
  } catch (const orvo::SocketException&) {  // the lookup or the connect
    std::fprintf(stderr, "echo_client: %s:%s: %s\n", argv[1], argv[2],
                 orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    return 1;
  }
  if (received != sent) {
    std::fprintf(stderr, "echo_client: sent %ld bytes, %zu came back, not the same\n", size, received.size());
    return 1;
  }
  std::printf("%ld bytes came back intact\n", size);
  return 0;
}
