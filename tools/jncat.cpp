// jncat: copies standard input to a TCP connection and the connection to standard output, or sends
// standard input as UDP datagrams. A small netcat-style program on top of jnSocket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>
#include <jnUtils/StringExt>
#include <jnUtils/StringStream>

namespace {

const char kUsage[] =
    "usage: jncat HOST PORT         connect to HOST:PORT\n"
    "       jncat -l [ADDR] PORT    accept one connection on ADDR (default 0.0.0.0):PORT\n"
    "       jncat -u HOST PORT      send each chunk of standard input as one UDP datagram\n"
    "       jncat --help            show this text\n"
    "\n"
    "Over TCP, standard input goes to the peer and what the peer sends goes to standard output.\n"
    "When standard input ends, jncat shuts down its sending side and reads on until the peer closes.\n"
    "HOST and ADDR are IPv4 addresses in dotted form; PORT is 1 to 65535.\n"
    "Exit status: 0 when both directions ended cleanly, 1 when a connection or transfer failed,\n"
    "2 for bad arguments.\n";

const int kExitFailed = 1;
const int kExitUsage = 2;

// The largest payload of one IPv4 UDP datagram.
const ssize_t kMaxDatagram = 65507;

[[noreturn]] void ExitUsage(const char* format, const char* argument) {
  std::fputs("jncat: ", stderr);
  std::fprintf(stderr, format, argument);
  std::fputs(" (try 'jncat --help')\n", stderr);
  std::exit(kExitUsage);
}

// Reports a failure with the system's reason and ends the process at once, from any thread:
// the other direction may be blocked in a call that would never return.
[[noreturn]] void ExitFailed(const char* what, int savedErrno) {
  if (savedErrno != 0) {
    std::fprintf(stderr, "jncat: %s: %s\n", what, std::strerror(savedErrno));
  } else {
    std::fprintf(stderr, "jncat: %s\n", what);
  }
  std::fflush(stderr);
  std::_Exit(kExitFailed);
}

// The assertion policy of this program. ThrowSocketException reports the check "0" before every
// SocketException; that report stays quiet because the exception is caught below and reported with
// errno. Any other failed check means jncat misused the library: say so and stop.
void ReportCheckAndStopOnBug(const char* expression, const char* file, int line) {
  if (std::strcmp(expression, "0") == 0) return;
  std::fprintf(stderr, "jncat: internal check failed: %s (%s, line %d)\n", expression, file, line);
  std::fflush(stderr);
  std::_Exit(kExitFailed);
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that the program was started without, so that
// none of our sockets takes one of those numbers and is read or written as standard input, output
// or error. Without /dev/null there is nowhere to report from, so the program stops.
void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is `fd` since the ones below it are open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::_Exit(kExitFailed);
  }
}

struct InputError {
  int savedErrno;
};

// Standard input as an IInputStream; a read error throws InputError.
class DescriptorInputStream : public orvo::IInputStream {
 public:
  explicit DescriptorInputStream(int fd) : m_fd(fd) {}

  orvo::ssize_t ReadStream(void* buffer, orvo::ssize_t numBytes) override {
    for (;;) {
      ::ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(numBytes));
      if (n >= 0) return n;
      if (errno != EINTR) throw InputError{errno};
    }
  }

 private:
  int m_fd;
};

void WriteAllToStdout(const orvo::octet_t* data, orvo::ssize_t size) {
  while (size > 0) {
    ::ssize_t n = ::write(STDOUT_FILENO, data, static_cast<size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      ExitFailed("cannot write standard output", errno);
    }
    data += n;
    size -= n;
  }
}

orvo::uint32 ParseAddress(const char* text) {
  orvo::uint32 address = 0;
  if (!orvo::StringToIPAddress(orvo::xstring(text), address)) {
    ExitUsage("bad address '%s': expected an IPv4 address in dotted form such as 127.0.0.1", text);
  }
  return address;
}

int ParsePort(const char* text) {
  int port = 0;
  orvo::xstring reason;
  if (!orvo::StringToInt32(orvo::xstring(text), port, reason, 10) || port < 1 || port > 65535) {
    ExitUsage("bad port '%s': expected a number from 1 to 65535", text);
  }
  return port;
}

