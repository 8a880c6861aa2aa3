// Every system call the library makes, made to fail in each way a caller meets: the failure
// comes back through its documented channel, no descriptor leaks, the object still works
// for its next operation, and nothing the caller passed is altered.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>
#include <jnUtils/StringStream>

#include "support/Loopback.h"
#include "support/ScriptedStreams.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

// How a failure reaches the caller.
enum class Channel { kReturned, kSocketException, kNull, kFalse };

const char* ChannelName(Channel channel) {
  switch (channel) {
    case Channel::kReturned:
      return "returned";
    case Channel::kSocketException:
      return "SocketException";
    case Channel::kNull:
      return "null";
    case Channel::kFalse:
      return "false";
  }
  return "?";
}

// The library operation a row makes fail; each gets a fresh setup around it.
enum class Operation {
  kCreate,
  kConnect,
  kBind,
  kListen,
  kAccept,
  kRead,
  kReadStream,
  kWrite,
  kWriteStream,
  kWriteFromStream,
  kWriteTo,
  kDisableNagle,
  kShutDown,
  kClose,
  kApplySettings,
  kApplyKeepAlive,
  kSetSendBuffer,
  kSetReceiveBuffer,
  kLocalAddress,
};

const char* OperationName(Operation operation) {
  switch (operation) {
    case Operation::kCreate:
      return "Socket::Create";
    case Operation::kConnect:
      return "Socket::Connect";
    case Operation::kBind:
      return "Socket::Bind";
    case Operation::kListen:
      return "Socket::Listen";
    case Operation::kAccept:
      return "Socket::Accept";
    case Operation::kRead:
      return "Socket::Read";
    case Operation::kReadStream:
      return "SocketToInputStreamAdapter::ReadStream";
    case Operation::kWrite:
      return "Socket::Write(buffer)";
    case Operation::kWriteStream:
      return "SocketToOutputStreamAdapter::WriteStream";
    case Operation::kWriteFromStream:
      return "Socket::Write(stream)";
    case Operation::kWriteTo:
      return "Socket::WriteTo";
    case Operation::kDisableNagle:
      return "Socket::DisableNagleAlgorithm";
    case Operation::kShutDown:
      return "Socket::ShutDown";
    case Operation::kClose:
      return "Socket::Close";
    case Operation::kApplySettings:
      return "TcpSettings::Apply";
    case Operation::kApplyKeepAlive:
      return "TcpSettings::ApplyKeepAlive";
    case Operation::kSetSendBuffer:
      return "TcpSettings::SetSendReceiveBuffers (send size)";
    case Operation::kSetReceiveBuffer:
      return "TcpSettings::SetSendReceiveBuffers (receive size)";
    case Operation::kLocalAddress:
      return "GetLocalIPAddress";
  }
  return "?";
}

struct FaultRow {
  const char* function;  // the system function that fails, on its first call in the operation
  long result;           // what it returns
  int error;             // the errno it leaves
  Operation operation;
  Channel channel;                  // how the failure must come back
  std::vector<std::string> checks;  // check failures reported, in order
  std::vector<std::string> traces;  // trace lines written, in order
};

std::string Describe(const FaultRow& row) {
  std::string text = std::string(row.function) + " -> " + std::to_string(row.result);
  if (row.error != 0) text += std::string(" (") + std::strerror(row.error) + ")";
  return text + " in " + OperationName(row.operation);
}

using C = Channel;
using O = Operation;
const std::vector<std::string> kSocketFailure = {"0"};
const std::vector<std::string> kNoHostName = {"gethostname(hostname, BUFSIZE) == 0", "0"};
const std::vector<std::string> kNoAnswer = {"h != nullptr", "0"};
const std::vector<std::string> kHostNameLine = {"Local host name = vm\n"};

