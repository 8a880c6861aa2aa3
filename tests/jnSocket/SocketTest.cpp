// A socket's life and its connections on real loopback: Create and Close, Connect (timed too),
// Bind, Listen, Accept (by value too) and ShutDown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/ScriptedStreams.h"

namespace orvo::test {
namespace {

// Runs Socket on real kernel sockets over loopback and judges each operation from outside: by its
// result or exception, by the texts that `recorder` collected from failed checks, and by which
// descriptors are open afterwards. Raw system calls and the Loopback helpers play the other end of
// a connection, so a fault in Socket cannot hide behind a matching fault in its peer. The later
// tests cover timed connects against a full backlog, Accept by value, and the handing over of a
// handle. The last one walks a table of blocking calls, runs each in a second thread on a fresh
// ShutDownScene, and ends it with ShutDown from the test's own thread.
typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;

// A copy would hold the same descriptor, and two destructors would then close one number, the
// second perhaps after another socket had taken it. Moving stays possible, as the ownership test
// below shows.
static_assert(!std::is_copy_constructible<Socket>::value, "a Socket is not copied");
static_assert(!std::is_copy_assignable<Socket>::value, "a Socket is not assigned");
static_assert(!std::is_default_constructible<Socket>::value, "a Socket is built from a handle");
static_assert(std::is_base_of<IException, SocketException>::value, "SocketException is an IException");

// A real TCP socket moved to a high descriptor number, so that a socket created after it
// is closed cannot take its number.
int HighDescriptor() {
  Fd raw = RawSocket(SOCK_STREAM);
  // Gives the lowest free number from 500 up, while new sockets take the lowest free number of
  // all. It fails if the process may not have descriptors that high. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value. The caller owns the result.
  int high = ::fcntl(raw.Get(), F_DUPFD_CLOEXEC, 500);
  EXPECT_GE(high, 500);
  return high;
}

class SocketTest : public CheckedTest {};

// True when a connection waits at `listener` within `milliseconds`.
bool ConnectionArrives(int listener, int milliseconds) {
  // On a listening socket POLLIN means that a finished connection waits in the queue. poll does
  // not take it out, so the caller still has to accept it. A timeout (0) and an error (-1) both
  // come out as false.
  pollfd entry{listener, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) == 1;
}

// Everything a row may block on. Every socket gets three-second timeouts, so a call that
// ShutDown fails to stop ends the test with a wrong outcome instead of hanging it.
struct ShutDownScene {
  // The members are complete before this body runs, so the pointers below are valid. UDP is bound
  // to port 0, which lets the system choose a free port. The read timeout on the listener limits
  // Accept as well.
  ShutDownScene() {
    udp.Create(AF_INET, SOCK_DGRAM, 0);
    udp.Bind(Loopback(), 0);
    for (Socket* socket : {&pair.client, &second.client, &listener.socket, &udp}) {
      socket->SetReadTimeout(3000);
      socket->SetWriteTimeout(3000);
    }
  }
  // Fills the send side of `pair.client` until the system takes nothing more.
  void FillClient() {
    // Ends when TryWrite gives -1, which happens because nobody reads at the other end. The bound
    // of 4096 chunks of 64 KiB, 256 MiB together, keeps the loop finite if that never comes.
    const std::vector<unsigned char> chunk(1 << 16, 1);
    for (int i = 0; i < 4096 && pair.client.TryWrite(chunk.data(), static_cast<ssize_t>(chunk.size())) != -1; ++i) {
    }
  }
  // Its server end neither sends nor reads, so a read on the client finds no data and a filled
  // send side stays full.
  TcpPair pair;
  // Serves as the destination of the RelaySocket row.
  TcpPair second;
  ListeningSocket listener{4};
  // Starts without a handle; the constructor's body opens it.
  Socket udp{-1};
};

// Call it inside the handler, on the thread whose call failed, before another socket call can
// change what LastSocketError gives. EPIPE is 32 on Linux, so the text becomes "throws errno 32",
// built the same way as the rows' `expected`.
std::string Threw() { return "throws errno " + std::to_string(LastSocketError()); }

// One blocking call and the way it must end. The functions take the scene as an argument and
// capture nothing, so one row can run on several scenes.
struct ShutDownRow {
  const char* name;
  int how;  // the narrowest that stops it; SHUT_RDWR is tried too
  // The socket that the test's thread shuts down while `call` blocks on it. The lambdas spell out
  // the reference as their return type, since a deduced one would ask for a copy of a Socket.
  std::function<Socket&(ShutDownScene&)> target;
  std::function<std::string(ShutDownScene&)> call;  // blocks until ShutDown
  // Compared whole with the text that `call` returns, so a wrong count, a missing exception and a
  // different errno each show up in the failure message.
  std::string expected;
};

// 64 KiB whose content does not matter. It is sent after FillClient, when there is no room left
// for it.
const octet_t kBlock[1 << 16] = {};

// Built once, on the first call. The rows fall into two groups: shutting the reading side ends a
// call with a plain result, or with null for Accept, while shutting the writing side makes the
// sender throw EPIPE.
const std::vector<ShutDownRow>& ShutDownRows() {
  static const std::vector<ShutDownRow> rows = {
      {"Accept", SHUT_RD, [](ShutDownScene& s) -> Socket& { return s.listener.socket; },
       [](ShutDownScene& s) {
         // The unique_ptr closes a connection that should not have come. On null there is nothing
         // to destroy, so the errno read next is still the one Accept left.
         std::unique_ptr<Socket> accepted(s.listener.socket.Accept());
         return accepted ? std::string("a connection") : "null, errno " + std::to_string(LastSocketError());
       },
       "null, errno " + std::to_string(EINVAL)},
      {"Read", SHUT_RD, [](ShutDownScene& s) -> Socket& { return s.pair.client; },
       [](ShutDownScene& s) {
         octet_t buffer[16];
         return std::to_string(s.pair.client.Read(buffer, sizeof buffer));
       },
       "0"},
      {"ReadFrom on UDP", SHUT_RD, [](ShutDownScene& s) -> Socket& { return s.udp; },
       [](ShutDownScene& s) {
         octet_t buffer[16];
         // Recognisable values go in first, so that a ReadFrom which writes a sender although no
         // datagram came is noticed.
         IPAddress from(IPAddress(10, 9, 8, 7));
         SOCKET_PORT fromPort = 77;
         ssize_t n = s.udp.ReadFrom(buffer, sizeof buffer, from, fromPort);
         const bool kept = from == IPAddress(10, 9, 8, 7) && fromPort == 77;
         return std::to_string(n) + (kept ? ", sender kept" : ", sender changed");
       },
       "0, sender kept"},
      {"WaitReadable", SHUT_RD, [](ShutDownScene& s) -> Socket& { return s.pair.client; },
       [](ShutDownScene& s) { return std::string(s.pair.client.WaitReadable(3000) ? "true" : "false"); }, "true"},
      {"RelaySocket", SHUT_RD, [](ShutDownScene& s) -> Socket& { return s.pair.client; },
       [](ShutDownScene& s) {
         // The end of the source is the normal end of a relay, so the row wants a count of 0. The
         // handler turns an exception into a text that cannot match.
         try {
           return "moved " + std::to_string(RelaySocket(s.pair.client, s.second.client));
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "moved 0"},
      {"Write", SHUT_WR, [](ShutDownScene& s) -> Socket& { return s.pair.client; },
       [](ShutDownScene& s) {
         // Without this the 64 KiB could fit into the send buffer, and Write would return before
         // the ShutDown.
         s.FillClient();
         try {
           s.pair.client.Write(kBlock, sizeof kBlock);
           return std::string("sent");
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "throws errno " + std::to_string(EPIPE)},
      {"Write, part gone", SHUT_WR, [](ShutDownScene& s) -> Socket& { return s.pair.client; },
       [](ShutDownScene& s) {
         // Far more than the buffers take: the send blocks after moving part of it.
         static const std::vector<octet_t> big(32u << 20);
         // FillClient is left out on purpose: part of the data has to go first. The send that
         // ShutDown cuts off then returns a short count, which carries no errno, and Write must
         // still come up with EPIPE.
         try {
           s.pair.client.Write(big.data(), static_cast<ssize_t>(big.size()));
           return std::string("sent");
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "throws errno " + std::to_string(EPIPE)},
      {"SendFile", SHUT_WR, [](ShutDownScene& s) -> Socket& { return s.pair.client; },
       [](ShutDownScene& s) {
         s.FillClient();
         // A file of 32 MiB in memory that holds no pages: far more than the buffers take.
         Fd file(::memfd_create("shutdown", MFD_CLOEXEC));
         // A file that cannot be made gives a text that no row expects, so the row fails instead
         // of passing untested. ftruncate sets the length without writing data.
         if (file.Get() < 0 || ::ftruncate(file.Get(), 32 << 20) != 0) return std::string("no file");
         try {
           // Offset 0 and count -1 ask for the file from its start to its end.
           s.pair.client.SendFile(file.Get(), 0, -1);
           return std::string("sent");
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "throws errno " + std::to_string(EPIPE)},
      {"WriteAll", SHUT_WR, [](ShutDownScene& s) -> Socket& { return s.pair.client; },
       [](ShutDownScene& s) {
         s.FillClient();
         try {
           // WriteAll goes on after an interrupted or short send, so this row shows that a shut
           // writing side does end its loop.
           s.pair.client.WriteAll(kBlock, sizeof kBlock);
           return std::string("sent");
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "throws errno " + std::to_string(EPIPE)},
  };
  return rows;
}

// Shows how each call treats a Socket without a handle. The throwing calls record the open check
// and then "0". Accept returns null after the open check, DisableNagleAlgorithm goes on to a
// second failed check and returns, and ShutDown and Close accept the closed state without
// recording anything.
TEST_F(SocketTest, ClosedSocketFailsTheOpenCheckFirst) {
  enum Outcome { kThrows, kReturnsNull, kReturns };
  octet_t buffer[8] = {};
  struct Row {
    const char* name;
    std::function<void(Socket&)> call;
    std::vector<std::string> checks;
    Outcome outcome;
  };
  const Row rows[] = {
      {"Read", [&](Socket& s) { s.Read(buffer, 8); }, {kOpenCheck, "0"}, kThrows},
      {"Write", [&](Socket& s) { s.Write(buffer, 8); }, {kOpenCheck, "0"}, kThrows},
      {"WriteTo", [&](Socket& s) { s.WriteTo(buffer, 8, Loopback(), 9); }, {kOpenCheck, "0"}, kThrows},
      {"Write(stream)",
       [&](Socket& s) {
         ScriptedInputStream stream{5};
         s.Write(&stream);
       },
       {kOpenCheck, "0"},
       kThrows},
      {"Connect", [&](Socket& s) { s.Connect(Loopback(), 9); }, {kOpenCheck, "0"}, kThrows},
      {"Bind", [&](Socket& s) { s.Bind(Loopback(), 0); }, {kOpenCheck, "0"}, kThrows},
      {"Listen", [&](Socket& s) { s.Listen(4); }, {kOpenCheck, "0"}, kThrows},
      {"Accept", [&](Socket& s) { EXPECT_EQ(s.Accept(), nullptr); }, {kOpenCheck}, kReturnsNull},
      {"DisableNagleAlgorithm", [&](Socket& s) { s.DisableNagleAlgorithm(); }, {kOpenCheck, "result >= 0"}, kReturns},
      {"ShutDown", [&](Socket& s) { s.ShutDown(SHUT_RDWR); }, {}, kReturns},
      {"Close", [&](Socket& s) { s.Close(); }, {}, kReturns},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Texts left by the previous row would otherwise be compared with this row's list.
    recorder.Clear();
    Socket s(-1);
    EXPECT_FALSE(s.IsOpen());
    bool threw = false;
    try {
      row.call(s);
    } catch (const SocketException& e) {
      threw = true;
      // The exception comes from the open check, not from a failed system call, so it carries no
      // error number.
      EXPECT_EQ(e.m_errorCode, 0);
    }
    // Covers both directions: a missing exception fails here just as an unexpected SocketException
    // does.
    EXPECT_EQ(threw, row.outcome == kThrows);
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_FALSE(s.IsOpen());
  }
}

TEST_F(SocketTest, CreateOpensASocket) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    Socket s(-1);
    s.Create(AF_INET, type, 0);
    EXPECT_TRUE(s.IsOpen());
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTest, FailedCreateLeavesTheSocketClosed) {
  // Taken before the attempt, so that a descriptor left open by the failed Create shows as one too
  // many.
  int before = OpenDescriptorCount();
  Socket s(-1);
  // 12345 is no socket type, so the system refuses it.
  EXPECT_THROW(s.Create(AF_INET, 12345, 0), SocketException);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(SocketTest, CreateOnAnOpenSocketClosesTheHeldHandleFirst) {
  // With a low number, closing it and opening a new socket would give the same number back, and
  // the test could not tell the old descriptor from the new one.
  int held = HighDescriptor();
  ASSERT_TRUE(IsOpenDescriptor(held));
  int before = OpenDescriptorCount();
  {
    Socket s(held);
    s.Create(AF_INET, SOCK_STREAM, 0);
    // Holding a handle is recorded as a failed check, yet the call goes on and replaces it.
    EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"m_socket == (SOCKET)(~0)"});
    EXPECT_FALSE(IsOpenDescriptor(held));
    EXPECT_TRUE(s.IsOpen());
    EXPECT_EQ(OpenDescriptorCount(), before);  // one closed, one opened
  }
  // `before` counted `held`. If it was 10, there are still 10 after Create, and 9 once the
  // destructor has closed the new socket.
  EXPECT_EQ(OpenDescriptorCount(), before - 1);
}

TEST_F(SocketTest, CloseAndDestructorCloseTheHandle) {
  // Release takes the number away from the temporary Fd, which would otherwise close it before
  // Socket could own it.
  int fd = RawSocket(SOCK_STREAM).Release();
  {
    Socket s(fd);
    EXPECT_TRUE(s.IsOpen());
    s.Close();
    EXPECT_FALSE(s.IsOpen());
    EXPECT_FALSE(IsOpenDescriptor(fd));
  }
  fd = RawSocket(SOCK_STREAM).Release();
  { Socket s(fd); }
  EXPECT_FALSE(IsOpenDescriptor(fd));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTest, SecondCloseLeavesAReusedDescriptorNumberAlone) {
  int fd = RawSocket(SOCK_STREAM).Release();
  Socket s(fd);
  s.Close();
  // The lowest free number is taken again: the new descriptor has the old number.
  Fd other = RawSocket(SOCK_STREAM);
  // The rest depends on this: only if the number was reused could a second Close hit the wrong
  // socket.
  EXPECT_EQ(other.Get(), fd);
  // The first Close must have forgotten the number. A Socket that kept it would now close the
  // descriptor of `other`.
  s.Close();
  { Socket destroyedClosed(-1); }
  EXPECT_TRUE(IsOpenDescriptor(other.Get()));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTest, ConnectToAClosedPortThrows) {
  // Bound but not listening: the port stays ours and refuses connections.
  Fd bound = RawSocket(SOCK_STREAM);
  // The port stays 0, so the system picks one, and LocalPort reads it back for the Connect. m_addr
  // goes in unconverted, so it is already in network byte order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback().m_addr;
  ASSERT_EQ(::bind(bound.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  EXPECT_THROW(s.Connect(Loopback(), LocalPort(bound.Get())), SocketException);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketTest, BindToAPortInUseThrows) {
  RawListener listener;
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  // The listener lives until the end of the test and holds the port all that time.
  EXPECT_THROW(s.Bind(Loopback(), listener.port), SocketException);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketTest, ListenOnADatagramSocketThrows) {
  Socket s(-1);
  s.Create(AF_INET, SOCK_DGRAM, 0);
  EXPECT_THROW(s.Listen(4), SocketException);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(SocketTest, ServerBindsListensAndAcceptsAnOwnedSocket) {
  Socket server(-1);
  server.Create(AF_INET, SOCK_STREAM, 0);
  // Has to come before Accept, because the new socket takes the listener's settings at that
  // moment. A message that went missing then ends in a timeout and not in a hang.
  SetReceiveAndSendTimeouts(server.GetHandle());  // the accepted socket inherits it
  server.Bind(Loopback(), 0);
  int port = server.GetLocalPort();
  ASSERT_GT(port, 0);
  server.Listen(4);
  // The system completes the connection into the backlog by itself, so client and server can share
  // one thread here.
  Fd client = RawConnect(port);

  Socket* accepted = server.Accept();
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->IsOpen());
  SendAll(client.Get(), "ping", 4);
  octet_t buffer[4] = {};
  ASSERT_EQ(accepted->Read(buffer, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "ping");
  accepted->Write(reinterpret_cast<const octet_t*>("pong"), 4);
  std::vector<unsigned char> reply = ReadExactly(client.Get(), 4);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "pong");

  delete accepted;  // the caller owns it; deleting it closes the connection
  // An empty result means that the peer saw the end of the stream with nothing extra before it.
  EXPECT_EQ(ReadAll(client.Get()).size(), 0u);
  EXPECT_TRUE(server.IsOpen());
  EXPECT_TRUE(recorder.Checks().empty());
}

// Here the failure comes from the system call, so null is returned and no check is recorded; a
// closed Socket records the open check first. The by-value Accept throws in the same situation.
TEST_F(SocketTest, AcceptOnASocketThatIsNotListeningGivesNull) {
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  Socket* accepted = nullptr;
  EXPECT_NO_THROW(accepted = s.Accept());
  EXPECT_EQ(accepted, nullptr);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTest, ShutDownPassesHowOn) {
  TcpPair pair;
  // SHUT_WR ends just the client's sending direction. With SHUT_RD passed on instead, the server
  // would see no end of stream in the next step.
  pair.client.ShutDown(SHUT_WR);
  EXPECT_EQ(ReadAll(pair.server.Get()).size(), 0u);
  // Reading is still open.
  SendAll(pair.server.Get(), "r", 1);
  octet_t byte = 0;
  EXPECT_EQ(pair.client.Read(&byte, 1), 1);
  EXPECT_EQ(byte, 'r');
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST(InitialiseSocketDLLTest, EnsureInitialisedIsTrueOnEveryCall) {
  InitialiseSocketDLL init;
  EXPECT_TRUE(init.EnsureInitialised());
  EXPECT_TRUE(init.EnsureInitialised());

  InitialiseSocketDLL shared;
  // int and not bool: vector<bool> packs its elements into shared bits, and threads writing
  // neighbouring ones would race.
  std::vector<int> results(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&shared, &results, i] { results[i] = shared.EnsureInitialised() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, std::vector<int>(8, 1));

  // The second call must do no harm after the first; there is no result to compare.
  Init_jnSocket();
  Init_jnSocket();
}

TEST_F(SocketTest, ConnectTimesOutAgainstAFullBacklog) {
  RawListener listener;  // never accepts
  // A second listen on the same socket lowers its backlog to 0. Once the small queue is full, the
  // system drops further attempts, and a connect has to wait for its timeout.
  ASSERT_EQ(::listen(listener.socket.Get(), 0), 0);
  std::vector<std::unique_ptr<Socket>> queued;
  bool timedOut = false;
  for (int i = 0; i < 32 && !timedOut; ++i) {
    auto client = std::make_unique<Socket>(-1);
    client->Create(AF_INET, SOCK_STREAM, 0);
    const auto start = Clock::now();
    try {
      client->Connect(Loopback(), listener.port, 300);
      // Reached only if Connect did not throw, so the handler still finds `client` in place.
      // Keeping the successes also allows the check of blocking mode at the end.
      queued.push_back(std::move(client));
    } catch (const SocketException&) {
      const auto elapsed = Clock::now() - start;
      timedOut = true;
      EXPECT_EQ(LastSocketError(), ETIMEDOUT);
      EXPECT_GE(elapsed, milliseconds(300));
      EXPECT_LT(elapsed, milliseconds(5000));
      EXPECT_TRUE(IsBlocking(*client)) << "blocking mode comes back after a failure";
    }
  }
  EXPECT_TRUE(timedOut) << queued.size() << " connections queued without a timeout";
  // front() on an empty vector is undefined, so the test stops here if not even the first
  // connection went through.
  ASSERT_FALSE(queued.empty());
  EXPECT_TRUE(IsBlocking(*queued.front())) << "blocking mode comes back after a success";
}

TEST_F(SocketTest, TimedConnectReportsARefusalAndConnectsLikeConnect) {
  const int closedPort = ClosedPort();
  // -1 sets no limit. Both values must give the same refusal and the same working connection.
  for (int timeout : {2000, -1}) {
    SCOPED_TRACE(timeout);
    Socket refused(-1);
    refused.Create(AF_INET, SOCK_STREAM, 0);
    EXPECT_THROW(refused.Connect(Loopback(), closedPort, timeout), SocketException);
    EXPECT_EQ(LastSocketError(), ECONNREFUSED);
    EXPECT_TRUE(IsBlocking(refused));

    RawListener listener;
    Socket client(-1);
    client.Create(AF_INET, SOCK_STREAM, 0);
    client.Connect(Loopback(), listener.port, timeout);
    EXPECT_TRUE(IsBlocking(client));
    Fd server = listener.Accept();
    client.Write(reinterpret_cast<const octet_t*>("ok"), 2);
    EXPECT_EQ(ReadExactly(server.Get(), 2).size(), 2u);
  }
}

// After a timeout the system may still hold the attempt and repeat its SYN. The test makes room in
// the backlog afterwards and watches that no connection turns up.
TEST_F(SocketTest, AConnectThatTimedOutNeverConnectsLater) {
  struct Row {
    const char* name;
    int connectTimeout;
    int writeTimeout;  // set before the connect; 0: none
  };
  const Row rows[] = {
      {"Connect(address, port, 300)", 300, 0},
      {"Connect(address, port, -1) under a write timeout of 300 ms", -1, 300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int descriptors = OpenDescriptorCount();
    {
      RawListener listener;  // accepts only when the test says so
      ASSERT_EQ(::listen(listener.socket.Get(), 0), 0);
      // Fill the backlog: connections that complete within 300 ms, until one does not.
      std::vector<Fd> queued;
      for (int i = 0; i < 32; ++i) {
        // A non-blocking connect returns at once, and poll then waits for the outcome: writable
        // means connected.
        Fd probe = RawSocket(SOCK_STREAM);
        ::fcntl(probe.Get(), F_SETFL, O_NONBLOCK);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(listener.port));
        sa.sin_addr.s_addr = Loopback().m_addr;
        ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        pollfd entry{probe.Get(), POLLOUT, 0};
        if (::poll(&entry, 1, 300) != 1) break;  // dropped: the backlog is full (closing it sends nothing)
        queued.push_back(std::move(probe));
      }
      ASSERT_FALSE(queued.empty());

      Socket client(-1);
      client.Create(AF_INET, SOCK_STREAM, 0);
      // Set before the connect because the send timeout limits a blocking connect too.
      if (row.writeTimeout > 0) client.SetWriteTimeout(row.writeTimeout);
      const auto start = Clock::now();
      EXPECT_THROW(client.Connect(Loopback(), listener.port, row.connectTimeout), SocketException);
      // Linux itself reports EINPROGRESS for a connect that its send timeout ends, so the second
      // row shows that the caller gets ETIMEDOUT either way.
      EXPECT_EQ(LastSocketError(), ETIMEDOUT) << SocketErrorText(LastSocketError()).c_str();
      EXPECT_LT(Clock::now() - start, milliseconds(5000));

      // The backlog drains; the system would retry the abandoned attempt's SYN within about a second.
      for (size_t i = 0; i < queued.size(); ++i) {
        // Takes out exactly as many connections as were queued, so one that arrives later can only
        // be the abandoned attempt.
        ASSERT_TRUE(ConnectionArrives(listener.socket.Get(), 2000));
        Fd accepted(::accept(listener.socket.Get(), nullptr, nullptr));
      }
      EXPECT_FALSE(ConnectionArrives(listener.socket.Get(), 2500)) << "the abandoned attempt connected after all";
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      EXPECT_EQ(::getpeername(client.GetHandle(), reinterpret_cast<sockaddr*>(&peer), &length), -1);
      // ENOTCONN and not EBADF: the client still holds an open socket that has no connection.
      EXPECT_EQ(errno, ENOTCONN);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(SocketTest, AcceptByValueNamesThePeer) {
  ListeningSocket listener(1);
  Fd client = RawConnect(listener.port);
  // Neither value can be a right answer, so an output that Accept leaves unset fails below.
  IPAddress peer = kPoisonAddress;
  SOCKET_PORT peerPort = -1;
  Socket accepted = listener.socket.Accept(peer, peerPort);
  ASSERT_TRUE(accepted.IsOpen());
  EXPECT_EQ(peer, IPAddress(127, 0, 0, 1));
  // Both ends must name the same port, in host byte order. Port 8080 without the swap would read
  // 36895.
  EXPECT_EQ(peerPort, LocalPort(client.Get()));
  EXPECT_EQ(accepted.GetPeerPort(), peerPort);

  accepted.WriteAll(reinterpret_cast<const octet_t*>("ping"), 4);
  EXPECT_EQ(ReadExactly(client.Get(), 4), (std::vector<unsigned char>{'p', 'i', 'n', 'g'}));
  SendAll(client.Get(), "pong", 4);
  octet_t answer[4];
  EXPECT_EQ(accepted.Read(answer, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 4), "pong");

  // Saved first, because a closed Socket no longer gives the number.
  const SOCKET handle = accepted.GetHandle();
  accepted.Close();
  EXPECT_FALSE(IsOpenDescriptor(handle));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTest, FailedAcceptByValueThrowsTheReasonAndLeaksNothing) {
  struct Row {
    const char* what;
    bool open;       // false: a Socket that holds no handle
    bool listening;  // Listen before the accept
    int error;
    std::vector<std::string> checks;
  };
  // A closed listener gives EBADF and is the one row that records the open check. An accept
  // without Listen gives EINVAL, and a read timeout that passes gives EAGAIN.
  const Row rows[] = {
      {"closed listener", false, false, EBADF, {kOpenCheck, "0"}},
      {"not listening", true, false, EINVAL, {"0"}},
      {"read timeout runs out", true, true, EAGAIN, {"0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.Clear();
    const int before = OpenDescriptorCount();
    {
      Socket listener(-1);
      if (row.open) {
        listener.Create(AF_INET, SOCK_STREAM, 0);
        listener.Bind(Loopback(), 0);
        listener.SetReadTimeout(50);
      }
      if (row.listening) listener.Listen(1);
      IPAddress peer = kPoisonAddress;
      SOCKET_PORT peerPort = -1;
      bool threw = false;
      try {
        Socket accepted = listener.Accept(peer, peerPort);
        ADD_FAILURE() << "accepted " << accepted.GetHandle();
      } catch (const SocketException&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
      EXPECT_EQ(LastSocketError(), row.error) << SocketErrorText(LastSocketError()).c_str();
      // A failed Accept must leave the caller's address and port as they were.
      EXPECT_EQ(peer, kPoisonAddress);
      EXPECT_EQ(peerPort, -1);
      EXPECT_EQ(listener.IsOpen(), row.open);
    }
    // Compared after the listener is gone, so a check recorded by its destructor would show as
    // well.
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(SocketTest, MoveGetHandleAndReleaseHandOverOwnership) {
  Fd raw = RawSocket(SOCK_STREAM);
  const int fd = raw.Release();
  std::vector<Socket> sockets;
  {
    Socket original(fd);
    sockets.push_back(std::move(original));
    // Looking at a moved-from Socket is intended: it must be closed and hold -1, or its destructor
    // would close the handle that the vector now owns.
    EXPECT_FALSE(original.IsOpen());
    EXPECT_EQ(original.GetHandle(), -1);
  }  // the moved-from Socket closes nothing
  ASSERT_TRUE(IsOpenDescriptor(fd));
  EXPECT_EQ(sockets[0].GetHandle(), fd);

  EXPECT_EQ(sockets[0].Release(), fd);
  EXPECT_FALSE(sockets[0].IsOpen());
  EXPECT_EQ(sockets[0].Release(), -1);
  sockets.clear();  // the destructor closes nothing either
  EXPECT_TRUE(IsOpenDescriptor(fd));
  // After Release no Socket owns the descriptor, so this Fd takes it over and closes it at the
  // end.
  Fd owner(fd);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTest, ShutDownStopsEveryBlockedCallOnTheSameSocket) {
  for (const ShutDownRow& row : ShutDownRows()) {
    for (int how : {row.how, static_cast<int>(SHUT_RDWR)}) {
      SCOPED_TRACE(std::string(row.name) + ", how " + std::to_string(how));
      // A shut down connection cannot be opened again, so each run needs new sockets.
      ShutDownScene scene;
      std::string outcome;
      // Set after `outcome` is written. The message below reads `outcome` only when this is
      // already true, so it never sees a half-written string.
      std::atomic<bool> returned{false};
      std::thread blocked([&] {
        outcome = row.call(scene);
        returned = true;
      });
      // Gives the thread time to fill the buffers, where its row does so, and to enter the call.
      std::this_thread::sleep_for(milliseconds(150));
      EXPECT_FALSE(returned.load()) << "returned before the ShutDown: " << outcome;
      const auto start = Clock::now();
      row.target(scene).ShutDown(how);
      // The thread uses `scene` and `outcome` by reference, so it must end before `outcome` is
      // read and the scene is destroyed.
      blocked.join();
      // A call that began at once would reach its three-second timeout about 2850 ms after
      // `start`, so 2500 ms tells the two endings apart.
      EXPECT_LT(Clock::now() - start, milliseconds(2500)) << "ended by its timeout, not by the ShutDown";
      EXPECT_EQ(outcome, row.expected);
    }
  }
}

}  // namespace
}  // namespace orvo::test
