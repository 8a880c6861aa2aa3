// SocketException, LastSocketError and SocketErrorText: the reason of a failure, kept for the
// caller, and a check handler's own exception passing through.
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>
#include <jnUtils/StringStream>

#include "support/CallStream.h"
#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

// Checks how a socket failure reaches its caller: through the exception thrown, through the values
// LastSocketError and LastTransferCount keep for each thread, and through the text made for an
// error code. ConnectToClosedPort supplies a refused connect, so ECONNREFUSED is the reason those
// tests expect. Some tests swap the assertion handler to show what a handler may do on the way:
// change errno, do nothing, or throw an exception of its own. The others read the failed checks
// back from the fixture's recorder.
class SocketErrorTest : public CheckedTest {};

// The exception leaves while `s` is still alive, so its destructor runs before the caller's catch
// block. A reason read there from errno has outlived that destructor too.
void ConnectToClosedPort() {
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  s.Connect(Loopback(), ClosedPort());
}

// Uses errno for its own work, as a handler that logs might.
void ClobberingHandler(const char*, const char*, int) { errno = EACCES; }

// Shares no base with SocketException, so a catch clause for one cannot take the other.
struct CheckFailure {
  std::string expression;
};
void ThrowingHandler(const char* expression, const char*, int) { throw CheckFailure{expression}; }

TEST_F(SocketErrorTest, TextNamesTheMessageAndTheSymbol) {
  struct Row {
    int error;
    const char* text;
  };
  const Row rows[] = {
      {0, "no error"},
      {ECONNREFUSED, "Connection refused (ECONNREFUSED)"},
      {EAGAIN, "Resource temporarily unavailable (EAGAIN)"},
      {ETIMEDOUT, "Connection timed out (ETIMEDOUT)"},
      {EBADF, "Bad file descriptor (EBADF)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(std::string(SocketErrorText(row.error).c_str()), row.text);
  }
  // The minus sign is part of what is searched for: a text for -4095 that gave only 4095 would
  // fail.
  for (int unknown : {4095, -4095}) {  // -7 and its neighbours are resolver codes, named
    const std::string text = SocketErrorText(unknown).c_str();
    EXPECT_NE(text.find(std::to_string(unknown)), std::string::npos) << text;
  }
}

TEST_F(SocketErrorTest, ReasonSurvivesAHandlerThatClobbersErrno) {
  OrvoAssertionHandler previous = SetOrvoAssertionHandler(&ClobberingHandler);
  // Stays 0 if nothing is thrown, so the comparison with ECONNREFUSED also fails when the connect
  // succeeds.
  int caught = 0;
  try {
    ConnectToClosedPort();
  } catch (const SocketException& e) {
    // errno is copied before anything else in the block, since the test macros and later calls may
    // change it.
    caught = errno;
    // The exception's own code is 0 even here: the reason travels in errno and LastSocketError().
    EXPECT_EQ(e.m_errorCode, 0);
  }
  SetOrvoAssertionHandler(previous);
  EXPECT_EQ(caught, ECONNREFUSED);
  EXPECT_EQ(LastSocketError(), ECONNREFUSED);
}

TEST_F(SocketErrorTest, LastSocketErrorBelongsToItsThreadAndOutlivesSuccess) {
  OrvoAssertionHandler previous = SetOrvoAssertionHandler([](const char*, const char*, int) {});
  EXPECT_THROW(ConnectToClosedPort(), SocketException);
  // -1 tells a thread that never stored its result from one that read 0.
  int otherThread = -1;
  std::thread([&] { otherThread = LastSocketError(); }).join();
  EXPECT_EQ(otherThread, 0);

  TcpPair pair;  // calls that succeed leave it alone
  pair.client.Write(reinterpret_cast<const octet_t*>("x"), 1);
  EXPECT_EQ(LastSocketError(), ECONNREFUSED);

  Socket listener(-1);  // a failed accept records its reason too
  // Neither bound nor listening, so accept fails with EINVAL. Accept reports that by returning
  // null, not by throwing.
  listener.Create(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(listener.Accept(), nullptr);
  EXPECT_EQ(LastSocketError(), EINVAL);
  SetOrvoAssertionHandler(previous);
}

TEST_F(SocketErrorTest, LastTransferCountBelongsToItsThreadAndOnlyTransfersSetIt) {
  TcpPair pair;
  const octet_t bytes[5] = {1, 2, 3, 4, 5};
  pair.client.WriteAll(bytes, 3);
  EXPECT_EQ(LastTransferCount(), 3);
  ssize_t otherThread = -1;
  std::thread([&] {
    otherThread = LastTransferCount();
    // Sends 5 bytes after reading this thread's own count. The test thread must still see its 3,
    // which a shared counter would have turned into 5.
    pair.client.WriteAll(bytes, 5);
  }).join();
  EXPECT_EQ(otherThread, 0);
  EXPECT_EQ(LastTransferCount(), 3);

  pair.client.Write(bytes, 2);  // not one of the transfer calls
  EXPECT_EQ(LastTransferCount(), 3);
  pair.client.WriteAll(bytes, 0);  // a success sets its total, 0 included
  EXPECT_EQ(LastTransferCount(), 0);
  // Everything written on the connection: 3 + 5 + 2 + 0 = 10 bytes.
  EXPECT_EQ(ReadExactly(pair.server.Get(), 10).size(), 10u);
}

TEST_F(SocketErrorTest, SocketExceptionWritesItsCode) {
  StringStream os;
  // Text already in the stream must stay in front: Write appends.
  os.put("#", 1);
  SocketException(0).Write(os);
  EXPECT_STREQ(os.str().c_str(), "#Socket error code = 0");

  const SocketException e(-5);
  const IException& asInterface = e;
  CallStream calls;
  asInterface.Write(calls);
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"s:Socket error code = ", "i:-5"}));
}

