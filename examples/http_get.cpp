// http_get: fetches one URL path over HTTP/1.1 and reports the status line and the body's size.
//
// Shows: ResolveIPAddress for a host name, Connect with a timeout, a read timeout, one WriteAll
// for the request, and the response through SocketReader: the status line and headers with
// ReadLine, the body with Read until its Content-Length (or the end of the stream) is reached.
//
//   http_get HOST PORT [PATH]   GET PATH (default /) from HOST:PORT
//
// Try it with `python3 -m http.server 8000 --bind 127.0.0.1` and `http_get localhost 8000 /`.
// Exit status 0 for a 200 response whose body arrived whole, 1 otherwise, 2 for bad arguments.
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jnSocket/Socket>
#include <jnSocket/SocketReader>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line out at once, even into a pipe
  if (argc < 3 || argc > 4 || std::atoi(argv[2]) < 1 || std::atoi(argv[2]) > 65535) {
    std::fprintf(stderr, "usage: http_get HOST PORT [PATH]\n");
    return 2;
  }
  const std::string request = std::string("GET ") + (argc == 4 ? argv[3] : "/") + " HTTP/1.1\r\nHost: " + argv[1] +
                              "\r\nConnection: close\r\n\r\n";
  try {
    orvo::Socket socket(-1);
    socket.Create(AF_INET, SOCK_STREAM, 0);
    socket.Connect(orvo::ResolveIPAddress(argv[1]), std::atoi(argv[2]), 2000);  // ETIMEDOUT after 2 s
    socket.SetReadTimeout(5000);  // a server that goes quiet fails the read with EAGAIN
    socket.WriteAll(reinterpret_cast<const orvo::octet_t*>(request.data()), static_cast<orvo::ssize_t>(request.size()));

    orvo::SocketReader reader(socket);
    orvo::SubString line;
    if (!reader.ReadLine(line)) {
      std::fprintf(stderr, "http_get: the server closed without an answer\n");
      return 1;
    }
    const std::string status(line.m_p1, static_cast<size_t>(line.size()));
    std::printf("%s\n", status.c_str());
    long long length = -1;                              // no Content-Length: the body runs to the end of the stream
    while (reader.ReadLine(line) && line.size() > 0) {  // the headers, up to the empty line
      const std::string header(line.m_p1, static_cast<size_t>(line.size()));
      if (strncasecmp(header.c_str(), "Content-Length:", 15) == 0) length = std::atoll(header.c_str() + 15);
    }
    orvo::octet_t buffer[65536];
    long long body = 0;
    while (length < 0 || body < length) {  // never past the body: what follows is not ours to take
      const long long want = length < 0 ? sizeof buffer : std::min<long long>(sizeof buffer, length - body);
      const orvo::ssize_t n = reader.Read(buffer, want);
      if (n == 0) break;
      body += n;
    }
    std::printf("body: %lld bytes\n", body);
    if (length >= 0 && body != length) {
      std::fprintf(stderr, "http_get: Content-Length was %lld, the stream ended after %lld\n", length, body);
      return 1;
    }
    return status.compare(0, 7, "HTTP/1.") == 0 && status.compare(8, 5, " 200 ") == 0 ? 0 : 1;
  } catch (const orvo::SocketException&) {  // the lookup, the connect, a send or a receive
    std::fprintf(stderr, "http_get: %s: %s\n", argv[1], orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    return 1;
  }
}
