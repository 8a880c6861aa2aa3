// ShutDown from another thread stops a call blocked on the same Socket: each blocking call, with
// the narrowest `how` that stops it and with SHUT_RDWR, on real loopback.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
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

typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;

// Everything a row may block on. Every socket gets three-second timeouts, so a call that
// ShutDown fails to stop ends the test with a wrong outcome instead of hanging it.
struct Scene {
  Scene() {
    udp.Create(AF_INET, SOCK_DGRAM, 0);
    udp.Bind(Loopback(), 0);
    for (Socket* socket : {&pair.client, &second.client, &listener.socket, &udp}) {
      socket->SetReadTimeout(3000);
      socket->SetWriteTimeout(3000);
    }
  }
  // Fills the send side of `pair.client` until the system takes nothing more.
  void FillClient() {
    const std::vector<unsigned char> chunk(1 << 16, 1);
    for (int i = 0; i < 4096 && pair.client.TryWrite(chunk.data(), static_cast<ssize_t>(chunk.size())) != -1; ++i) {
    }
  }
  TcpPair pair;
  TcpPair second;
  ListeningSocket listener{4};
  Socket udp{-1};
};

std::string Threw() { return "throws errno " + std::to_string(LastSocketError()); }

struct Row {
  const char* name;
  int how;  // the narrowest that stops it; SHUT_RDWR is tried too
  std::function<Socket&(Scene&)> target;
  std::function<std::string(Scene&)> call;  // blocks until ShutDown
  std::string expected;
};

const octet_t kBlock[1 << 16] = {};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"Accept", SHUT_RD, [](Scene& s) -> Socket& { return s.listener.socket; },
       [](Scene& s) {
         std::unique_ptr<Socket> accepted(s.listener.socket.Accept());
         return accepted ? std::string("a connection") : "null, errno " + std::to_string(LastSocketError());
       },
       "null, errno " + std::to_string(EINVAL)},
      {"Read", SHUT_RD, [](Scene& s) -> Socket& { return s.pair.client; },
       [](Scene& s) {
         octet_t buffer[16];
         return std::to_string(s.pair.client.Read(buffer, sizeof buffer));
       },
       "0"},
      {"ReadFrom on UDP", SHUT_RD, [](Scene& s) -> Socket& { return s.udp; },
       [](Scene& s) {
         octet_t buffer[16];
         IPAddress from(IPAddress(10, 9, 8, 7));
         SOCKET_PORT fromPort = 77;
         ssize_t n = s.udp.ReadFrom(buffer, sizeof buffer, from, fromPort);
         const bool kept = from == IPAddress(10, 9, 8, 7) && fromPort == 77;
         return std::to_string(n) + (kept ? ", sender kept" : ", sender changed");
       },
       "0, sender kept"},
      {"WaitReadable", SHUT_RD, [](Scene& s) -> Socket& { return s.pair.client; },
       [](Scene& s) { return std::string(s.pair.client.WaitReadable(3000) ? "true" : "false"); }, "true"},
      {"RelaySocket", SHUT_RD, [](Scene& s) -> Socket& { return s.pair.client; },
       [](Scene& s) {
         try {
           return "moved " + std::to_string(RelaySocket(s.pair.client, s.second.client));
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "moved 0"},
      {"Write", SHUT_WR, [](Scene& s) -> Socket& { return s.pair.client; },
       [](Scene& s) {
         s.FillClient();
         try {
           s.pair.client.Write(kBlock, sizeof kBlock);
           return std::string("sent");
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "throws errno " + std::to_string(EPIPE)},
      {"Write, part gone", SHUT_WR, [](Scene& s) -> Socket& { return s.pair.client; },
       [](Scene& s) {
         // Far more than the buffers take: the send blocks after moving part of it.
         static const std::vector<octet_t> big(32u << 20);
         try {
           s.pair.client.Write(big.data(), static_cast<ssize_t>(big.size()));
           return std::string("sent");
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "throws errno " + std::to_string(EPIPE)},
      {"SendFile", SHUT_WR, [](Scene& s) -> Socket& { return s.pair.client; },
       [](Scene& s) {
         s.FillClient();
         // A file of 32 MiB in memory that holds no pages: far more than the buffers take.
         Fd file(::memfd_create("shutdown", MFD_CLOEXEC));
         if (file.Get() < 0 || ::ftruncate(file.Get(), 32 << 20) != 0) return std::string("no file");
         try {
           s.pair.client.SendFile(file.Get(), 0, -1);
           return std::string("sent");
         } catch (const SocketException&) {
           return Threw();
         }
       },
       "throws errno " + std::to_string(EPIPE)},
      {"WriteAll", SHUT_WR, [](Scene& s) -> Socket& { return s.pair.client; },
       [](Scene& s) {
         s.FillClient();
         try {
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

class SocketShutDownTest : public CheckedTest {};

TEST_F(SocketShutDownTest, StopsEveryBlockedCallOnTheSameSocket) {
  for (const Row& row : Rows()) {
    for (int how : {row.how, static_cast<int>(SHUT_RDWR)}) {
      SCOPED_TRACE(std::string(row.name) + ", how " + std::to_string(how));
      Scene scene;
      std::string outcome;
      std::atomic<bool> returned{false};
      std::thread blocked([&] {
        outcome = row.call(scene);
        returned = true;
      });
      std::this_thread::sleep_for(milliseconds(150));
      EXPECT_FALSE(returned.load()) << "returned before the ShutDown: " << outcome;
      const auto start = Clock::now();
      row.target(scene).ShutDown(how);
      blocked.join();
      EXPECT_LT(Clock::now() - start, milliseconds(2500)) << "ended by its timeout, not by the ShutDown";
      EXPECT_EQ(outcome, row.expected);
    }
  }
}

}  // namespace
}  // namespace orvo::test
