// TryRead and TryWrite on real loopback: what is waiting now, the end of the stream, a full
// buffer, a reset peer, and the checks of their blocking twins.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

using Strings = std::vector<std::string>;

class SocketTryTest : public CheckedTest {};

// Leaves EINVAL in LastSocketError(), from an accept on a socket that is not listening (a null
// result, with no check failure), so that a call that forgets to record its reason cannot pass.
void PoisonLastSocketError() {
  Socket notListening(-1);
  notListening.Create(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(notListening.Accept(), nullptr);
  ASSERT_EQ(LastSocketError(), EINVAL);
}

TEST_F(SocketTryTest, TryReadGivesWhatWaitsNowAndTheEndOfTheStream) {
  TcpPair pair;
  octet_t buffer[16];
  PoisonLastSocketError();
  EXPECT_EQ(pair.client.TryRead(buffer, sizeof buffer), -1) << "nothing waiting";
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_TRUE(IsBlocking(pair.client));

  SendAll(pair.server.Get(), "abc", 3);
  ASSERT_TRUE(pair.client.WaitReadable(2000));
  EXPECT_EQ(pair.client.TryRead(buffer, 2), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ab");
  EXPECT_EQ(pair.client.TryRead(buffer, sizeof buffer), 1);
  EXPECT_EQ(pair.client.TryRead(buffer, 0), 0);

  // The same socket still blocks in Read, which then gets the next bytes.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAll(pair.server.Get(), "d", 1);
    ::shutdown(pair.server.Get(), SHUT_WR);
  });
  EXPECT_EQ(pair.client.Read(buffer, sizeof buffer), 1);
  later.join();
  ASSERT_TRUE(pair.client.WaitReadable(2000));
  EXPECT_EQ(pair.client.TryRead(buffer, sizeof buffer), 0) << "end of stream";
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(SocketTryTest, TryWriteTakesWhatFitsAndLosesNothing) {
  TcpPair pair;
  const std::vector<unsigned char> data = RandomBytes(1 << 20);
  std::vector<unsigned char> sent;
  bool full = false;
  for (int i = 0; i < 4096 && !full; ++i) {
    ssize_t taken = pair.client.TryWrite(data.data(), static_cast<ssize_t>(data.size()));
    if (taken == -1) {
      full = true;
    } else {
      EXPECT_LE(taken, static_cast<ssize_t>(data.size()));
      sent.insert(sent.end(), data.begin(), data.begin() + taken);
    }
  }
  ASSERT_TRUE(full) << "the buffers never filled";
  PoisonLastSocketError();
  EXPECT_EQ(pair.client.TryWrite(data.data(), static_cast<ssize_t>(data.size())), -1);
  EXPECT_EQ(LastSocketError(), EAGAIN);
  EXPECT_TRUE(IsBlocking(pair.client));
  EXPECT_EQ(pair.client.TryWrite(data.data(), 0), 0);

  std::vector<unsigned char> received;
  std::thread reader([&] { received = ReadAll(pair.server.Get()); });
  pair.client.WriteAll(data.data(), 100);  // the blocking twin goes on where it stopped
  sent.insert(sent.end(), data.begin(), data.begin() + 100);
  pair.client.ShutDown(SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(Checksum(received), Checksum(sent));
}

TEST_F(SocketTryTest, TryWriteToAResetPeerFailsWithoutSigpipe) {
  TcpPair pair;
  // Linger switched on with a time of 0 makes the close send a reset instead of an orderly end of
  // stream.
  linger abortive{1, 0};
  ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  pair.server.Reset();
  // A pending socket error also counts as readable, so this returns once the reset has arrived.
  ASSERT_TRUE(pair.client.WaitReadable(2000));
  bool threw = false;
  // An unhandled SIGPIPE would end the whole process, so reaching the assertions after the loop is
  // part of the proof.
  for (int i = 0; i < 3 && !threw; ++i) {
    try {
      pair.client.TryWrite(reinterpret_cast<const octet_t*>("x"), 1);
    } catch (const SocketException&) {
      threw = true;
    }
  }
  ASSERT_TRUE(threw);
  EXPECT_TRUE(LastSocketError() == ECONNRESET || LastSocketError() == EPIPE) << LastSocketError();
}

// One call with bad arguments: the checks it reports, in order, and the reason it leaves.
struct BadCall {
  const char* name;
  bool closed;  // made on a Socket that holds no handle
  std::function<ssize_t(Socket&, octet_t*)> call;
  Strings checks;
  int error;
};

TEST_F(SocketTryTest, MakeTheChecksOfTheirBlockingTwinsInOrder) {
  // The expected texts are the checked expressions after macro expansion, which is why NULL
  // appears as __null. A null buffer is refused even with a count of 0.
  const std::vector<BadCall> rows = {
      {"TryRead closed", true, [](Socket& s, octet_t* b) { return s.TryRead(b, 4); }, {kOpenCheck, "0"}, EBADF},
      {"TryRead null",
       false,
       [](Socket& s, octet_t*) { return s.TryRead(nullptr, 4); },
       {"buffer != __null", "0"},
       EINVAL},
      {"TryRead negative",
       false,
       [](Socket& s, octet_t* b) { return s.TryRead(b, -1); },
       {"numBytesRequested >= 0", "0"},
       EINVAL},
      {"TryRead null, 0",
       false,
       [](Socket& s, octet_t*) { return s.TryRead(nullptr, 0); },
       {"buffer != __null", "0"},
       EINVAL},
      {"TryWrite closed", true, [](Socket& s, octet_t* b) { return s.TryWrite(b, 4); }, {kOpenCheck, "0"}, EBADF},
      {"TryWrite null",
       false,
       [](Socket& s, octet_t*) { return s.TryWrite(nullptr, 4); },
       {"buffer != __null", "0"},
       EINVAL},
      {"TryWrite negative",
       false,
       [](Socket& s, octet_t* b) { return s.TryWrite(b, -1); },
       {"numBytes >= 0", "0"},
       EINVAL},
  };
  for (const BadCall& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair;
    // Rows marked closed use this one; the pair is still made but left alone. Each row gets fresh
    // sockets, so no row depends on what an earlier one did.
    Socket none(-1);
    Socket& socket = row.closed ? none : pair.client;
    octet_t buffer[4] = {};
    recorder.Clear();
    EXPECT_THROW(row.call(socket, buffer), SocketException);
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(LastSocketError(), row.error);
  }
}

}  // namespace
}  // namespace orvo::test
