// Gathered writes through the system-call fake: the calls they make, their checks, and each of
// their system calls (and SendFile's, in the same table) failing.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/FakeCallNames.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

class SocketGatherCallsTest : public fake::FakeTest {};

// A header and a body are one system call: small pieces joined into one send, larger ones one
// sendmsg of their buffers.
TEST_F(SocketGatherCallsTest, AHeaderAndABodyGoInOneSystemCall) {
  struct Row {
    const char* name;
    std::vector<size_t> sizes;
    const char* function;  // the one call made
    int buffers;           // sendmsg: the buffers passed
  };
  const Row rows[] = {
      {"HTTP header and a 4 KiB body", {200, 4096}, "send", 0},
      {"16 pieces of 32 bytes", std::vector<size_t>(16, 32), "send", 0},
      {"8 KiB in all", {4096, 0, 4096}, "send", 0},
      {"one byte over 8 KiB", {4096, 0, 4097}, "sendmsg", 2},
      {"header and a 64 KiB body", {200, 65536}, "sendmsg", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair;
    std::vector<Bytes> pieces;
    std::vector<ConstBuffer> buffers;
    Bytes expected;
    for (size_t size : row.sizes) {
      pieces.push_back(RandomBytes(size + 1, static_cast<unsigned>(pieces.size())));
      buffers.push_back(ConstBuffer{pieces.back().data(), static_cast<ssize_t>(size)});
      expected.insert(expected.end(), pieces.back().begin(), pieces.back().end() - 1);
    }
    fake::Recording recording;
    pair.client.WriteAll(buffers.data(), static_cast<int>(buffers.size()));
    const auto calls = recording.Stop();
    ASSERT_EQ(fake::Names(calls), Strings{row.function});
    EXPECT_EQ(calls[0].count, static_cast<long>(expected.size()));
    EXPECT_EQ(calls[0].flags, MSG_NOSIGNAL);
    if (row.buffers > 0) {
      EXPECT_EQ(calls[0].iovecCount, row.buffers);
    }
    EXPECT_EQ(ReadExactly(pair.server.Get(), expected.size()), expected);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

// Each call takes up to IOV_MAX buffers; after a short one (the fake moves nothing for it) and
// after an interrupt the next goes on from where the last stopped.
TEST_F(SocketGatherCallsTest, GatheredWriteAllGoesOnAfterShortAndInterruptedCalls) {
  TcpPair pair;
  const Bytes pool = RandomBytes(12000, 3);
  std::vector<ConstBuffer> buffers;
  for (int i = 0; i < 3000; ++i) buffers.push_back(ConstBuffer{pool.data() + 4 * i, 4});
  fake::Inject("sendmsg", -1, EINTR);
  fake::Inject("sendmsg", 10);
  fake::Recording recording;
  pair.client.WriteAll(buffers.data(), 3000);
  const auto sends = CallsTo(recording.Stop(), "sendmsg");
  ASSERT_EQ(sends.size(), 5u);
  EXPECT_EQ(sends[0].iovecCount, IOV_MAX);  // interrupted
  EXPECT_EQ(sends[1].iovecCount, IOV_MAX);  // 10 bytes taken: two buffers and half the third
  EXPECT_EQ(sends[2].iovecCount, IOV_MAX);
  EXPECT_EQ(sends[2].count, 2 + 4 * (IOV_MAX - 1));
  EXPECT_EQ(sends[3].iovecCount, IOV_MAX);
  EXPECT_EQ(sends[4].iovecCount, 3000 - 2 - 2 * IOV_MAX);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 11990), Bytes(pool.begin() + 10, pool.end()));
  EXPECT_TRUE(recorder.Checks().empty());
}

// A bad argument is found before anything is sent: the check's text, then the failure path
// with EINVAL (EBADF for a closed socket).
TEST_F(SocketGatherCallsTest, ChecksComeFirstAndNothingIsSent) {
  const char bytes[4] = {1, 2, 3, 4};
  const ConstBuffer good{bytes, 4};
  const ConstBuffer negative{bytes, -1};
  const ConstBuffer nullData{nullptr, 4};
  const ConstBuffer afterNegative[] = {good, negative};
  const ConstBuffer afterNull[] = {good, nullData};
  struct Row {
    const char* name;
    std::function<void(Socket&)> call;
    Strings checks;
    int error;
  };
  const Row rows[] = {
      {"WriteAll on a closed socket", [&](Socket&) { Socket(-1).WriteAll(&good, 1); }, {kOpenCheck, "0"}, EBADF},
      {"null buffers", [](Socket& s) { s.WriteAll(nullptr, 1); }, {"buffers != __null", "0"}, EINVAL},
      {"negative count", [&](Socket& s) { s.WriteAll(&good, -1); }, {"count >= 0", "0"}, EINVAL},
      {"negative count, null buffers", [](Socket& s) { s.WriteAll(nullptr, -1); }, {"count >= 0", "0"}, EINVAL},
      {"a negative size", [&](Socket& s) { s.WriteAll(afterNegative, 2); }, {"buffers[i].size >= 0", "0"}, EINVAL},
      {"null data", [&](Socket& s) { s.WriteAll(afterNull, 2); }, {"buffers[i].data != __null", "0"}, EINVAL},
      {"SendFile on a closed socket", [](Socket&) { Socket(-1).SendFile(0, 0, 1); }, {kOpenCheck, "0"}, EBADF},
      {"negative file", [](Socket& s) { s.SendFile(-1, 0, 1); }, {"fileHandle >= 0", "0"}, EINVAL},
      {"negative offset", [](Socket& s) { s.SendFile(0, -1, 1); }, {"offset >= 0", "0"}, EINVAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair;
    pair.client.WriteAll({good});  // an earlier count, which a failed check must not leave
    recorder.Clear();
    fake::Recording recording;
    EXPECT_THROW(row.call(pair.client), SocketException);
    EXPECT_EQ(recording.Stop().size(), 0u) << "a system call was made";
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(LastSocketError(), row.error);
    EXPECT_EQ(LastTransferCount(), 0);
  }
  // Nothing at all to send: one send of nothing, so that a dead socket says so.
  TcpPair pair;
  fake::Recording recording;
  pair.client.WriteAll(nullptr, 0);
  pair.client.WriteAll({{nullptr, 0}, {bytes, 0}});
  EXPECT_EQ(fake::Names(recording.Stop()), (Strings{"send", "send"}));
}

// Each system call of the gathered and file sends failing: SocketException with the injected
// reason, no descriptor left behind, and a socket that still carries bytes afterwards.
TEST_F(SocketGatherCallsTest, EachFailingCallEndsInItsChannel) {
  const Bytes data = RandomBytes(100000, 6);
  octet_t bytes[16] = {};
  const Bytes large(8192, 1);
  struct Injection {
    const char* function;
    long result;
    int error;
  };
  struct Row {
    const char* name;
    std::vector<Injection> injections;  // the last one is the failure
    bool pipe;                          // SendFile from a pipe instead of a file
    ssize_t counted;                    // LastTransferCount(): what the calls said they took
  };
  const Row rows[] = {
      {"sendmsg", {{"sendmsg", -1, EPIPE}}, false, 0},
      {"sendmsg after a short one", {{"sendmsg", 3, 0}, {"sendmsg", -1, ECONNRESET}}, false, 3},
      {"send of joined pieces", {{"send", -1, EPIPE}}, false, 0},
      {"sendfile", {{"sendfile", -1, EIO}}, false, 0},
      {"sendfile after a partial one", {{"sendfile", 100, 0}, {"sendfile", -1, EPIPE}}, false, 100},
      {"sendfile refused after bytes moved", {{"sendfile", 100, 0}, {"sendfile", -1, EINVAL}}, false, 100},
      {"pread", {{"sendfile", -1, EINVAL}, {"pread", -1, EIO}}, false, 0},
      {"read", {{"sendfile", -1, ESPIPE}, {"pread", -1, ESPIPE}, {"read", -1, EIO}}, true, 0},
      {"send of the copying path", {{"sendfile", -1, EINVAL}, {"send", -1, ECONNRESET}}, false, 0},
  };
  Fd file = MemoryFile(data);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = OpenDescriptorCount();
    {
      TcpPair pair;
      int ends[2] = {-1, -1};
      if (row.pipe) {
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      }
      Fd readEnd(ends[0]);
      Fd writeEnd(ends[1]);
      pair.client.WriteAll(bytes, 1);  // an earlier count, which the failure must replace
      recorder.Clear();
      for (const Injection& injection : row.injections) {
        fake::Inject(injection.function, injection.result, injection.error);
      }
      const std::string failing = row.injections.back().function;
      fake::Recording recording;
      if (failing == "sendmsg") {
        EXPECT_THROW(pair.client.WriteAll({{large.data(), 8192}, {large.data(), 8}}), SocketException);
      } else if (std::string(row.name) == "send of joined pieces") {
        EXPECT_THROW(pair.client.WriteAll({{bytes, 8}, {bytes + 8, 8}}), SocketException);
      } else {
        EXPECT_THROW(pair.client.SendFile(row.pipe ? readEnd.Get() : file.Get(), 0, -1), SocketException);
      }
      EXPECT_FALSE(CallsTo(recording.Stop(), failing).empty());
      EXPECT_EQ(LastSocketError(), row.injections.back().error);
      EXPECT_EQ(LastTransferCount(), row.counted);
      EXPECT_EQ(recorder.Checks(), Strings{"0"});
      EXPECT_TRUE(pair.client.IsOpen());
      pair.client.Write(reinterpret_cast<const octet_t*>("ok"), 2);
      pair.client.ShutDown(SHUT_WR);
      const Bytes received = ReadAll(pair.server.Get());
      ASSERT_GE(received.size(), 2u);
      EXPECT_EQ(Bytes(received.end() - 2, received.end()), Bytes({'o', 'k'}));
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

}  // namespace
}  // namespace orvo::test
