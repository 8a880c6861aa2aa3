// Faults made by the kernel itself, with no fake in between: a peer that resets the
// connection, a peer that goes away while a large write is under way, a process out of
// descriptors, a listener whose backlog is full, and standard error on a pipe with no reader
// or closed (so that a socket takes its number). The process survives each, and each ends in
// the documented result.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>
#include <jnUtils/Tracer>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

class RealFaultTest : public CheckedTest {};

// A forked child that runs `body` and exits with its result (99 for an exception that escaped
// it). Waited for at most 30 s; killed if it still runs when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) : m_pid(::fork()) {
    if (m_pid != 0) return;
    int result = 99;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result);
  }
  ~ChildProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Success when the child exits with status 0 in time; otherwise how it ended.
  ::testing::AssertionResult EndsWell() {
    if (m_pid < 0) return ::testing::AssertionFailure() << "fork failed";
    int status = 0;
    pid_t waited = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((waited = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waited == 0) return ::testing::AssertionFailure() << "the child did not finish in time";
    m_pid = -1;
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the child died of signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) != 0)
      return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status);
    return ::testing::AssertionSuccess();
  }

 private:
  pid_t m_pid;
};

// Aborts the connection: SO_LINGER with a zero timeout makes close send a reset.
void ResetConnection(Fd& fd) {
  linger abort{1, 0};
  ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  fd.Reset();
}

// A raw TCP socket whose connect and send give up after `milliseconds`.
int SocketWithTimeout(int milliseconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST_F(RealFaultTest, PeerResetDuringTransferEndsReadsAndWritesInSocketException) {
  TcpPair pair;
  pair.client.SetReadTimeout(2000);  // a reset that never arrives fails the test instead of hanging it
  const std::vector<unsigned char> sent = RandomBytes(32768, 3);
  SendAll(pair.server.Get(), sent.data(), sent.size());
  std::vector<unsigned char> received(sent.size());
  ssize_t have = 0;
  while (have < 4096) {
    ssize_t n = pair.client.Read(received.data() + have, 4096 - have);
    ASSERT_GT(n, 0);
    have += n;
  }

  ResetConnection(pair.server);

  // The reset ends the transfer: whatever still arrives is the stream's next bytes, then the read fails.
  bool failed = false;
  int error = 0;
  for (int i = 0; i < 100 && !failed && have < static_cast<ssize_t>(sent.size()); ++i) {
    try {
      ssize_t n = pair.client.Read(received.data() + have, static_cast<ssize_t>(sent.size()) - have);
      ASSERT_GT(n, 0) << "a reset is not an orderly end of the stream";
      have += n;
    } catch (const SocketException&) {
      failed = true;
      error = errno;
    }
  }
  EXPECT_TRUE(failed || have == static_cast<ssize_t>(sent.size()));
  if (failed) {
    EXPECT_EQ(error, ECONNRESET);
  }
  EXPECT_TRUE(std::equal(received.begin(), received.begin() + have, sent.begin()));

  // Writing to the reset connection fails too, without a SIGPIPE ending the process.
  EXPECT_THROW(pair.client.Write(sent.data(), 100), SocketException);
  EXPECT_TRUE(pair.client.IsOpen());
  pair.client.Close();
  EXPECT_FALSE(pair.client.IsOpen());
  std::vector<std::string> expectedChecks(failed ? 2 : 1, "0");
  EXPECT_EQ(recorder.Checks(), expectedChecks);
}

TEST_F(RealFaultTest, PeerClosingDuringALargeWriteFailsTheWrite) {
  RawListener listener;
  Fd raw = RawConnect(listener.port);  // its send timeout bounds the write should the peer stall
  Fd peer = listener.Accept();
  Socket client(raw.Release());

  std::thread closer([&] {
    ReadExactly(peer.Get(), 256 * 1024);
    peer.Reset();  // closing with unread data resets the connection
  });
  const std::vector<octet_t> large(64 * 1024 * 1024, 0x5A);
  errno = EACCES;  // stale, as an unrelated earlier call may leave it
  int caught = 0;
  try {
    client.Write(large.data(), static_cast<ssize_t>(large.size()));
  } catch (const SocketException&) {
    caught = errno;
  }
  closer.join();
  // The send may come back short with no error of its own: the reason is the reset, not 0 or stale.
  EXPECT_TRUE(caught == ECONNRESET || caught == EPIPE) << SocketErrorText(caught).c_str();
  EXPECT_EQ(LastSocketError(), caught);

  EXPECT_THROW(client.Write(large.data(), 10), SocketException);
  EXPECT_TRUE(client.IsOpen());
  EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{"0", "0"}));
}

