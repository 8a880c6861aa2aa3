// echo_server: a TCP server that sends every byte back, one thread per connection.
//
// Shows: Bind to port 0 and GetLocalPort, Accept by value with the peer's address, a Socket
// moved into a thread of its own, Read until the peer closes, and WriteAll of what came.
//
//   echo_server [CONNECTIONS]   serve CONNECTIONS connections (default: until stopped), then exit
//
// It prints "listening on 127.0.0.1:PORT" once it listens, and a line for each connection that
// ends. Try it with `socat - TCP:127.0.0.1:PORT` or examples/echo_client. Exit status 0 when
// every connection ended cleanly, 1 when one failed.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <jnSocket/Socket>

namespace {

std::atomic<int> g_failures{0};
std::mutex g_mutex;
std::condition_variable g_ended;
int g_active = 0;  // connections still being served, under g_mutex

// Sends back everything the peer sends until it closes; the Socket closes when this returns.
void Echo(orvo::Socket connection, const std::string& peer) {
  orvo::octet_t buffer[65536];
  long long total = 0;
  try {
    for (orvo::ssize_t n; (n = connection.Read(buffer, sizeof buffer)) > 0; total += n) {
      connection.WriteAll(buffer, n);
    }
    std::printf("%s: echoed %lld bytes\n", peer.c_str(), total);
  } catch (const orvo::SocketException&) {  // an IException, not a std::exception
    std::printf("%s: failed after %lld bytes: %s\n", peer.c_str(), total,
                orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    ++g_failures;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_active;
  g_ended.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line out at once, even into a pipe
  const long connections = argc > 1 ? std::strtol(argv[1], nullptr, 10) : -1;
  try {
    orvo::Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    listener.Bind(orvo::IPAddress(127, 0, 0, 1), 0);  // port 0: the system picks a free one
    listener.Listen(SOMAXCONN);                       // a full backlog drops handshakes: leave room for a burst
    std::printf("listening on 127.0.0.1:%d\n", listener.GetLocalPort());
    for (long served = 0; connections < 0 || served < connections; ++served) {
      orvo::IPAddress peer;
      orvo::SOCKET_PORT peerPort = 0;
      orvo::Socket connection = listener.Accept(peer, peerPort);  // throws when the accept fails
      std::string name = peer.ToString().c_str() + (":" + std::to_string(peerPort));
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_active;
      std::thread(Echo, std::move(connection), std::move(name)).detach();
    }
  } catch (const orvo::SocketException&) {
    std::fprintf(stderr, "echo_server: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    return 1;
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  g_ended.wait(lock, [] { return g_active == 0; });
  return g_failures == 0 ? 0 : 1;
}
