// LastSocketError and SocketErrorText: the reason of a failure, kept for the caller.
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/OrvoAssert>

#include "support/Loopback.h"

namespace orvo::test {
namespace {

void ConnectToClosedPort() {
  Socket s(-1);
  s.Create(AF_INET, SOCK_STREAM, 0);
  s.Connect(Loopback(), ClosedPort());
}

// Uses errno for its own work, as a handler that logs might.
void ClobberingHandler(const char*, const char*, int) { errno = EACCES; }

TEST(SocketErrorTest, TextNamesTheMessageAndTheSymbol) {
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
  for (int unknown : {4095, -4095}) {  // -7 and its neighbours are resolver codes, named
    const std::string text = SocketErrorText(unknown).c_str();
    EXPECT_NE(text.find(std::to_string(unknown)), std::string::npos) << text;
  }
}

TEST(SocketErrorTest, ReasonSurvivesAHandlerThatClobbersErrno) {
  OrvoAssertionHandler previous = SetOrvoAssertionHandler(&ClobberingHandler);
  int caught = 0;
  try {
    ConnectToClosedPort();
  } catch (const SocketException& e) {
    caught = errno;
    EXPECT_EQ(e.m_errorCode, 0);
  }
  SetOrvoAssertionHandler(previous);
  EXPECT_EQ(caught, ECONNREFUSED);
  EXPECT_EQ(LastSocketError(), ECONNREFUSED);
}

TEST(SocketErrorTest, LastSocketErrorBelongsToItsThreadAndOutlivesSuccess) {
  OrvoAssertionHandler previous = SetOrvoAssertionHandler([](const char*, const char*, int) {});
  EXPECT_THROW(ConnectToClosedPort(), SocketException);
  int otherThread = -1;
  std::thread([&] { otherThread = LastSocketError(); }).join();
  EXPECT_EQ(otherThread, 0);

  TcpPair pair;  // calls that succeed leave it alone
  pair.client.Write(reinterpret_cast<const octet_t*>("x"), 1);
  EXPECT_EQ(LastSocketError(), ECONNREFUSED);

  Socket listener(-1);  // a failed accept records its reason too
  listener.Create(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(listener.Accept(), nullptr);
  EXPECT_EQ(LastSocketError(), EINVAL);
  SetOrvoAssertionHandler(previous);
}

}  // namespace
}  // namespace orvo::test