// The highest descriptor number open in this process below `limit` (a tool such as valgrind
// keeps descriptors of its own above the limit it reports).
int HighestOpenDescriptor(rlim_t limit) {
  int highest = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own && fd > highest && static_cast<rlim_t>(fd) < limit) highest = fd;
  }
  ::closedir(dir);
  return highest;
}

// The steps of the exhaustion run; the child exits with the first one that went wrong.
enum ExhaustionStep {
  kAllWell = 0,
  kSetUp = 10,
  kLowerLimit,
  kCreateNeverFailed,
  kCreateFailedOtherwise,
  kFailedSocketOpen,
  kAcceptDidNotFail,
  kCreateAfterFreeing,
  kAcceptAfterFreeing,
  kDescriptorsLeft,
  kChecks,
  kUnexpectedException,
};

int g_childChecks = 0;

int ExhaustDescriptors() {
  SetOrvoAssertionHandler([](const char*, const char*, int) { ++g_childChecks; });
  SetTraceSink([](const char*, ssize_t) {});
  try {
    ListeningSocket listener(8);
    SetReceiveAndSendTimeouts(listener.socket.GetHandle());  // bounds every accept below
    Fd waiting = RawConnect(listener.port);

    // UndefinedBehaviorSanitizer needs a pipe the first time it checks an object's type, which
    // it cannot open once the descriptors are gone: let it see one SocketException beforehand.
    try {
      ThrowSocketException();
    } catch (const SocketException&) {
      g_childChecks = 0;
    }

    const int descriptorsBefore = OpenDescriptorCount();
    // A few numbers above the highest one in use; those below it that are free count too.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int maxDescriptors = HighestOpenDescriptor(limit.rlim_cur) + 1 + 4;
    if (maxDescriptors > 4096) return kSetUp;
    limit.rlim_cur = static_cast<rlim_t>(maxDescriptors);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return kLowerLimit;

    std::vector<std::unique_ptr<Socket>> held;
    bool createFailed = false;
    for (int i = 0; i <= maxDescriptors && !createFailed; ++i) {
      auto socket = std::make_unique<Socket>(-1);
      try {
        socket->Create(AF_INET, SOCK_STREAM, 0);
        held.push_back(std::move(socket));
      } catch (const SocketException&) {
        createFailed = true;
        if (errno != EMFILE) return kCreateFailedOtherwise;
        if (socket->IsOpen()) return kFailedSocketOpen;
      }
    }
    if (!createFailed || held.empty()) return kCreateNeverFailed;
    if (std::unique_ptr<Socket>(listener.socket.Accept()) != nullptr) return kAcceptDidNotFail;

    held.clear();
    Socket again(-1);
    again.Create(AF_INET, SOCK_STREAM, 0);
    if (!again.IsOpen()) return kCreateAfterFreeing;
    // The kernel keeps the waiting connection for a later accept, but a tool that enforces
    // the limit itself (valgrind) may have dropped it: connect afresh.
    again.Connect(Loopback(), listener.port);
    std::unique_ptr<Socket> accepted(listener.socket.Accept());
    if (accepted == nullptr) return kAcceptAfterFreeing;
    again.Close();
    accepted.reset();
    if (OpenDescriptorCount() != descriptorsBefore) return kDescriptorsLeft;
  } catch (...) {
    return kUnexpectedException;
  }
  // One report for the failed Create; a failed accept makes none.
  return g_childChecks == 1 ? kAllWell : kChecks;
}

