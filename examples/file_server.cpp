// file_server: serves the files of one folder over HTTP/1.1, with keep-alive and an idle timeout.
//
// Shows: SocketReader's ReadUntil for each request's header block, a read and a write timeout as
// the idle limit of a kept-alive connection, a header and body in one gathered WriteAll, SendFile
// in pieces that wait for room with WaitWritable.
//
//   file_server FOLDER [CONNECTIONS [IDLE_SECONDS]]   CONNECTIONS one after another (default:
//                                                     until stopped); idle limit 5 s
// It prints "listening on 127.0.0.1:PORT"; `curl http://127.0.0.1:PORT/a http://127.0.0.1:PORT/a`
// fetches twice over one connection. It serves one client at a time, so the idle limit bounds
// how long one client holds the rest: one that sends nothing, and one that takes nothing.
// Exit status 0 when every response went out whole, else 1.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <jnSocket/Socket>
#include <jnSocket/SocketReader>

namespace {

orvo::ConstBuffer Buffer(const std::string& text) { return {text.data(), static_cast<orvo::ssize_t>(text.size())}; }

// Sends `size` bytes of `file` in pieces, each once the client has made room; false when the
// file shrank or the client took nothing for the idle limit. SendFile alone, under the write
// timeout, could hold every other client several idle limits: the kernel's sendfile counts the
// few bytes that still trickle into a full window as progress and waits the timeout out again.
bool SendWholeFile(orvo::Socket& connection, int file, orvo::ssize_t size, int idleSeconds) {
  constexpr orvo::ssize_t kPiece = 64 * 1024;  // within the room of a writable socket: a third of its buffer
  for (orvo::ssize_t sent = 0; sent < size; sent += kPiece) {
    if (!connection.WaitWritable(idleSeconds * 1000)) {
      std::fprintf(stderr, "file_server: a client took nothing for %d s: dropped\n", idleSeconds);
      return false;
    }
    const orvo::ssize_t piece = std::min(kPiece, size - sent);
    if (connection.SendFile(file, sent, piece) != piece) return false;  // the file shrank
  }
  return true;
}

// Answers requests until the client closes or sends nothing within the read timeout; false when
// a response could not go out whole.
bool Serve(orvo::Socket& connection, const std::string& folder, int idleSeconds) {
  orvo::SocketReader reader(connection);
  orvo::SubString block;
  for (;;) {
    try {
      if (!reader.ReadUntil("\r\n\r\n", block)) return true;  // the client has closed
    } catch (const orvo::SocketException&) {
      if (orvo::LastSocketError() == EAGAIN) return true;  // idle too long: close it, as servers do
      throw;
    }
    const std::string request(block.m_p1, static_cast<size_t>(block.size()));
    if (request.find("\r\n\r\n") == std::string::npos) return true;  // cut short by the client's end
    const bool get = request.compare(0, 5, "GET /") == 0;            // "GET /name HTTP/1.1"
    const std::string name = get ? request.substr(5, request.find(' ', 5) - 5) : "";
    const bool safe = !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
    // The file closes itself on every way out of this iteration, exceptions included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        safe ? std::fopen((folder + "/" + name).c_str(), "rbe") : nullptr, &std::fclose);
    struct stat info;
    if (!file || ::fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
      const std::string body = "no such file\n";
      const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      connection.WriteAll({Buffer(head), Buffer(body)});  // one send when the socket has room
      continue;
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.st_size) + "\r\n\r\n";
    connection.WriteAll({Buffer(head)});
    if (!SendWholeFile(connection, fileno(file.get()), info.st_size, idleSeconds)) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: file_server FOLDER [CONNECTIONS [IDLE_SECONDS]]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line out at once, even into a pipe
  const long connections = argc > 2 ? std::strtol(argv[2], nullptr, 10) : -1;
  const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 5;
  int failures = 0;
  try {
    orvo::Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    listener.Bind(orvo::IPAddress(127, 0, 0, 1), 0);
    listener.Listen(SOMAXCONN);  // a full backlog drops handshakes: leave room for a burst
    std::printf("listening on 127.0.0.1:%d\n", listener.GetLocalPort());
    for (long served = 0; connections < 0 || served < connections; ++served) {
      orvo::IPAddress peer;
      orvo::SOCKET_PORT peerPort = 0;
      orvo::Socket connection = listener.Accept(peer, peerPort);
      connection.SetReadTimeout(idleSeconds * 1000);   // then a Read fails: EAGAIN
      connection.SetWriteTimeout(idleSeconds * 1000);  // then WriteAll and SendFile fail: EAGAIN
      try {
        if (!Serve(connection, argv[1], idleSeconds)) ++failures;
      } catch (const orvo::SocketException&) {
        std::fprintf(stderr, "file_server: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
        ++failures;
      }
    }
  } catch (const orvo::SocketException&) {
    std::fprintf(stderr, "file_server: %s\n", orvo::SocketErrorText(orvo::LastSocketError()).c_str());
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