// ExitFailed for a step that involves `address`:`port`, such as "cannot connect to 127.0.0.1:80".
[[noreturn]] void ExitFailedAt(const char* what, orvo::IPAddress address, int port, int savedErrno) {
  orvo::StringStream text;
  text << what << ' ' << address << ':';
  text.put(port);
  ExitFailed(text.str().c_str(), savedErrno);
}

// Copies both ways until standard input has ended and the peer has closed.
int CopyBothWays(orvo::Socket& socket) {
  std::thread sender([&socket] {
    DescriptorInputStream input(STDIN_FILENO);
    try {
      socket.Write(&input);
    } catch (const orvo::SocketException&) {
      ExitFailed("sending to the peer failed", errno);
    } catch (const InputError& e) {
      ExitFailed("cannot read standard input", e.savedErrno);
    }
    // Lets the peer see the end of our data while its answer keeps coming.
    socket.ShutDown(SHUT_WR);
  });

  orvo::SocketToInputStreamAdapter input(&socket);
  orvo::octet_t buffer[65536];
  try {
    for (;;) {
      orvo::ssize_t n = input.ReadStream(buffer, sizeof buffer);
      if (n == 0) break;
      WriteAllToStdout(buffer, n);
    }
  } catch (const orvo::SocketException&) {
    ExitFailed("receiving from the peer failed", errno);
  }
  sender.join();
  return 0;
}

int RunClient(orvo::IPAddress address, int port) {
  orvo::Socket socket(-1);
  try {
    socket.Create(AF_INET, SOCK_STREAM, 0);
    socket.Connect(address, port);
  } catch (const orvo::SocketException&) {
    ExitFailedAt("cannot connect to", address, port, errno);
  }
  return CopyBothWays(socket);
}

int RunListener(orvo::IPAddress address, int port) {
  std::unique_ptr<orvo::Socket> connection;
  {
    orvo::Socket listener(-1);
    try {
      listener.Create(AF_INET, SOCK_STREAM, 0);
      listener.Bind(address, port);
      listener.Listen(1);
    } catch (const orvo::SocketException&) {
      ExitFailedAt("cannot listen on", address, port, errno);
    }
    connection.reset(listener.Accept());
    if (!connection) ExitFailed("accepting a connection failed", errno);
  }  // one connection only: stop listening before the copy starts
  return CopyBothWays(*connection);
}

int RunDatagrams(orvo::IPAddress address, int port) {
  orvo::Socket socket(-1);
  DescriptorInputStream input(STDIN_FILENO);
  orvo::octet_t buffer[kMaxDatagram];
  try {
    socket.Create(AF_INET, SOCK_DGRAM, 0);
    for (;;) {
      orvo::ssize_t n = input.ReadStream(buffer, kMaxDatagram);
      if (n == 0) return 0;
      socket.WriteTo(buffer, n, address, port);
    }
  } catch (const orvo::SocketException&) {
    ExitFailedAt("cannot send to", address, port, errno);
  } catch (const InputError& e) {
    ExitFailed("cannot read standard input", e.savedErrno);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  orvo::SetOrvoAssertionHandler(&ReportCheckAndStopOnBug);
  // A closed standard output must give an error from write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  bool listen = false;
  bool datagrams = false;
  const char* positional[3];
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(arg, "-l") == 0) {
      listen = true;
    } else if (std::strcmp(arg, "-u") == 0) {
      datagrams = true;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      ExitUsage("unknown option '%s'", arg);
    } else if (count == 3) {
      ExitUsage("too many arguments, starting at '%s'", arg);
    } else {
      positional[count++] = arg;
    }
  }
  if (listen && datagrams) ExitUsage("%s", "-l and -u cannot be combined");

  if (listen) {
    if (count != 1 && count != 2) ExitUsage("%s", "-l needs [ADDR] PORT");
    orvo::uint32 address = count == 2 ? ParseAddress(positional[0]) : 0;  // 0.0.0.0: every local address
    int port = ParsePort(positional[count - 1]);
    return RunListener(orvo::IPAddress(address), port);
  }
  if (count != 2) ExitUsage("%s", "expected HOST PORT");
  orvo::uint32 address = ParseAddress(positional[0]);
  int port = ParsePort(positional[1]);
  return datagrams ? RunDatagrams(orvo::IPAddress(address), port) : RunClient(orvo::IPAddress(address), port);
}