TEST_F(RealFaultTest, CreateAndAcceptFailWhileDescriptorsRunOutAndWorkOnceFreed) {
  ChildProcess child(&ExhaustDescriptors);
  EXPECT_TRUE(child.EndsWell()) << "the step that went wrong, counted in ExhaustionStep";
}

TEST_F(RealFaultTest, ConnectToAFullBacklogFailsAndWorksAgainOnceAccepted) {
  ListeningSocket listener(1);
  SetReceiveAndSendTimeouts(listener.socket.GetHandle());  // bounds every accept below
  std::vector<std::unique_ptr<Socket>> waiting;
  bool refused = false;
  // Each client gives up after 300 ms: sooner than the kernel's first retry of a dropped handshake.
  for (int i = 0; i < 16 && !refused; ++i) {
    auto client = std::make_unique<Socket>(SocketWithTimeout(300));
    try {
      client->Connect(Loopback(), listener.port);
      waiting.push_back(std::move(client));
    } catch (const SocketException&) {
      refused = true;
      EXPECT_TRUE(client->IsOpen());
    }
  }
  ASSERT_TRUE(refused) << "16 connections fitted a backlog of 1";
  EXPECT_FALSE(waiting.empty());
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});

  // Every connection the backlog held is accepted, and then there is room again.
  for (size_t i = 0; i < waiting.size(); ++i) {
    std::unique_ptr<Socket> accepted(listener.socket.Accept());
    ASSERT_NE(accepted, nullptr);
  }
  Socket late(SocketWithTimeout(2000));
  late.Connect(Loopback(), listener.port);
  std::unique_ptr<Socket> accepted(listener.socket.Accept());
  ASSERT_NE(accepted, nullptr);
  accepted->SetReadTimeout(2000);
  const octet_t hello[] = {'h', 'i'};
  late.Write(hello, 2);
  octet_t got[2] = {0, 0};
  EXPECT_EQ(accepted->Read(got, 2), 2);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

// The steps of the children below that report through the default handler and sink; each child
// exits with the first one that went wrong.
enum ReportStep {
  kReportedWell = 0,
  kReportSetUp = 10,
  kRefusalNotThrown,
  kRefusalErrno,
  kClosedPeerNotThrown,
  kClosedPeerErrno,
  kCheckErrno,
  kTraceErrno,
  kSigpipePendingChanged,
  kSigpipeMaskChanged,
  kSocketNotOnDescriptorTwo,
};

