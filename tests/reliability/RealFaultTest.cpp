// Faults made by the kernel itself, with no fake in between: a peer that resets the
// connection, a peer that goes away while a large write is under way, a process out of
// descriptors, and a listener whose backlog is full. The process survives each, and each
// ends in the documented result.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

class RealFaultTest : public CheckedTest {};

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
  EXPECT_THROW(client.Write(large.data(), static_cast<ssize_t>(large.size())), SocketException);
  closer.join();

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
    SetReceiveTimeout(listener.socket.GetHandle());  // bounds every accept below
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
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(ExhaustDescriptors());

  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not finish in time";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kAllWell) << "the step that went wrong, counted in ExhaustionStep";
}

TEST_F(RealFaultTest, ConnectToAFullBacklogFailsAndWorksAgainOnceAccepted) {
  ListeningSocket listener(1);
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
  const octet_t hello[] = {'h', 'i'};
  late.Write(hello, 2);
  octet_t got[2] = {0, 0};
  EXPECT_EQ(accepted->Read(got, 2), 2);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace orvo::test
