// proxy: a TCP proxy that relays each connection both ways to a target, passing the half-close on.
//
// Shows: Accept by value, ResolveIPAddress for the target, RelaySocket in one thread per
// direction, and ShutDown(SHUT_WR) so that the end of one direction reaches the other side
// while the other direction goes on.
//
//   proxy TARGET_HOST TARGET_PORT [CONNECTIONS]   relay CONNECTIONS connections (default: until
//                                                 stopped), one after another, then exit
//
// It prints "listening on 127.0.0.1:PORT" once it listens, and the bytes moved each way for
// every connection. Try it with `curl http://127.0.0.1:PORT/` in front of a web server on
// TARGET_HOST:TARGET_PORT. Exit status 0 when every relay ended cleanly, 1 otherwise.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <jnSocket/Socket>

namespace {

// Moves `from` into `to` until `from` ends, then tells `to`'s peer; returns the bytes or -1.
long long RelayOneWay(orvo::Socket& from, orvo::Socket& to) {
  long long moved = -1;
  try {
    moved = orvo::RelaySocket(from, to);
  } catch (const orvo::SocketException&) {  // what moved before the failure has reached `to`
    std::fprintf(stderr, "proxy: relay: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
  }
  to.ShutDown(SHUT_WR);  // the end of this direction, passed on
  return moved;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line out at once, even into a pipe
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: proxy TARGET_HOST TARGET_PORT [CONNECTIONS]\n");
    return 2;
  }
  const int targetPort = std::atoi(argv[2]);
  const long connections = argc == 4 ? std::strtol(argv[3], nullptr, 10) : -1;
  int failures = 0;
  try {
    const orvo::IPAddress target = orvo::ResolveIPAddress(argv[1]);
    orvo::Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    listener.Bind(orvo::IPAddress(127, 0, 0, 1), 0);
    listener.Listen(SOMAXCONN);  // a full backlog drops handshakes: leave room for a burst
    std::printf("listening on 127.0.0.1:%d\n", listener.GetLocalPort());
    for (long served = 0; connections < 0 || served < connections; ++served) {
      orvo::IPAddress peer;
      orvo::SOCKET_PORT peerPort = 0;
      orvo::Socket client = listener.Accept(peer, peerPort);
      orvo::Socket server(-1);
      server.Create(AF_INET, SOCK_STREAM, 0);
      server.Connect(target, targetPort, 2000);
      long long up = 0;
      std::thread upstream([&] { up = RelayOneWay(client, server); });
      long long down = RelayOneWay(server, client);
      upstream.join();
      std::printf("%s:%d: %lld bytes up, %lld bytes down\n", peer.ToString().c_str(), peerPort, up, down);
      if (up < 0 || down < 0) ++failures;
    }
  } catch (const orvo::SocketException&) {  // the lookup, the listener, an accept or a connect
    std::fprintf(stderr, "proxy: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