const FaultRow kRows[] = {
    // Creation: the handle stays -1; the two buffer options are not examined.
    {"socket", -1, EMFILE, O::kCreate, C::kSocketException, kSocketFailure, {}},
    {"socket", -1, ENOBUFS, O::kCreate, C::kSocketException, kSocketFailure, {}},
    {"socket", -1, EINTR, O::kCreate, C::kSocketException, kSocketFailure, {}},
    {"setsockopt", -1, ENOBUFS, O::kCreate, C::kReturned, {}, {}},

    {"connect", -1, ECONNREFUSED, O::kConnect, C::kSocketException, kSocketFailure, {}},
    {"connect", -1, EINTR, O::kConnect, C::kSocketException, kSocketFailure, {}},
    {"connect", -1, ENOBUFS, O::kConnect, C::kSocketException, kSocketFailure, {}},
    {"connect", -1, EADDRINUSE, O::kConnect, C::kSocketException, kSocketFailure, {}},

    {"bind", -1, EADDRINUSE, O::kBind, C::kSocketException, kSocketFailure, {}},
    {"bind", -1, ENOBUFS, O::kBind, C::kSocketException, kSocketFailure, {}},
    {"listen", -1, EADDRINUSE, O::kListen, C::kSocketException, kSocketFailure, {}},

    // A failed accept is a null result, without a check failure.
    {"accept", -1, EMFILE, O::kAccept, C::kNull, {}, {}},
    {"accept", -1, ENOBUFS, O::kAccept, C::kNull, {}, {}},
    {"accept", -1, EINTR, O::kAccept, C::kNull, {}, {}},
    {"accept", -1, ECONNABORTED, O::kAccept, C::kNull, {}, {}},

    {"recv", -1, ECONNRESET, O::kRead, C::kSocketException, kSocketFailure, {}},
    {"recv", -1, EINTR, O::kRead, C::kSocketException, kSocketFailure, {}},
    {"recv", -1, ECONNREFUSED, O::kRead, C::kSocketException, kSocketFailure, {}},
    {"recv", -1, ENOBUFS, O::kRead, C::kSocketException, kSocketFailure, {}},
    {"recv", -1, ECONNRESET, O::kReadStream, C::kSocketException, kSocketFailure, {}},

    // A send that does not take the whole buffer is a failure too.
    {"send", -1, EPIPE, O::kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", -1, ECONNRESET, O::kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", -1, EINTR, O::kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", -1, ENOBUFS, O::kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", 999, 0, O::kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", 1, 0, O::kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", 0, 0, O::kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", -1, EPIPE, O::kWriteStream, C::kSocketException, kSocketFailure, {}},
    {"send", 10, 0, O::kWriteStream, C::kSocketException, kSocketFailure, {}},
    {"send", -1, ECONNRESET, O::kWriteFromStream, C::kSocketException, kSocketFailure, {}},
    {"send", 1399, 0, O::kWriteFromStream, C::kSocketException, kSocketFailure, {}},

    {"sendto", -1, ECONNREFUSED, O::kWriteTo, C::kSocketException, kSocketFailure, {}},
    {"sendto", -1, ENOBUFS, O::kWriteTo, C::kSocketException, kSocketFailure, {}},
    {"sendto", -1, EINTR, O::kWriteTo, C::kSocketException, kSocketFailure, {}},
    {"sendto", 99, 0, O::kWriteTo, C::kSocketException, kSocketFailure, {}},
    {"sendto", 0, 0, O::kWriteTo, C::kSocketException, kSocketFailure, {}},

    // A failed no-delay option is a check failure only.
    {"setsockopt", -1, ENOBUFS, O::kDisableNagle, C::kReturned, {"result >= 0"}, {}},

    // The results of shut-down and close are not examined.
    {"shutdown", -1, ENOTCONN, O::kShutDown, C::kReturned, {}, {}},
    {"close", -1, EINTR, O::kClose, C::kReturned, {}, {}},
    {"close", -1, EIO, O::kClose, C::kReturned, {}, {}},

    // TCP settings answer false and trace, except where the socket failure path is documented.
    {"setsockopt", -1, ENOBUFS, O::kApplySettings, C::kFalse, {}, {"Disabling nagle failed\n"}},
    {"setsockopt", -1, ENOBUFS, O::kApplyKeepAlive, C::kFalse, {}, {}},
    {"setsockopt", -1, ENOBUFS, O::kSetSendBuffer, C::kSocketException, kSocketFailure, {"SetSendBufSize failed\n"}},
    {"getsockopt", -1, ENOBUFS, O::kSetSendBuffer, C::kSocketException, kSocketFailure, {"GetSendBufSize failed\n"}},
    {"setsockopt", -1, ENOBUFS, O::kSetReceiveBuffer, C::kSocketException, kSocketFailure, {"SetRecvBufSize failed\n"}},
    {"getsockopt", -1, ENOBUFS, O::kSetReceiveBuffer, C::kSocketException, kSocketFailure, {"GetRecvBufSize failed\n"}},

    // The local address: check failures, then the socket failure path.
    {"gethostname", -1, ENAMETOOLONG, O::kLocalAddress, C::kSocketException, kNoHostName, {}},
    {"gethostbyname_r", HOST_NOT_FOUND, 0, O::kLocalAddress, C::kSocketException, kNoAnswer, kHostNameLine},
};

// Runs `call` and tells whether it threw SocketException (always with code 0) or returned.
Channel Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.m_errorCode, 0);
    return Channel::kSocketException;
  }
  return Channel::kReturned;
}