TEST_F(SocketErrorTest, WriteSocketErrorUsesTheTextAndIntPuts) {
  // INT_MIN has no positive counterpart, so code that negated the number to print it would
  // overflow.
  for (int code : {0, 104, -1, INT_MIN}) {
    SCOPED_TRACE(code);
    CallStream calls;
    WriteSocketError(calls, code);
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"s:Socket error code = ", "i:" + std::to_string(code)}));
  }
}

TEST_F(SocketErrorTest, ThrowSocketExceptionReportsZeroThenThrows) {
  try {
    ThrowSocketException();
    ADD_FAILURE() << "returned";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.m_errorCode, 0);
  }
  // The failure path reports a check on the literal 0, which cannot hold. That is the "0" that
  // closes the lists of checks in other tests.
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
  EXPECT_EQ(recorder.CheckFiles(), std::vector<std::string>{"jnSocket/src/SocketError.cpp"});
}

TEST_F(SocketErrorTest, AThrowingHandlersExceptionPassesThrough) {
  SetOrvoAssertionHandler(&ThrowingHandler);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* expression;
  };
  TcpPair pair;
  Socket closed(-1);
  const Row rows[] = {
      {"ThrowSocketException", [] { ThrowSocketException(); }, "0"},
      {"Read on a closed socket",
       [&] {
         octet_t b;
         closed.Read(&b, 1);
       },
       kOpenCheck},
      {"Write of a null buffer", [&] { pair.client.Write(nullptr, 1); }, "buffer != __null"},
      {"Create on an open socket", [&] { pair.client.Create(AF_INET, SOCK_STREAM, 0); }, "m_socket == (SOCKET)(~0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no exception";
    } catch (const CheckFailure& failure) {
      // The handler throws at the first failed check, so the expression is that of the first one.
      // For the closed socket this is the open check, and the "0" of the failure path is not
      // reached.
      EXPECT_EQ(failure.expression, row.expression);
    } catch (const SocketException&) {
      ADD_FAILURE() << "SocketException instead of the handler's exception";
    }
  }
  // The connection survived the refused calls.
  pair.client.Write(reinterpret_cast<const octet_t*>("ok"), 2);
  // Reading exactly "ok" first shows that the null write put no bytes on the connection and that
  // the refused Create did not replace its descriptor.
  std::vector<unsigned char> got = ReadExactly(pair.server.Get(), 2);
  EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
}

}  // namespace
}  // namespace orvo::test
