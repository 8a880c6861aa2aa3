/*
 * Runs TcpSettings against real kernel sockets and pipes instead of mocks. A test fills in the
 * settings, calls Apply or SetSendReceiveBuffers on a handle, and then compares the answer, the
 * options read back with IntOption, and the traces and checks held by the recorder. The recorder
 * collects across a whole test, so it has to be cleared before every table row or second scenario.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

class TcpSettingsTest : public CheckedTest {};

// Linux doubles a requested buffer size, so the size read back differs and is traced.
TEST_F(TcpSettingsTest, SizeTheKernelChangesIsTracedWithItsValue) {
  struct Row {
    const char* name;
    // A negative size means the buffer is not requested: the loop below then expects no trace for
    // it.
    ssize_t sendBufSize;
    ssize_t recBufSize;
  };
  const Row rows[] = {
      {"send size", 8192, -1},
      {"receive size", -1, 8192},
      {"both sizes", 16384, 32768},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the second row would also find the traces of the first and the comparison
    // would fail.
    recorder.Clear();
    Fd socket = RawSocket(SOCK_STREAM);
    TcpSettings settings;
    settings.sendBufSize = row.sendBufSize;
    settings.recBufSize = row.recBufSize;
    const bool result = settings.Apply(socket.Get());
    EXPECT_TRUE(result);
    // Built in the order send, then receive, so the comparison also fixes the order of the two
    // steps. The row "both sizes" expects two lines, the send buffer first.
    std::vector<std::string> expected;
    if (row.sendBufSize >= 0) {
      // Read from the socket rather than computed as twice the request, so the expectation still
      // holds where a system limit caps the size.
      int actual = IntOption(socket.Get(), SOL_SOCKET, SO_SNDBUF);
      // An unchanged size would leave no difference to trace, and the row would prove nothing, so
      // the test stops here.
      ASSERT_NE(actual, row.sendBufSize) << "the kernel kept the size as requested";
      expected.push_back("??? Send buffer set to " + std::to_string(actual) + "\n");
    }
    if (row.recBufSize >= 0) {
      int actual = IntOption(socket.Get(), SOL_SOCKET, SO_RCVBUF);
      ASSERT_NE(actual, row.recBufSize) << "the kernel kept the size as requested";
      expected.push_back("??? Receive buffer set to " + std::to_string(actual) + "\n");
    }
    EXPECT_EQ(recorder.Traces(), expected);
    EXPECT_TRUE(recorder.Checks().empty());
  }
}

TEST_F(TcpSettingsTest, ApplyLeavesTheSocketWithTheseOptions) {
  struct Row {
    const char* name;
    bool enableNagle;
    bool enableKeepAlive;
    bool result;
    bool noDelay;
    bool keepAlive;
    std::vector<std::string> checks;
  };
  const Row rows[] = {
      {"defaults set no-delay", false, false, true, true, false, {}},
      {"Nagle left alone", true, false, true, false, false, {}},
      {"keep-alive set, then reported before Nagle", false, true, false, false, true, {"0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    Fd socket = RawSocket(SOCK_STREAM);
    // Both options must start out off. Otherwise a value found on afterwards could not be credited
    // to Apply.
    ASSERT_EQ(IntOption(socket.Get(), IPPROTO_TCP, TCP_NODELAY), 0);
    ASSERT_EQ(IntOption(socket.Get(), SOL_SOCKET, SO_KEEPALIVE), 0);
    TcpSettings settings;
    settings.enableNagle = row.enableNagle;
    settings.enableKeepAlive = row.enableKeepAlive;
    const bool result = settings.Apply(socket.Get());
    EXPECT_EQ(result, row.result);
    // The kernel promises a nonzero reading for an enabled option, not a particular number, hence
    // the comparison with 0.
    EXPECT_EQ(IntOption(socket.Get(), IPPROTO_TCP, TCP_NODELAY) != 0, row.noDelay);
    EXPECT_EQ(IntOption(socket.Get(), SOL_SOCKET, SO_KEEPALIVE) != 0, row.keepAlive);
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_TRUE(recorder.Traces().empty()) << ::testing::PrintToString(recorder.Traces());
  }
}

// Failures the kernel gives on demand: no TCP options on a UDP socket, no socket options
// on a pipe, and no call at all on the invalid handle.
TEST_F(TcpSettingsTest, KernelRefusalsAreTracedAndAnswerFalse) {
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Fd pipeRead(pipeEnds[0]);
  Fd pipeWrite(pipeEnds[1]);
  Fd udp = RawSocket(SOCK_DGRAM);
  struct Row {
    const char* name;
    int handle;
    ssize_t sendBufSize;
    ssize_t recBufSize;
    // One line per row shows that Apply stops at the first failure. The row "send size on a pipe"
    // asks for both sizes, yet neither the receive size nor the no-delay step, which a pipe would
    // refuse too, leaves a trace.
    std::vector<std::string> traces;
    // Kernel refusals are traced without a check; the invalid handle is the one row that also
    // records a failed check.
    std::vector<std::string> checks;
  };
  const Row rows[] = {
      {"no-delay on UDP", udp.Get(), -1, -1, {"Disabling nagle failed\n"}, {}},
      {"send size on a pipe", pipeWrite.Get(), 8192, 8192, {"SetSendBufSize failed\n"}, {}},
      {"receive size on a pipe", pipeRead.Get(), -1, 8192, {"SetRecvBufSize failed\n"}, {}},
      {"invalid handle", -1, -1, -1, {"Disabling nagle failed\n"}, {"hSocket != (SOCKET)(~0)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    TcpSettings settings;
    settings.sendBufSize = row.sendBufSize;
    settings.recBufSize = row.recBufSize;
    const bool result = settings.Apply(row.handle);
    EXPECT_FALSE(result);
    EXPECT_EQ(recorder.Traces(), row.traces);
    EXPECT_EQ(recorder.Checks(), row.checks);
  }
}

// The same refusal that makes Apply answer false surfaces here as a SocketException, with the same
// trace line plus the check "0".
TEST_F(TcpSettingsTest, SetSendReceiveBuffersThrowsWhenTheKernelRefuses) {
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Fd pipeRead(pipeEnds[0]);
  Fd pipeWrite(pipeEnds[1]);
  TcpSettings settings;
  settings.sendBufSize = 8192;
  EXPECT_THROW(settings.SetSendReceiveBuffers(pipeWrite.Get()), SocketException);
  EXPECT_EQ(recorder.Traces(), std::vector<std::string>{"SetSendBufSize failed\n"});
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});

  // Drops the "0" recorded by the failing call, so that the empty list below speaks for the
  // successful call alone.
  recorder.Clear();
  Fd socket = RawSocket(SOCK_STREAM);
  EXPECT_NO_THROW(settings.SetSendReceiveBuffers(socket.Get()));
  EXPECT_TRUE(recorder.Checks().empty());
  // Apply with the default enableNagle would have switched no-delay on, so a 0 here shows that
  // this method skips that step.
  EXPECT_EQ(IntOption(socket.Get(), IPPROTO_TCP, TCP_NODELAY), 0) << "only the sizes are applied";
}

}  // namespace
}  // namespace orvo::test