// The failures a program meets and catches: a refused connect and a write to a closed peer.
// Each must reach the caller's catch with errno holding the system's reason.
int FailAndCatchSocketCalls() {
  Fd bound = RawSocket(SOCK_STREAM);  // bound but not listening: its port refuses connections
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback().m_addr;
  if (::bind(bound.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return kReportSetUp;
  Socket refused(-1);
  refused.Create(AF_INET, SOCK_STREAM, 0);
  try {
    refused.Connect(Loopback(), LocalPort(bound.Get()));
    return kRefusalNotThrown;
  } catch (const SocketException&) {
    if (errno != ECONNREFUSED) return kRefusalErrno;
  }

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return kReportSetUp;
  Socket writer(ends[0]);
  ::close(ends[1]);
  const octet_t byte = 'x';
  try {
    writer.Write(&byte, 1);
    return kClosedPeerNotThrown;
  } catch (const SocketException&) {
    if (errno != EPIPE) return kClosedPeerErrno;
  }
  return kReportedWell;
}

// Reports a failed check and writes a trace line, both through the defaults; errno survives each.
int ReportCheckAndTrace() {
  errno = ERANGE;
  ThrowOrvoAssertionError("x > 0", "f.cpp", 7);
  if (errno != ERANGE) return kCheckErrno;
  errno = ENOENT;
  TracerX().put("trace\n", 6);
  if (errno != ENOENT) return kTraceErrno;
  return kReportedWell;
}

void UseDefaultHandlerAndSink() {
  SetOrvoAssertionHandler(nullptr);
  SetTraceSink(nullptr);
}

TEST_F(RealFaultTest, CaughtSocketFailuresLeaveStandardErrorQuiet) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd reader(ends[0]);
  ChildProcess child([&] {
    UseDefaultHandlerAndSink();
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    reader.Reset();
    if (int step = FailAndCatchSocketCalls()) return step;
    return ReportCheckAndTrace();
  });
  ::close(ends[1]);
  EXPECT_TRUE(child.EndsWell());

  std::string text;
  char chunk[4096];
  for (int i = 0; i < 100; ++i) {  // the child has ended: the pipe holds all it wrote
    ::ssize_t n = ::read(reader.Get(), chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  // The refusal and the closed peer reach the program as exceptions only; other checks and
  // trace lines still reach standard error.
  EXPECT_EQ(text, "Assertion failed: x > 0, file f.cpp, line 7\ntrace\n");
}

TEST_F(RealFaultTest, StandardErrorOnAPipeWithNoReaderRaisesNoSigpipe) {
  struct Row {
    const char* name;
    bool blocked;  // SIGPIPE blocked by the program beforehand
    bool pending;  // and one already pending
  };
  const Row rows[] = {
      {"SIGPIPE at its default action", false, false},
      {"SIGPIPE blocked", true, false},
      {"SIGPIPE blocked and already pending", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess child([&row] {
      UseDefaultHandlerAndSink();
      ::signal(SIGPIPE, SIG_DFL);
      int ends[2];
      if (::pipe(ends) != 0) return static_cast<int>(kReportSetUp);
      ::dup2(ends[1], STDERR_FILENO);
      ::close(ends[1]);
      ::close(ends[0]);  // no reader: every write to standard error fails with EPIPE
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      if (row.blocked) ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
      if (row.pending) ::raise(SIGPIPE);

      if (int step = FailAndCatchSocketCalls()) return step;
      if (int step = ReportCheckAndTrace()) return step;

      sigset_t now;
      ::sigpending(&now);
      if ((sigismember(&now, SIGPIPE) == 1) != row.pending) return static_cast<int>(kSigpipePendingChanged);
      ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
      if ((sigismember(&now, SIGPIPE) == 1) != row.blocked) return static_cast<int>(kSigpipeMaskChanged);
      return static_cast<int>(kReportedWell);
    });
    EXPECT_TRUE(child.EndsWell()) << "the step that went wrong, counted in ReportStep";
  }
}

TEST_F(RealFaultTest, TraceLinesNeverBecomePayloadOfASocketOnDescriptorTwo) {
  RawListener listener;
  const int port = listener.port;
  ChildProcess child([port] {
    UseDefaultHandlerAndSink();
    // As in a program started with descriptor 2 closed: the next socket takes it.
    for (int fd = STDIN_FILENO; fd <= STDOUT_FILENO; ++fd) {
      if (!IsOpenDescriptor(fd) && ::open("/dev/null", O_RDWR) != fd) return static_cast<int>(kReportSetUp);
    }
    ::close(STDERR_FILENO);
    Socket client(-1);
    client.Create(AF_INET, SOCK_STREAM, 0);
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0 || !S_ISSOCK(status.st_mode)) {
      return static_cast<int>(kSocketNotOnDescriptorTwo);
    }
    client.Connect(Loopback(), port);
    client.Write(reinterpret_cast<const octet_t*>("HELLO"), 5);
    if (int step = ReportCheckAndTrace()) return step;
    try {
      client.Connect(Loopback(), port);  // already connected: a SocketException the program catches
    } catch (const SocketException&) {
    }
    client.Write(reinterpret_cast<const octet_t*>("BYE"), 3);
    return static_cast<int>(kReportedWell);
  });
  Fd connection = listener.Accept();
  const std::vector<unsigned char> received = ReadAll(connection.Get());
  EXPECT_EQ(std::string(received.begin(), received.end()), "HELLOBYE");
  EXPECT_TRUE(child.EndsWell()) << "the step that went wrong, counted in ReportStep";
}

}  // namespace
}  // namespace orvo::test
