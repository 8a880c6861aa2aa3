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

TEST(SocketErrorTest, LastTransferCountBelongsToItsThreadAndOnlyTransfersSetIt) {
  TcpPair pair;
  const octet_t bytes[5] = {1, 2, 3, 4, 5};
  pair.client.WriteAll(bytes, 3);
  EXPECT_EQ(LastTransferCount(), 3);
  ssize_t otherThread = -1;
  std::thread([&] {
    otherThread = LastTransferCount();
    pair.client.WriteAll(bytes, 5);
  }).join();
  EXPECT_EQ(otherThread, 0);
  EXPECT_EQ(LastTransferCount(), 3);

  pair.client.Write(bytes, 2);  // not one of the transfer calls
  EXPECT_EQ(LastTransferCount(), 3);
  pair.client.WriteAll(bytes, 0);  // a success sets its total, 0 included
  EXPECT_EQ(LastTransferCount(), 0);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 10).size(), 10u);
}

}  // namespace
}  // namespace orvo::test
