// Timeouts under a stream of signals, a relay that stalls and is resumed, the reason of a cut
// send, a timed Connect that gave up, and the calls that must change nothing when they fail:
// all on real loopback. Time bounds are generous (seconds): these machines are shared and noisy.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SignalStorm.h"
#include "support/StalledRelay.h"

namespace orvo::test {
namespace {

typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;
using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

class SocketOptionsTest : public CheckedTest {};

void SetTimeout(int fd, int option, int milliseconds) {
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Sends `data` from a thread into `fd` and then ends the stream; a send that fails (the relay
// side closed, or ten seconds without progress) ends it early.
class Feeder {
 public:
  Feeder(int fd, const Bytes& data)
      : m_thread([fd, &data] {
          SetTimeout(fd, SO_SNDTIMEO, 10000);
          try {
            SendAll(fd, data.data(), data.size());
          } catch (...) {
          }
          ::shutdown(fd, SHUT_WR);
        }) {}
  ~Feeder() { m_thread.join(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  std::thread m_thread;
};

TEST_F(SocketOptionsTest, ATimeoutHoldsUnderAStreamOfSignals) {
  struct Row {
    const char* name;
    std::function<void(RawPair& in, RawPair& out)> call;
  };
  const Bytes data = RandomBytes(64u << 20);
  const Row rows[] = {
      {"WriteAll under a write timeout, the peer never reads",
       [&](RawPair& in, RawPair&) {
         Socket s(in.near.Release());
         s.SetWriteTimeout(300);
         s.WriteAll(data.data(), static_cast<ssize_t>(data.size()));
       }},
      {"RelaySocket, `from` under a read timeout and silent",
       [](RawPair& in, RawPair& out) {
         Socket from(in.near.Release());
         Socket to(out.near.Release());
         from.SetReadTimeout(300);
         RelaySocket(from, to);
       }},
      {"RelaySocket, `to` under a write timeout, its peer never reads",
       [&](RawPair& in, RawPair& out) {
         Socket from(in.near.Release());
         Socket to(out.near.Release());
         to.SetWriteTimeout(300);
         Feeder feeder(in.far.Get(), data);
         try {
           RelaySocket(from, to);
         } catch (...) {
           from.Close();  // the feeder's next send fails, so it ends
           throw;
         }
       }},
  };
  for (const Row& row : rows) {
    for (int flags : {SA_RESTART, 0}) {
      SCOPED_TRACE(std::string(row.name) + (flags == SA_RESTART ? ", SA_RESTART" : ", no SA_RESTART"));
      const int descriptors = OpenDescriptorCount();
      {
        RawPair in, out;
        int error = 0;
        const auto start = Clock::now();
        {
          // Five seconds at most, so that a call that never times out under them still ends.
          SignalStorm storm(::pthread_self(), flags, std::chrono::milliseconds(50), std::chrono::seconds(5));
          try {
            row.call(in, out);
          } catch (const SocketException&) {
            error = LastSocketError();
          }
        }
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(error, EAGAIN) << SocketErrorText(error).c_str();
        EXPECT_GE(elapsed, 300);
        EXPECT_LT(elapsed, 2000);
      }
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
  }
}

TEST_F(SocketOptionsTest, ARelayResumedAfterAStallDeliversTheWholeStream) {
  struct Row {
    const char* name;
    int writeTimeout;  // on `to`; 0: none
    bool nonBlocking;  // `to`
  };
  const Row rows[] = {
      {"`to` under a write timeout", 100, false},
      {"a non-blocking `to`", 0, true},
  };
  const Bytes data = RandomBytes(16u << 20, 5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int descriptors = OpenDescriptorCount();
    StalledRelayOutcome outcome = RelayWithStalls(data, [&](Socket&, Socket& to) {
      if (row.writeTimeout > 0) to.SetWriteTimeout(row.writeTimeout);
      if (row.nonBlocking) ::fcntl(to.GetHandle(), F_SETFL, ::fcntl(to.GetHandle(), F_GETFL) | O_NONBLOCK);
    });
    EXPECT_EQ(outcome.otherError, 0) << SocketErrorText(outcome.otherError).c_str();
    EXPECT_TRUE(outcome.ended);
    EXPECT_GT(outcome.stalls, 0) << "the relay never stalled, so the test showed nothing";
    ASSERT_EQ(outcome.received.size(), data.size()) << "after " << outcome.stalls << " stalls";
    EXPECT_EQ(Checksum(outcome.received), Checksum(data));
    for (const std::string& check : recorder.Checks()) EXPECT_EQ(check, "0");
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(SocketOptionsTest, AWriteCutShortNamesWhatCutIt) {
  struct Row {
    const char* name;
    int writeTimeout;   // 0: none
    int signalAfter;    // ms; -1: no signal
    int shutDownAfter;  // ms, by another thread; -1: no shut-down
    int reason;
  };
  const Row rows[] = {
      {"ShutDown(SHUT_WR) by another thread", 0, -1, 200, EPIPE},
      {"ShutDown(SHUT_WR) under a write timeout", 3000, -1, 200, EPIPE},
      {"a signal before the write timeout", 3000, 200, -1, EINTR},
      {"the write timeout", 300, -1, -1, EAGAIN},
  };
  struct sigaction quiet {
  }, previous{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ::sigaction(SIGUSR1, &quiet, &previous);
  const Bytes data = RandomBytes(64u << 20);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair;  // the server never reads
    if (row.writeTimeout > 0) pair.client.SetWriteTimeout(row.writeTimeout);
    const pthread_t writer = ::pthread_self();
    std::atomic<bool> returned{false};
    std::thread other([&] {
      std::this_thread::sleep_for(milliseconds(row.signalAfter >= 0 ? row.signalAfter : row.shutDownAfter));
      if (row.signalAfter >= 0) ::pthread_kill(writer, SIGUSR1);
      if (row.shutDownAfter >= 0) pair.client.ShutDown(SHUT_WR);
      // A write that nothing above ended (one row has no write timeout) is ended by a reset from
      // the server's side, so that the row fails with that reason instead of hanging.
      for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
      if (!returned.load()) {
        const linger abort{1, 0};
        ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        pair.server.Reset();
      }
    });
    int error = 0;
    const auto start = Clock::now();
    try {
      pair.client.Write(data.data(), static_cast<ssize_t>(data.size()));
    } catch (const SocketException&) {
      error = LastSocketError();
    }
    returned = true;
    other.join();
    EXPECT_EQ(error, row.reason) << SocketErrorText(error).c_str();
    EXPECT_LT(Clock::now() - start, milliseconds(10000));
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// True when a connection waits at `listener` within `milliseconds`.
bool ConnectionArrives(int listener, int milliseconds) {
  pollfd entry{listener, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) == 1;
}

TEST_F(SocketOptionsTest, AConnectThatTimedOutNeverConnectsLater) {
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
      if (row.writeTimeout > 0) client.SetWriteTimeout(row.writeTimeout);
      const auto start = Clock::now();
      EXPECT_THROW(client.Connect(Loopback(), listener.port, row.connectTimeout), SocketException);
      EXPECT_EQ(LastSocketError(), ETIMEDOUT) << SocketErrorText(LastSocketError()).c_str();
      EXPECT_LT(Clock::now() - start, milliseconds(5000));

      // The backlog drains; the system would retry the abandoned attempt's SYN within about a second.
      for (size_t i = 0; i < queued.size(); ++i) {
        ASSERT_TRUE(ConnectionArrives(listener.socket.Get(), 2000));
        Fd accepted(::accept(listener.socket.Get(), nullptr, nullptr));
      }
      EXPECT_FALSE(ConnectionArrives(listener.socket.Get(), 2500)) << "the abandoned attempt connected after all";
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      EXPECT_EQ(::getpeername(client.GetHandle(), reinterpret_cast<sockaddr*>(&peer), &length), -1);
      EXPECT_EQ(errno, ENOTCONN);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

// Two UDP sockets on 127.0.0.1, each connected to the other.
struct UdpPair {
  UdpPair() : near(RawSocket(SOCK_DGRAM)), far(RawSocket(SOCK_DGRAM)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback().m_addr;
    ::bind(near.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::bind(far.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    sa.sin_port = htons(static_cast<uint16_t>(LocalPort(far.Get())));
    ::connect(near.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    sa.sin_port = htons(static_cast<uint16_t>(LocalPort(near.Get())));
    ::connect(far.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  Fd near;
  Fd far;
};

// The bytes waiting at `fd`, without waiting and without taking them.
ssize_t Waiting(int fd) {
  unsigned char buffer[4096];
  return ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
}

TEST_F(SocketOptionsTest, ARelayWithADatagramSocketFailsBeforeAnyByteMoves) {
  for (bool datagramFrom : {true, false}) {
    SCOPED_TRACE(datagramFrom ? "`from` is a datagram socket" : "`to` is a datagram socket");
    recorder.Clear();
    UdpPair udp;
    RawPair tcp;
    const char text[] = "a datagram";
    if (datagramFrom) {
      ASSERT_EQ(::send(udp.far.Get(), text, sizeof text, 0), static_cast<ssize_t>(sizeof text));
      ASSERT_EQ(::send(udp.far.Get(), text, 0, 0), 0);  // an empty one, which must not pass for an end
    } else {
      SendAll(tcp.far.Get(), text, sizeof text);
      ::shutdown(tcp.far.Get(), SHUT_WR);
    }
    Socket from(datagramFrom ? udp.near.Release() : tcp.near.Release());
    Socket to(datagramFrom ? tcp.near.Release() : udp.near.Release());
    const int descriptors = OpenDescriptorCount();
    EXPECT_THROW(RelaySocket(from, to), SocketException);
    EXPECT_EQ(LastSocketError(), EINVAL);
    EXPECT_EQ(recorder.Checks(), Strings{"0"});
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(Waiting(from.GetHandle()), static_cast<ssize_t>(sizeof text)) << "nothing was taken from `from`";
    EXPECT_EQ(Waiting(datagramFrom ? tcp.far.Get() : udp.far.Get()), -1) << "nothing reached `to`'s peer";
  }
}

TEST_F(SocketOptionsTest, SetKeepAliveOverTheSystemsCapsChangesNothing) {
  struct Row {
    int idle, interval, count;
  };
  const Row rows[] = {{20, 32768, 4}, {20, 6, 128}, {32768, 6, 4}, {20, 32768, 128}};
  for (bool earlier : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(earlier ? "after SetKeepAlive(10, 5, 3): " : "on a new socket: ") +
                   std::to_string(row.idle) + ", " + std::to_string(row.interval) + ", " + std::to_string(row.count));
      Socket s(-1);
      s.Create(AF_INET, SOCK_STREAM, 0);
      if (earlier) s.SetKeepAlive(10, 5, 3);
      const int fd = s.GetHandle();
      const int before[4] = {IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                             IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT)};
      recorder.Clear();
      EXPECT_THROW(s.SetKeepAlive(row.idle, row.interval, row.count), SocketException);
      EXPECT_EQ(LastSocketError(), EINVAL);
      EXPECT_EQ(recorder.Checks(), Strings{"0"});
      EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), before[0]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), before[1]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), before[2]);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), before[3]);
    }
  }
}

}  // namespace
}  // namespace orvo::test
