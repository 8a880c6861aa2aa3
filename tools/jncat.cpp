// jncat: a small netcat-style program on top of jnSocket. What it does and how to run it is
// kUsage below, the text that --help prints; this comment adds only what that text leaves out.
//
// Every failure line ends with the system's reason as SocketErrorText gives it, such as
// "jncat: connect to 127.0.0.1:9: Connection refused (ECONNREFUSED)". HOST and ADDR are looked
// up through ResolveIPAddress before anything else; a failed lookup ends with status 1 and
// "jncat: NAME: <reason>", and so does a mistyped address such as 1.2.3 or 127.1, with no lookup
// and no connection.
// Over TCP, bulk data does not pass through the program where the system can move it: a
// regular file on standard input goes with SendFile, a pipe is spliced, and the peer's bytes
// are spliced into a pipe or file on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>
#include <jnUtils/StringExt>
#include <jnUtils/StringStream>

namespace {

const char kUsage[] =
    "usage: jncat [-w SECONDS] HOST PORT            connect to HOST:PORT\n"
    "       jncat [-k] [-w SECONDS] -l [ADDR] PORT  accept a connection on ADDR (default 0.0.0.0):PORT\n"
    "       jncat -u HOST PORT                      send each chunk of standard input as one datagram\n"
    "       jncat -u [-w SECONDS] -l [ADDR] PORT    receive UDP datagrams on ADDR (default 0.0.0.0):PORT\n"
    "       jncat --help                            show this text\n"
    "\n"
    "  -l          listen; once listening, print \"listening on ADDR:PORT\" on standard error. PORT 0\n"
    "              lets the system choose a free port, which the line shows. Over TCP it sets\n"
    "              reuse-address, so a restart on the same port works at once.\n"
    "  -k          with -l over TCP: when a connection has ended both ways, accept the next one.\n"
    "  -u          UDP instead of TCP.\n"
    "  -w SECONDS  give up when a connect takes longer, or when nothing has been received or sent\n"
    "              for SECONDS (waiting for a connection is not bounded): status 1, \"timed out\".\n"
    "\n"
    "Over TCP, standard input goes to the peer and what the peer sends goes to standard output.\n"
    "When standard input ends, jncat shuts down its sending side and reads on until the peer closes.\n"
    "With -k, later connections get what is left of standard input: nothing once it has ended.\n"
    "With -u -l, each datagram received goes to standard output, and each chunk of standard input\n"
    "goes as one datagram to the latest sender (held until a first datagram comes); it runs until\n"
    "stopped.\n"
    "HOST and ADDR are IPv4 addresses in dotted form or host names (the first IPv4 address the\n"
    "system's resolver gives); PORT is 1 to 65535, or 0 to 65535 with -l.\n"
    "Exit status: 0 when both directions ended cleanly, 1 when a connection or transfer failed or\n"
    "timed out (with -k too), 2 for bad arguments.\n";

const int kExitFailed = 1;
const int kExitUsage = 2;

// The largest payload of one IPv4 UDP datagram.
const ssize_t kMaxDatagram = 65507;

struct Options {
  bool listen = false;
  bool datagrams = false;
  bool keepListening = false;
  int timeoutMilliseconds = -1;  // -w; negative: no limit
};

[[noreturn]] void ExitUsage(const char* format, const char* argument) {
  std::fputs("jncat: ", stderr);
  std::fprintf(stderr, format, argument);
  std::fputs(" (try 'jncat --help')\n", stderr);
  std::exit(kExitUsage);
}

// Reports a failure with the system's reason and ends the process at once, from any thread:
// the other direction may be blocked in a call that would never return.
[[noreturn]] void ExitFailed(const char* what, int savedErrno) {
  std::fprintf(stderr, "jncat: %s: %s\n", what, orvo::SocketErrorText(savedErrno).c_str());
  std::fflush(stderr);
  std::_Exit(kExitFailed);
}

// The assertion policy of this program. ThrowSocketException reports the check "0" before every
// SocketException; that report stays quiet because the exception is caught below and reported with
// LastSocketError(). Any other failed check means jncat misused the library: say so and stop.
void ReportCheckAndStopOnBug(const char* expression, const char* file, int line) {
  if (std::strcmp(expression, orvo::kSocketFailureCheck) == 0) return;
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

// When data last moved either way, for -w: a wait for data gives up once nothing has moved for
// the whole limit. Both directions of one exchange share it.
class IdleTimer {
 public:
  // A negative limit: no limit, and Touch does nothing.
  explicit IdleTimer(int limitMilliseconds) : m_limitMilliseconds(limitMilliseconds) { Touch(); }

  void Touch() {
    if (m_limitMilliseconds >= 0) m_lastMove.store(Now());
  }

  // Returns once `socket` is readable; ends the process with ETIMEDOUT when nothing has moved
  // for the whole limit. A SocketException from the wait passes through.
  void WaitReadable(const orvo::Socket& socket) const { Wait(socket, &orvo::Socket::WaitReadable, "waiting for data"); }

  // The same for room to send: a peer that never reads must not keep the sending side for ever.
  void WaitWritable(const orvo::Socket& socket) const { Wait(socket, &orvo::Socket::WaitWritable, "waiting to send"); }

  // Whether there is a limit (-w) at all.
  bool Limited() const { return m_limitMilliseconds >= 0; }

 private:
  void Wait(const orvo::Socket& socket, bool (orvo::Socket::*wait)(int) const, const char* what) const {
    if (m_limitMilliseconds < 0) return;
    for (;;) {
      long long left = m_lastMove.load() + m_limitMilliseconds - Now();
      if (left <= 0) ExitFailed(what, ETIMEDOUT);
      // The other direction may move data meanwhile; then the next round waits again.
      if ((socket.*wait)(static_cast<int>(left))) return;
    }
  }

  static long long Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int m_limitMilliseconds;
  std::atomic<long long> m_lastMove{0};
};

struct InputError {
  int savedErrno;
};

// Standard input as an IInputStream; a read error throws InputError. Each read that yields data
// counts as a move for `idle`, if given.
class DescriptorInputStream : public orvo::IInputStream {
 public:
  DescriptorInputStream(int fd, IdleTimer* idle) : m_fd(fd), m_idle(idle) {}

  orvo::ssize_t ReadStream(void* buffer, orvo::ssize_t numBytes) override {
    for (;;) {
      ::ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(numBytes));
      if (n > 0 && m_idle) m_idle->Touch();
      if (n >= 0) return n;
      if (errno != EINTR) throw InputError{errno};
    }
  }

 private:
  int m_fd;
  IdleTimer* m_idle;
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

// Dotted text as it is; anything else through the system's resolver.
orvo::IPAddress ResolveAddress(const char* text) {
  try {
    return orvo::ResolveIPAddress(orvo::xstring(text));
  } catch (const orvo::SocketException&) {
    ExitFailed(text, orvo::LastSocketError());
  }
}

// A port to connect or send to is 1 to 65535; a listener also takes 0, for a port the system picks.
int ParsePort(const char* text, bool listening) {
  int port = 0;
  orvo::xstring reason;
  if (!orvo::StringToInt32(orvo::xstring(text), port, reason, 10) || port < (listening ? 0 : 1) || port > 65535) {
    ExitUsage(listening ? "bad port '%s': expected a number from 0 to 65535"
                        : "bad port '%s': expected a number from 1 to 65535",
              text);
  }
  return port;
}

int ParseTimeoutMilliseconds(const char* text) {
  int seconds = 0;
  orvo::xstring reason;
  if (!orvo::StringToInt32(orvo::xstring(text), seconds, reason, 10) || seconds < 1 || seconds > 86400) {
    ExitUsage("bad timeout '%s': expected whole seconds from 1 to 86400", text);
  }
  return seconds * 1000;
}

// `what` followed by " ADDR:PORT", such as "connect to 127.0.0.1:80".
orvo::xstring TextAt(const char* what, orvo::IPAddress address, int port) {
  orvo::StringStream text;
  text << what << ' ' << address << ':';
  text.put(port);
  return text.str();
}

// ExitFailed for a step that involves `address`:`port`.
[[noreturn]] void ExitFailedAt(const char* what, orvo::IPAddress address, int port, int savedErrno) {
  ExitFailed(TextAt(what, address, port).c_str(), savedErrno);
}

// Tells where jncat listens: with port 0 this is how the user learns the port.
void ReportListening(orvo::IPAddress address, int port) {
  std::fprintf(stderr, "%s\n", TextAt("listening on", address, port).c_str());
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------
// Bulk data without a copy through this program: a regular file on standard input goes with
// SendFile, a pipe is spliced into the socket, and the peer's bytes are spliced into a pipe
// or a file on standard output. Anything else (a terminal, a socket, a file opened for
// appending) is copied as before.

// The most one splice asks for; a pipe gives at most what it holds anyway.
const size_t kSpliceChunk = 1 << 20;
// The most one SendFile call sends, so that -w sees the transfer move between calls.
const orvo::ssize_t kSendFileChunk = 8 << 20;
// Under -w, what one call sends: once the socket is writable it has room for this much, so the
// call does not wait, and -w bounds the sending side in the wait before it.
const orvo::ssize_t kBoundedChunk = 64 * 1024;

bool IsRegularFile(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool IsPipe(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Which side a failed splice names: a peer that has gone is the socket's failure, a full disk
// or a reader that has gone is the output's, anything else the input's.
const char* FailedSide(int error, bool socketIsInput, const char* inputWhat, const char* outputWhat) {
  if (error == ECONNRESET || error == ETIMEDOUT || error == EHOSTUNREACH) {
    return socketIsInput ? inputWhat : outputWhat;
  }
  return error == EPIPE || error == ENOSPC || error == EFBIG ? outputWhat : inputWhat;
}

// Splices from `from` into `to` until `from` ends. -w's wait comes before each splice: for
// `readable` to have data, or for `writable` to have room (then each splice moves at most
// kBoundedChunk). True when done; false, with nothing moved, when the system will not splice
// these two. A failure ends the process with `inputWhat` or `outputWhat` and the reason.
bool SpliceAll(int from, int to, IdleTimer& idle, const orvo::Socket* readable, const orvo::Socket* writable,
               const char* inputWhat, const char* outputWhat) {
  const size_t chunk = writable && idle.Limited() ? static_cast<size_t>(kBoundedChunk) : kSpliceChunk;
  bool movedAny = false;
  for (;;) {
    // Data first, as a read would wait for it: a splice into a pipe whose reader has gone fails
    // at once, and that must not end jncat before the peer has sent anything.
    if (readable && idle.Limited()) idle.WaitReadable(*readable);
    if (readable && !idle.Limited()) readable->WaitReadable(-1);
    if (writable) idle.WaitWritable(*writable);
    ::ssize_t n = ::splice(from, nullptr, to, nullptr, chunk, SPLICE_F_MOVE);
    if (n == 0) return true;
    if (n > 0) {
      movedAny = true;
      idle.Touch();
      continue;
    }
    if (errno == EINTR) continue;
    if (!movedAny && (errno == EINVAL || errno == ENOSYS)) return false;
    ExitFailed(FailedSide(errno, readable != nullptr, inputWhat, outputWhat), errno);
  }
}

// Sends standard input to the peer until it ends, without copying where it can.
void SendStandardInput(orvo::Socket& socket, IdleTimer& idle) {
  if (IsRegularFile(STDIN_FILENO)) {
    const off_t start = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (start >= 0) {
      orvo::ssize_t offset = start;
      for (;;) {
        idle.WaitWritable(socket);
        orvo::ssize_t sent = socket.SendFile(STDIN_FILENO, offset, idle.Limited() ? kBoundedChunk : kSendFileChunk);
        offset += sent;
        if (sent == 0) break;
        idle.Touch();
      }
      // A later connection (-k) gets what is left of standard input: nothing.
      ::lseek(STDIN_FILENO, static_cast<off_t>(offset), SEEK_SET);
      return;
    }
  }
  if (IsPipe(STDIN_FILENO) && SpliceAll(STDIN_FILENO, socket.GetHandle(), idle, nullptr, &socket,
                                        "cannot read standard input", "sending to the peer failed")) {
    return;
  }
  DescriptorInputStream input(STDIN_FILENO, &idle);
  orvo::octet_t buffer[65536];
  for (;;) {
    orvo::ssize_t n = input.ReadStream(buffer, sizeof buffer);
    if (n == 0) break;
    // Once the socket is writable its buffer has room for far more than one chunk, so the
    // send does not wait: -w bounds this side in the wait.
    idle.WaitWritable(socket);
    socket.WriteAll(buffer, n);
    idle.Touch();
  }
}

// Splices what the peer sends into standard output until the peer closes, when standard output
// is a pipe (directly) or a file (through a pipe of our own). False, with nothing moved, when
// the system will not splice into standard output; the caller copies then.
bool SpliceToStandardOutput(orvo::Socket& socket, IdleTimer& idle) {
  const char* receiving = "receiving from the peer failed";
  const char* writing = "cannot write standard output";
  if (IsPipe(STDOUT_FILENO)) {
    return SpliceAll(socket.GetHandle(), STDOUT_FILENO, idle, &socket, nullptr, receiving, writing);
  }
  if (!IsRegularFile(STDOUT_FILENO)) return false;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  bool movedAny = false;
  for (;;) {
    idle.WaitReadable(socket);
    ::ssize_t inPipe = ::splice(socket.GetHandle(), nullptr, ends[1], nullptr, kSpliceChunk, SPLICE_F_MOVE);
    if (inPipe == 0) break;
    if (inPipe < 0) {
      if (errno == EINTR) continue;
      ExitFailed(receiving, errno);
    }
    idle.Touch();
    // The pipe is emptied into the file before the next receive, so nothing stays in it.
    while (inPipe > 0) {
      ::ssize_t out = ::splice(ends[0], nullptr, STDOUT_FILENO, nullptr, static_cast<size_t>(inPipe), SPLICE_F_MOVE);
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && !movedAny && (errno == EINVAL || errno == ENOSYS)) {
        // The file takes no splice (opened for appending, say): what is in the pipe is copied out.
        orvo::octet_t buffer[65536];
        while (inPipe > 0) {
          ::ssize_t got = ::read(ends[0], buffer, std::min(sizeof buffer, static_cast<size_t>(inPipe)));
          if (got <= 0) ExitFailed(writing, got < 0 ? errno : EIO);
          WriteAllToStdout(buffer, got);
          inPipe -= got;
        }
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
      }
      if (out <= 0) ExitFailed(writing, out < 0 ? errno : EIO);
      movedAny = true;
      inPipe -= out;
    }
  }
  ::close(ends[0]);
  ::close(ends[1]);
  return true;
}

// Copies both ways until standard input has ended and the peer has closed.
int CopyBothWays(orvo::Socket& socket, int timeoutMilliseconds) {
  IdleTimer idle(timeoutMilliseconds);
  std::thread sender([&socket, &idle] {
    try {
      SendStandardInput(socket, idle);
    } catch (const orvo::SocketException&) {
      ExitFailed("sending to the peer failed", orvo::LastSocketError());
    } catch (const InputError& e) {
      ExitFailed("cannot read standard input", e.savedErrno);
    }
    // Lets the peer see the end of our data while its answer keeps coming.
    socket.ShutDown(SHUT_WR);
  });

  orvo::octet_t buffer[65536];
  try {
    if (SpliceToStandardOutput(socket, idle)) {
      sender.join();
      return 0;
    }
    for (;;) {
      idle.WaitReadable(socket);
      orvo::ssize_t n = socket.Read(buffer, sizeof buffer);
      if (n == 0) break;
      idle.Touch();
      WriteAllToStdout(buffer, n);
    }
  } catch (const orvo::SocketException&) {
    ExitFailed("receiving from the peer failed", orvo::LastSocketError());
  }
  sender.join();
  return 0;
}

int RunClient(orvo::IPAddress address, int port, const Options& options) {
  orvo::Socket socket(-1);
  try {
    socket.Create(AF_INET, SOCK_STREAM, 0);
    socket.Connect(address, port, options.timeoutMilliseconds);
  } catch (const orvo::SocketException&) {
    ExitFailedAt("connect to", address, port, orvo::LastSocketError());
  }
  return CopyBothWays(socket, options.timeoutMilliseconds);
}

int RunListener(orvo::IPAddress address, int port, const Options& options) {
  std::unique_ptr<orvo::Socket> listener(new orvo::Socket(-1));
  try {
    listener->Create(AF_INET, SOCK_STREAM, 0);
    // The connections of a previous run may linger in TIME_WAIT on this port.
    listener->SetReuseAddress(true);
    listener->Bind(address, port);
    listener->Listen(SOMAXCONN);
    port = listener->GetLocalPort();
  } catch (const orvo::SocketException&) {
    ExitFailedAt("listen on", address, port, orvo::LastSocketError());
  }
  ReportListening(address, port);
  for (;;) {
    std::unique_ptr<orvo::Socket> connection(listener->Accept());
    if (!connection) ExitFailed("accepting a connection failed", orvo::LastSocketError());
    if (!options.keepListening) listener.reset();  // one connection only: stop listening before the copy
    CopyBothWays(*connection, options.timeoutMilliseconds);
    if (!options.keepListening) return 0;
  }
}

int RunDatagrams(orvo::IPAddress address, int port) {
  orvo::Socket socket(-1);
  DescriptorInputStream input(STDIN_FILENO, nullptr);
  orvo::octet_t buffer[kMaxDatagram];
  try {
    socket.Create(AF_INET, SOCK_DGRAM, 0);
    for (;;) {
      orvo::ssize_t n = input.ReadStream(buffer, kMaxDatagram);
      if (n == 0) return 0;
      socket.WriteTo(buffer, n, address, port);
    }
  } catch (const orvo::SocketException&) {
    ExitFailedAt("send to", address, port, orvo::LastSocketError());
  } catch (const InputError& e) {
    ExitFailed("cannot read standard input", e.savedErrno);
  }
}

// The sender of the latest datagram, where standard input goes back to.
class LatestSender {
 public:
  void Set(orvo::IPAddress address, orvo::SOCKET_PORT port) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_address = address;
      m_port = port;
      m_known = true;
    }
    m_firstArrived.notify_all();
  }

  // Waits until a first datagram has arrived, then gives its sender or a later one.
  void Get(orvo::IPAddress& address, orvo::SOCKET_PORT& port) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_firstArrived.wait(lock, [this] { return m_known; });
    address = m_address;
    port = m_port;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_firstArrived;
  bool m_known = false;
  orvo::IPAddress m_address{0u};
  orvo::SOCKET_PORT m_port = 0;
};

// Receives datagrams until stopped, or until -w's limit passes without traffic either way.
[[noreturn]] void RunDatagramListener(orvo::IPAddress address, int port, const Options& options) {
  orvo::Socket socket(-1);
  try {
    socket.Create(AF_INET, SOCK_DGRAM, 0);
    // No reuse-address here: UDP leaves nothing behind that blocks a restart, and on Linux the
    // option would let a second listener share the port and take some of the datagrams.
    socket.Bind(address, port);
    port = socket.GetLocalPort();
  } catch (const orvo::SocketException&) {
    ExitFailedAt("listen on", address, port, orvo::LastSocketError());
  }
  ReportListening(address, port);

  IdleTimer idle(options.timeoutMilliseconds);
  LatestSender latest;
  std::thread sender([&socket, &idle, &latest] {
    DescriptorInputStream input(STDIN_FILENO, nullptr);
    orvo::octet_t buffer[kMaxDatagram];
    orvo::IPAddress to(0u);
    orvo::SOCKET_PORT toPort = 0;
    try {
      for (;;) {
        orvo::ssize_t n = input.ReadStream(buffer, kMaxDatagram);
        if (n == 0) return;
        latest.Get(to, toPort);
        socket.WriteTo(buffer, n, to, toPort);
        idle.Touch();
      }
    } catch (const orvo::SocketException&) {
      ExitFailedAt("send to", to, toPort, orvo::LastSocketError());
    } catch (const InputError& e) {
      ExitFailed("cannot read standard input", e.savedErrno);
    }
  });
  // It ends with standard input; the process ends with the receiving loop below, never by return.
  sender.detach();

  orvo::octet_t buffer[65536];  // a datagram of any size fits whole
  for (;;) {
    orvo::IPAddress from(0u);
    orvo::SOCKET_PORT fromPort = 0;
    orvo::ssize_t n = 0;
    try {
      idle.WaitReadable(socket);
      n = socket.ReadFrom(buffer, sizeof buffer, from, fromPort);
    } catch (const orvo::SocketException&) {
      ExitFailed("receiving datagrams failed", orvo::LastSocketError());
    }
    idle.Touch();
    // Before the payload is shown, so that an answer typed after it goes to this sender.
    latest.Set(from, fromPort);
    WriteAllToStdout(buffer, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  orvo::SetOrvoAssertionHandler(&ReportCheckAndStopOnBug);
  // A closed standard output must give an error from write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  Options options;
  const char* positional[3];
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(arg, "-l") == 0) {
      options.listen = true;
    } else if (std::strcmp(arg, "-u") == 0) {
      options.datagrams = true;
    } else if (std::strcmp(arg, "-k") == 0) {
      options.keepListening = true;
    } else if (std::strcmp(arg, "-w") == 0) {
      if (i + 1 == argc) ExitUsage("%s", "-w needs SECONDS");
      options.timeoutMilliseconds = ParseTimeoutMilliseconds(argv[++i]);
    } else if (arg[0] == '-' && arg[1] != '\0') {
      ExitUsage("unknown option '%s'", arg);
    } else if (count == 3) {
      ExitUsage("too many arguments, starting at '%s'", arg);
    } else {
      positional[count++] = arg;
    }
  }
  if (options.keepListening && !options.listen) ExitUsage("%s", "-k needs -l");
  if (options.keepListening && options.datagrams) ExitUsage("%s", "-k and -u cannot be combined");

  if (options.listen) {
    if (count != 1 && count != 2) ExitUsage("%s", "-l needs [ADDR] PORT");
    int port = ParsePort(positional[count - 1], true);
    // Looked up once the arguments are known to be good. 0.0.0.0: every local address.
    const orvo::IPAddress address = count == 2 ? ResolveAddress(positional[0]) : orvo::IPAddress();
    if (options.datagrams) RunDatagramListener(address, port, options);
    return RunListener(address, port, options);
  }
  if (count != 2) ExitUsage("%s", "expected HOST PORT");
  int port = ParsePort(positional[1], false);
  const orvo::IPAddress address = ResolveAddress(positional[0]);
  return options.datagrams ? RunDatagrams(address, port) : RunClient(address, port, options);
}