// Creates `socket` and returns its handle, read from the recorded socket call.
SOCKET CreateAndGetHandle(Socket& socket, int type) {
  fake::Recording recording;
  socket.Create(AF_INET, type, 0);
  auto calls = fake::CallsTo(recording.Calls(), "socket");
  return calls.empty() ? -1 : static_cast<SOCKET>(calls.front().result);
}

// A library socket connected to a raw peer, with its handle known.
struct Connection {
  Connection() : socket(-1) {
    RawListener listener;
    handle = CreateAndGetHandle(socket, SOCK_STREAM);
    socket.Connect(Loopback(), listener.port);
    peer = listener.Accept();
  }
  Socket socket;
  SOCKET handle = -1;
  Fd peer;
};

// No byte is waiting on `fd`.
bool NothingPending(int fd) {
  unsigned char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class FaultInjectionTest : public fake::FakeTest {
 protected:
  // Arms the row's fault, makes `call`, and checks what came back: the channel, the check
  // failures and trace lines, errno, and that the failing call was really made.
  void ExpectFault(const FaultRow& row, const std::function<Channel()>& call) {
    recorder.Clear();
    if (std::string(row.function) == "gethostbyname_r") {
      fake::InjectHostName("vm");
      fake::HostAnswer answer;
      answer.found = false;
      fake::InjectHostLookup(answer);
    } else {
      fake::Inject(row.function, row.result, row.error);
    }
    fake::Recording recording;
    errno = 0;
    const Channel channel = call();
    const int error = errno;
    const auto calls = fake::CallsTo(recording.Calls(), row.function);
    fake::Reset();

    EXPECT_EQ(ChannelName(channel), std::string(ChannelName(row.channel)));
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(recorder.Traces(), row.traces);
    ASSERT_FALSE(calls.empty()) << "the operation never called " << row.function;
    EXPECT_EQ(calls.front().result, row.result);
    // The system's reason survives the report, for a caller that catches the failure.
    if (row.result == -1 && row.channel != Channel::kReturned) {
      EXPECT_EQ(error, row.error) << "errno";
    }
    recorder.Clear();
  }

  // Whatever follows a row's fault must work without a check failure.
  void ExpectCleanFollowUp() {
    EXPECT_EQ(recorder.Checks(), std::vector<std::string>{});
    recorder.Clear();
  }

  void Run(const FaultRow& row);
};

void FaultInjectionTest::Run(const FaultRow& row) {
  const std::vector<unsigned char> payload = RandomBytes(1000, 7);
  switch (row.operation) {
    case O::kCreate: {
      Socket s(-1);
      ExpectFault(row, [&] { return Thrown([&] { s.Create(AF_INET, SOCK_STREAM, 0); }); });
      EXPECT_EQ(s.IsOpen(), row.channel == C::kReturned);
      s.Close();
      s.Create(AF_INET, SOCK_STREAM, 0);
      EXPECT_TRUE(s.IsOpen());
      break;
    }
    case O::kConnect: {
      RawListener listener;
      Socket s(-1);
      s.Create(AF_INET, SOCK_STREAM, 0);
      ExpectFault(row, [&] { return Thrown([&] { s.Connect(Loopback(), listener.port); }); });
      EXPECT_TRUE(s.IsOpen());
      s.Connect(Loopback(), listener.port);
      Fd peer = listener.Accept();
      s.Write(payload.data(), 10);
      EXPECT_EQ(ReadExactly(peer.Get(), 10), std::vector<unsigned char>(payload.begin(), payload.begin() + 10));
      break;
    }
    case O::kBind: {
      Socket s(-1);
      SOCKET handle = CreateAndGetHandle(s, SOCK_STREAM);
      ExpectFault(row, [&] { return Thrown([&] { s.Bind(Loopback(), 0); }); });
      EXPECT_TRUE(s.IsOpen());
      s.Bind(Loopback(), 0);
      EXPECT_GT(LocalPort(handle), 0);
      break;
    }
    case O::kListen: {
      Socket s(-1);
      SOCKET handle = CreateAndGetHandle(s, SOCK_STREAM);
      s.Bind(Loopback(), 0);
      ExpectFault(row, [&] { return Thrown([&] { s.Listen(4); }); });
      s.Listen(4);
      Fd client = RawConnect(LocalPort(handle));
      std::unique_ptr<Socket> accepted(s.Accept());
      EXPECT_NE(accepted, nullptr);
      break;
    }
    case O::kAccept: {
      ListeningSocket listener(4);
      Fd client = RawConnect(listener.port);
      ExpectFault(row, [&] {
        std::unique_ptr<Socket> accepted(listener.socket.Accept());
        return accepted == nullptr ? C::kNull : C::kReturned;
      });
      // The waiting connection is still there for the next accept.
      std::unique_ptr<Socket> accepted(listener.socket.Accept());
      ASSERT_NE(accepted, nullptr);
      accepted->Write(payload.data(), 10);
      EXPECT_EQ(ReadExactly(client.Get(), 10).size(), 10u);
      break;
    }
    case O::kRead:
    case O::kReadStream: {
      Connection c;
      SendAll(c.peer.Get(), "abc", 3);
      octet_t buffer[16];
      std::memset(buffer, 0xEE, sizeof buffer);
      SocketToInputStreamAdapter adapter(&c.socket);
      ExpectFault(row, [&] {
        return Thrown([&] {
          if (row.operation == O::kRead)
            c.socket.Read(buffer, sizeof buffer);
          else
            adapter.ReadStream(buffer, sizeof buffer);
        });
      });
      for (octet_t b : buffer) ASSERT_EQ(b, 0xEE) << "the failed read wrote into the buffer";
      ASSERT_EQ(c.socket.Read(buffer, sizeof buffer), 3);
      EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
      break;
    }
    case O::kWrite:
    case O::kWriteStream: {
      Connection c;
      std::vector<unsigned char> passed = payload;
      SocketToOutputStreamAdapter adapter(&c.socket);
      ExpectFault(row, [&] {
        return Thrown([&] {
          if (row.operation == O::kWrite)
            c.socket.Write(passed.data(), static_cast<ssize_t>(passed.size()));
          else
            adapter.WriteStream(passed.data(), static_cast<ssize_t>(passed.size()));
        });
      });
      EXPECT_EQ(passed, payload);
      c.socket.Write(passed.data(), static_cast<ssize_t>(passed.size()));
      EXPECT_EQ(ReadExactly(c.peer.Get(), payload.size()), payload);
      EXPECT_TRUE(NothingPending(c.peer.Get()));
      break;
    }
    case O::kWriteFromStream: {
      // The chunk whose send failed is not offered again: the next Write goes on after it.
      Connection c;
      ScriptedInputStream stream{Supply(3000)};
      ExpectFault(row, [&] { return Thrown([&] { c.socket.Write(&stream); }); });
      c.socket.Write(&stream);
      const std::vector<octet_t> given = stream.Given();
      ASSERT_EQ(given.size(), 3000u);
      EXPECT_EQ(ReadExactly(c.peer.Get(), 1600), std::vector<unsigned char>(given.begin() + 1400, given.end()));
      EXPECT_TRUE(NothingPending(c.peer.Get()));
      break;
    }
    case O::kWriteTo: {
      RawUdpReceiver receiver;
      Socket s(-1);
      s.Create(AF_INET, SOCK_DGRAM, 0);
      std::vector<unsigned char> passed(payload.begin(), payload.begin() + 100);
      const std::vector<unsigned char> original = passed;
      ExpectFault(row, [&] { return Thrown([&] { s.WriteTo(passed.data(), 100, Loopback(), receiver.port); }); });
      EXPECT_EQ(passed, original);
      s.WriteTo(passed.data(), 100, Loopback(), receiver.port);
      unsigned char datagram[200];
      ASSERT_EQ(::recv(receiver.socket.Get(), datagram, sizeof datagram, 0), 100);
      EXPECT_EQ(std::vector<unsigned char>(datagram, datagram + 100), original);
      break;
    }
    case O::kDisableNagle: {
      Connection c;
      ExpectFault(row, [&] { return Thrown([&] { c.socket.DisableNagleAlgorithm(); }); });
      c.socket.DisableNagleAlgorithm();
      int noDelay = 0;
      socklen_t length = sizeof noDelay;
      ASSERT_EQ(::getsockopt(c.handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
      EXPECT_EQ(noDelay, 1);
      break;
    }
    case O::kShutDown: {
      Connection c;
      ExpectFault(row, [&] { return Thrown([&] { c.socket.ShutDown(SHUT_WR); }); });
      EXPECT_TRUE(c.socket.IsOpen());
      c.socket.ShutDown(SHUT_WR);
      EXPECT_TRUE(ReadAll(c.peer.Get()).empty());
      break;
    }
    case O::kClose: {
      Connection c;
      ExpectFault(row, [&] { return Thrown([&] { c.socket.Close(); }); });
      EXPECT_FALSE(c.socket.IsOpen());
      // The fake kept the handle open; Linux releases it even when close reports an error.
      ::close(c.handle);
      fake::Recording recording;
      c.socket.Close();
      EXPECT_TRUE(fake::CallsTo(recording.Calls(), "close").empty());
      break;
    }
    case O::kApplySettings:
    case O::kApplyKeepAlive: {
      Fd handle = RawSocket(SOCK_STREAM);
      TcpSettings settings;
      settings.enableKeepAlive = row.operation == O::kApplyKeepAlive;
      const TcpSettings original = settings;
      ExpectFault(row, [&] {
        bool applied =
            row.operation == O::kApplySettings ? settings.Apply(handle.Get()) : settings.ApplyKeepAlive(handle.Get());
        return applied ? C::kReturned : C::kFalse;
      });
      EXPECT_EQ(settings.enableKeepAlive, original.enableKeepAlive);
      EXPECT_EQ(settings.enableNagle, original.enableNagle);
      if (row.operation == O::kApplySettings) {
        EXPECT_TRUE(settings.Apply(handle.Get()));
        ExpectCleanFollowUp();
      } else {
        // Keep-alive switched on is always reported, and answered with false.
        EXPECT_FALSE(settings.ApplyKeepAlive(handle.Get()));
        EXPECT_EQ(recorder.Checks(), kSocketFailure);
        recorder.Clear();
      }
      EXPECT_TRUE(recorder.Traces().empty());
      break;
    }
    case O::kSetSendBuffer:
    case O::kSetReceiveBuffer: {
      Fd handle = RawSocket(SOCK_STREAM);
      TcpSettings settings;
      if (row.operation == O::kSetSendBuffer)
        settings.sendBufSize = 65536;
      else
        settings.recBufSize = 65536;
      ExpectFault(row, [&] { return Thrown([&] { settings.SetSendReceiveBuffers(handle.Get()); }); });
      EXPECT_EQ(settings.sendBufSize, row.operation == O::kSetSendBuffer ? 65536 : -1);
      EXPECT_EQ(settings.recBufSize, row.operation == O::kSetReceiveBuffer ? 65536 : -1);
      // The system may round the size, which is only traced.
      settings.SetSendReceiveBuffers(handle.Get());
      break;
    }
    case O::kLocalAddress: {
      ExpectFault(row, [&] { return Thrown([&] { GetLocalIPAddress(); }); });
      fake::InjectHostName("vm");
      fake::HostAnswer answer;
      answer.addresses = {{127, 0, 1, 1}};
      fake::InjectHostLookup(answer);
      EXPECT_EQ(GetLocalIPAddress(), IPAddress(127, 0, 1, 1));
      EXPECT_EQ(recorder.Traces(), std::vector<std::string>{"Local host name = vm\n"});
      recorder.Clear();
      break;
    }
  }
  ExpectCleanFollowUp();
}

TEST_F(FaultInjectionTest, EveryFailureTakesItsDocumentedChannel) {
  for (const FaultRow& row : kRows) {
    SCOPED_TRACE(Describe(row));
    fake::Reset();
    recorder.Clear();
    const int descriptorsBefore = OpenDescriptorCount();
    Run(row);
    fake::Reset();
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "a descriptor leaked";
  }
}

}  // namespace
}  // namespace orvo::test
