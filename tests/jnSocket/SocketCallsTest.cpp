#include <jnSocket/Socket>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/Loopback.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using fake::FakeTest;

class SocketCallsTest : public FakeTest {};

// The fake must see the library's calls in every build, the sanitizer build included.
TEST_F(SocketCallsTest, FakeSeesTheLibrarysCalls) {
  Socket s(-1);
  fake::StartRecording();
  s.Create(AF_INET, SOCK_STREAM, 0);
  auto calls = fake::StopRecording();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].function, "socket");
  EXPECT_EQ(calls[1].function, "setsockopt");
  EXPECT_EQ(calls[2].function, "setsockopt");
}

}  // namespace
}  // namespace orvo::test
