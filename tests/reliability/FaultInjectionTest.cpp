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

using Strings = std::vector<std::string>;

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

std::vector<unsigned char> Payload() { return RandomBytes(1000, 7); }

// Arms a row's fault for the call passed to it, makes the call, checks what came back and
// returns the channel it came back by.
using Fault = std::function<Channel(const std::function<Channel()>& call)>;

// Each library operation: its set-up, the call that meets the fault (through `fault`, once), and
// a follow-up that shows the object still works. `recorder` holds the reports.
void CreateSocket(const Fault& fault, CheckRecorder&) {
  Socket s(-1);
  const Channel channel = fault([&] { return Thrown([&] { s.Create(AF_INET, SOCK_STREAM, 0); }); });
  EXPECT_EQ(s.IsOpen(), channel == Channel::kReturned);
  s.Close();
  s.Create(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(s.IsOpen());
}

void ConnectSocket(const Fault& fault, CheckRecorder&) {
  const std::vector<unsigned char> payload = Payload();
  RawListener listener;
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  fault([&] { return Thrown([&] { s.Connect(Loopback(), listener.port); }); });
  EXPECT_TRUE(s.IsOpen());
  s.Connect(Loopback(), listener.port);
  Fd peer = listener.Accept();
  s.Write(payload.data(), 10);
  EXPECT_EQ(ReadExactly(peer.Get(), 10), std::vector<unsigned char>(payload.begin(), payload.begin() + 10));
}

void BindSocket(const Fault& fault, CheckRecorder&) {
  Socket s(-1);
  SOCKET handle = CreateAndGetHandle(s, SOCK_STREAM);
  fault([&] { return Thrown([&] { s.Bind(Loopback(), 0); }); });
  EXPECT_TRUE(s.IsOpen());
  s.Bind(Loopback(), 0);
  EXPECT_GT(LocalPort(handle), 0);
}

void ListenOnSocket(const Fault& fault, CheckRecorder&) {
  Socket s(-1);
  SOCKET handle = CreateAndGetHandle(s, SOCK_STREAM);
  s.Bind(Loopback(), 0);
  fault([&] { return Thrown([&] { s.Listen(4); }); });
  s.Listen(4);
  Fd client = RawConnect(LocalPort(handle));
  std::unique_ptr<Socket> accepted(s.Accept());
  EXPECT_NE(accepted, nullptr);
}

void AcceptConnection(const Fault& fault, CheckRecorder&) {
  const std::vector<unsigned char> payload = Payload();
  ListeningSocket listener(4);
  Fd client = RawConnect(listener.port);
  fault([&] {
    std::unique_ptr<Socket> accepted(listener.socket.Accept());
    return accepted == nullptr ? Channel::kNull : Channel::kReturned;
  });
  // The waiting connection is still there for the next accept.
  std::unique_ptr<Socket> accepted(listener.socket.Accept());
  ASSERT_NE(accepted, nullptr);
  accepted->Write(payload.data(), 10);
  EXPECT_EQ(ReadExactly(client.Get(), 10).size(), 10u);
}

// Reads through `read`, which fails; the failed read leaves the buffer alone and loses no byte.
void ReadWith(const Fault& fault, const std::function<void(Socket&, octet_t*, ssize_t)>& read) {
  Connection c;
  SendAll(c.peer.Get(), "abc", 3);
  octet_t buffer[16];
  std::memset(buffer, 0xEE, sizeof buffer);
  fault([&] { return Thrown([&] { read(c.socket, buffer, sizeof buffer); }); });
  for (octet_t b : buffer) ASSERT_EQ(b, 0xEE) << "the failed read wrote into the buffer";
  ASSERT_EQ(c.socket.Read(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
}

void ReadSocket(const Fault& fault, CheckRecorder&) {
  ReadWith(fault, [](Socket& s, octet_t* buffer, ssize_t n) { s.Read(buffer, n); });
}

void ReadInputAdapter(const Fault& fault, CheckRecorder&) {
  ReadWith(fault, [](Socket& s, octet_t* buffer, ssize_t n) { SocketToInputStreamAdapter(&s).ReadStream(buffer, n); });
}

// Writes through `write`, which fails; the caller's bytes stay as they were and a second write
// delivers them exactly once.
void WriteWith(const Fault& fault, const std::function<void(Socket&, const octet_t*, ssize_t)>& write) {
  const std::vector<unsigned char> payload = Payload();
  Connection c;
  std::vector<unsigned char> passed = payload;
  fault([&] { return Thrown([&] { write(c.socket, passed.data(), static_cast<ssize_t>(passed.size())); }); });
  EXPECT_EQ(passed, payload);
  c.socket.Write(passed.data(), static_cast<ssize_t>(passed.size()));
  EXPECT_EQ(ReadExactly(c.peer.Get(), payload.size()), payload);
  EXPECT_TRUE(NothingPending(c.peer.Get()));
}

void WriteSocket(const Fault& fault, CheckRecorder&) {
  WriteWith(fault, [](Socket& s, const octet_t* buffer, ssize_t n) { s.Write(buffer, n); });
}

void WriteOutputAdapter(const Fault& fault, CheckRecorder&) {
  WriteWith(fault, [](Socket& s, const octet_t* buffer, ssize_t n) {
    SocketToOutputStreamAdapter(&s).WriteStream(buffer, n);
  });
}

// The chunk whose send failed is not offered again: the next Write goes on after it.
void WriteFromStream(const Fault& fault, CheckRecorder&) {
  Connection c;
  ScriptedInputStream stream{Supply(3000)};
  fault([&] { return Thrown([&] { c.socket.Write(&stream); }); });
  c.socket.Write(&stream);
  const std::vector<octet_t> given = stream.Given();
  ASSERT_EQ(given.size(), 3000u);
  EXPECT_EQ(ReadExactly(c.peer.Get(), 1600), std::vector<unsigned char>(given.begin() + 1400, given.end()));
  EXPECT_TRUE(NothingPending(c.peer.Get()));
}

void WriteToAddress(const Fault& fault, CheckRecorder&) {
  const std::vector<unsigned char> payload = Payload();
  RawUdpReceiver receiver;
  Socket s(-1);
  s.Create(AF_INET, SOCK_DGRAM, 0);
  std::vector<unsigned char> passed(payload.begin(), payload.begin() + 100);
  const std::vector<unsigned char> original = passed;
  fault([&] { return Thrown([&] { s.WriteTo(passed.data(), 100, Loopback(), receiver.port); }); });
  EXPECT_EQ(passed, original);
  s.WriteTo(passed.data(), 100, Loopback(), receiver.port);
  unsigned char datagram[200];
  ASSERT_EQ(::recv(receiver.socket.Get(), datagram, sizeof datagram, 0), 100);
  EXPECT_EQ(std::vector<unsigned char>(datagram, datagram + 100), original);
}

void DisableNagleOfSocket(const Fault& fault, CheckRecorder&) {
  Connection c;
  fault([&] { return Thrown([&] { c.socket.DisableNagleAlgorithm(); }); });
  c.socket.DisableNagleAlgorithm();
  EXPECT_EQ(IntOption(c.handle, IPPROTO_TCP, TCP_NODELAY), 1);
}

void ShutDownSocket(const Fault& fault, CheckRecorder&) {
  Connection c;
  fault([&] { return Thrown([&] { c.socket.ShutDown(SHUT_WR); }); });
  EXPECT_TRUE(c.socket.IsOpen());
  c.socket.ShutDown(SHUT_WR);
  EXPECT_TRUE(ReadAll(c.peer.Get()).empty());
}

void CloseSocket(const Fault& fault, CheckRecorder&) {
  Connection c;
  fault([&] { return Thrown([&] { c.socket.Close(); }); });
  EXPECT_FALSE(c.socket.IsOpen());
  // The fake kept the handle open; Linux releases it even when close reports an error.
  ::close(c.handle);
  fake::Recording recording;
  c.socket.Close();
  EXPECT_TRUE(fake::CallsTo(recording.Calls(), "close").empty());
}

// The settings are left as they were; a second Apply succeeds without a report or a line.
void ApplySettings(const Fault& fault, CheckRecorder& recorder) {
  Fd handle = RawSocket(SOCK_STREAM);
  TcpSettings settings;
  fault([&] { return settings.Apply(handle.Get()) ? Channel::kReturned : Channel::kFalse; });
  EXPECT_FALSE(settings.enableKeepAlive);
  EXPECT_FALSE(settings.enableNagle);
  EXPECT_TRUE(settings.Apply(handle.Get()));
  EXPECT_EQ(recorder.Checks(), Strings{});
  EXPECT_TRUE(recorder.Traces().empty());
}

void ApplyKeepAlive(const Fault& fault, CheckRecorder& recorder) {
  Fd handle = RawSocket(SOCK_STREAM);
  TcpSettings settings;
  settings.enableKeepAlive = true;
  fault([&] { return settings.ApplyKeepAlive(handle.Get()) ? Channel::kReturned : Channel::kFalse; });
  EXPECT_TRUE(settings.enableKeepAlive);
  EXPECT_FALSE(settings.enableNagle);
  // Keep-alive switched on is always reported, and answered with false.
  EXPECT_FALSE(settings.ApplyKeepAlive(handle.Get()));
  EXPECT_EQ(recorder.Checks(), Strings{"0"});
  recorder.Clear();
  EXPECT_TRUE(recorder.Traces().empty());
}

// The size asked for is kept; the system may round it on the second try, which is only traced.
void SetBuffers(const Fault& fault, ssize_t TcpSettings::*size) {
  Fd handle = RawSocket(SOCK_STREAM);
  TcpSettings settings;
  settings.*size = 65536;
  fault([&] { return Thrown([&] { settings.SetSendReceiveBuffers(handle.Get()); }); });
  EXPECT_EQ(settings.sendBufSize, size == &TcpSettings::sendBufSize ? 65536 : -1);
  EXPECT_EQ(settings.recBufSize, size == &TcpSettings::recBufSize ? 65536 : -1);
  settings.SetSendReceiveBuffers(handle.Get());
}

void SetSendBuffer(const Fault& fault, CheckRecorder&) { SetBuffers(fault, &TcpSettings::sendBufSize); }

void SetReceiveBuffer(const Fault& fault, CheckRecorder&) { SetBuffers(fault, &TcpSettings::recBufSize); }

void GetLocalAddress(const Fault& fault, CheckRecorder& recorder) {
  fault([&] { return Thrown([&] { GetLocalIPAddress(); }); });
  fake::InjectHostName("vm");
  fake::HostAnswer answer;
  answer.addresses = {{127, 0, 1, 1}};
  fake::InjectHostLookup(answer);
  EXPECT_EQ(GetLocalIPAddress(), IPAddress(127, 0, 1, 1));
  EXPECT_EQ(recorder.Traces(), Strings{"Local host name = vm\n"});
  recorder.Clear();
}

// A library operation, by name, and the function above that makes it meet a fault.
struct Operation {
  const char* name;
  void (*run)(const Fault& fault, CheckRecorder& recorder);
};
const Operation kCreate{"Socket::Create", CreateSocket};
const Operation kConnect{"Socket::Connect", ConnectSocket};
const Operation kBind{"Socket::Bind", BindSocket};
const Operation kListen{"Socket::Listen", ListenOnSocket};
const Operation kAccept{"Socket::Accept", AcceptConnection};
const Operation kRead{"Socket::Read", ReadSocket};
const Operation kReadStream{"SocketToInputStreamAdapter::ReadStream", ReadInputAdapter};
const Operation kWrite{"Socket::Write(buffer)", WriteSocket};
const Operation kWriteStream{"SocketToOutputStreamAdapter::WriteStream", WriteOutputAdapter};
const Operation kWriteFromStream{"Socket::Write(stream)", WriteFromStream};
const Operation kWriteTo{"Socket::WriteTo", WriteToAddress};
const Operation kDisableNagle{"Socket::DisableNagleAlgorithm", DisableNagleOfSocket};
const Operation kShutDown{"Socket::ShutDown", ShutDownSocket};
const Operation kClose{"Socket::Close", CloseSocket};
const Operation kApplySettings{"TcpSettings::Apply", ApplySettings};
const Operation kApplyKeepAlive{"TcpSettings::ApplyKeepAlive", ApplyKeepAlive};
const Operation kSetSendBuffer{"TcpSettings::SetSendReceiveBuffers (send size)", SetSendBuffer};
const Operation kSetReceiveBuffer{"TcpSettings::SetSendReceiveBuffers (receive size)", SetReceiveBuffer};
const Operation kLocalAddress{"GetLocalIPAddress", GetLocalAddress};

struct FaultRow {
  const char* function;     // the system function that fails, on its first call in the operation
  long result;              // what it returns
  std::vector<int> errors;  // the errno it leaves, each in a run of its own; {0}: none
  Operation operation;
  Channel channel;  // how the failure must come back
  Strings checks;   // check failures reported, in order
  Strings traces;   // trace lines written, in order
};

using C = Channel;
const Strings kSocketFailure = {"0"};
const Strings kNoHostName = {"gethostname(hostname, BUFSIZE) == 0", "0"};
const Strings kNoAnswer = {"h != nullptr", "0"};
const Strings kHostNameLine = {"Local host name = vm\n"};

// The library reads none of these errors: each only has to survive to the caller.
const FaultRow kRows[] = {
    // Creation: the handle stays -1; the two buffer options are not examined.
    {"socket", -1, {EMFILE, ENOBUFS, EINTR}, kCreate, C::kSocketException, kSocketFailure, {}},
    {"setsockopt", -1, {ENOBUFS}, kCreate, C::kReturned, {}, {}},

    {"connect", -1, {ECONNREFUSED, EINTR, ENOBUFS, EADDRINUSE}, kConnect, C::kSocketException, kSocketFailure, {}},
    {"bind", -1, {EADDRINUSE, ENOBUFS}, kBind, C::kSocketException, kSocketFailure, {}},
    {"listen", -1, {EADDRINUSE}, kListen, C::kSocketException, kSocketFailure, {}},

    // A failed accept is a null result, without a check failure.
    {"accept", -1, {EMFILE, ENOBUFS, EINTR, ECONNABORTED}, kAccept, C::kNull, {}, {}},

    {"recv", -1, {ECONNRESET, EINTR, ECONNREFUSED, ENOBUFS}, kRead, C::kSocketException, kSocketFailure, {}},
    {"recv", -1, {ECONNRESET}, kReadStream, C::kSocketException, kSocketFailure, {}},

    // A send that does not take the whole buffer is a failure too.
    {"send", -1, {EPIPE, ECONNRESET, EINTR, ENOBUFS}, kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", 999, {0}, kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", 1, {0}, kWrite, C::kSocketException, kSocketFailure, {}},
    {"send", 0, {0}, kWrite, C::kSocketException, kSocketFailure, {}},
    // The stream writes go on after a short send (SocketStreamCallsTest); an error, the write
    // timeout's EAGAIN included, still ends them.
    {"send", -1, {EPIPE, EAGAIN}, kWriteStream, C::kSocketException, kSocketFailure, {}},
    {"send", -1, {ECONNRESET, EAGAIN}, kWriteFromStream, C::kSocketException, kSocketFailure, {}},

    {"sendto", -1, {ECONNREFUSED, ENOBUFS, EINTR}, kWriteTo, C::kSocketException, kSocketFailure, {}},
    {"sendto", 99, {0}, kWriteTo, C::kSocketException, kSocketFailure, {}},
    {"sendto", 0, {0}, kWriteTo, C::kSocketException, kSocketFailure, {}},

    // A failed no-delay option is a check failure only.
    {"setsockopt", -1, {ENOBUFS}, kDisableNagle, C::kReturned, {"result >= 0"}, {}},

    // The results of shut-down and close are not examined.
    {"shutdown", -1, {ENOTCONN}, kShutDown, C::kReturned, {}, {}},
    {"close", -1, {EINTR, EIO}, kClose, C::kReturned, {}, {}},

    // TCP settings answer false and trace, except where the socket failure path is documented.
    {"setsockopt", -1, {ENOBUFS}, kApplySettings, C::kFalse, {}, {"Disabling nagle failed\n"}},
    {"setsockopt", -1, {ENOBUFS}, kApplyKeepAlive, C::kFalse, {}, {}},
    {"setsockopt", -1, {ENOBUFS}, kSetSendBuffer, C::kSocketException, kSocketFailure, {"SetSendBufSize failed\n"}},
    {"getsockopt", -1, {ENOBUFS}, kSetSendBuffer, C::kSocketException, kSocketFailure, {"GetSendBufSize failed\n"}},
    {"setsockopt", -1, {ENOBUFS}, kSetReceiveBuffer, C::kSocketException, kSocketFailure, {"SetRecvBufSize failed\n"}},
    {"getsockopt", -1, {ENOBUFS}, kSetReceiveBuffer, C::kSocketException, kSocketFailure, {"GetRecvBufSize failed\n"}},

    // The local address: check failures, then the socket failure path.
    {"gethostname", -1, {ENAMETOOLONG}, kLocalAddress, C::kSocketException, kNoHostName, {}},
    {"gethostbyname_r", HOST_NOT_FOUND, {0}, kLocalAddress, C::kSocketException, kNoAnswer, kHostNameLine},
};

std::string Describe(const FaultRow& row, int error) {
  std::string text = std::string(row.function) + " -> " + std::to_string(row.result);
  if (error != 0) text += std::string(" (") + std::strerror(error) + ")";
  return text + " in " + row.operation.name;
}

class FaultInjectionTest : public fake::FakeTest {
 protected:
  // Arms the row's fault with `error`, makes `call`, and checks what came back: the channel, the
  // check failures and trace lines, errno, and that the failing call was really made.
  Channel ExpectFault(const FaultRow& row, int error, const std::function<Channel()>& call) {
    recorder.Clear();
    if (std::string(row.function) == "gethostbyname_r") {
      fake::InjectHostName("vm");
      fake::HostAnswer answer;
      answer.found = false;
      fake::InjectHostLookup(answer);
    } else {
      fake::Inject(row.function, row.result, error);
    }
    fake::Recording recording;
    errno = 0;
    const Channel channel = call();
    const int errorAfter = errno;
    const auto calls = fake::CallsTo(recording.Stop(), row.function);
    fake::Reset();

    EXPECT_EQ(ChannelName(channel), std::string(ChannelName(row.channel)));
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(recorder.Traces(), row.traces);
    EXPECT_FALSE(calls.empty()) << "the operation never called " << row.function;
    if (!calls.empty()) {
      EXPECT_EQ(calls.front().result, row.result);
    }
    // The system's reason survives the report, for a caller that catches the failure.
    if (row.result == -1 && row.channel != Channel::kReturned) {
      EXPECT_EQ(errorAfter, error) << "errno";
    }
    recorder.Clear();
    return channel;
  }
};

TEST_F(FaultInjectionTest, EveryFailureTakesItsDocumentedChannel) {
  for (const FaultRow& row : kRows) {
    for (int error : row.errors) {
      SCOPED_TRACE(Describe(row, error));
      recorder.Clear();
      const int descriptorsBefore = OpenDescriptorCount();
      int faults = 0;
      row.operation.run(
          [&](const std::function<Channel()>& call) {
            ++faults;
            return ExpectFault(row, error, call);
          },
          recorder);
      EXPECT_EQ(faults, 1) << "the operation must meet its fault exactly once";
      // Whatever follows a row's fault must work without a check failure.
      EXPECT_EQ(recorder.Checks(), Strings{});
      fake::Reset();
      EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "a descriptor leaked";
    }
  }
}

}  // namespace
}  // namespace orvo::test
