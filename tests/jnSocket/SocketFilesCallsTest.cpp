// SendFile through the system-call fake: where sendfile is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/FakeCallNames.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

class SocketFilesCallsTest : public fake::FakeTest {};

// Where sendfile refuses the file, the bytes are read at their offsets and sent; the file's own
// offset does not move.
TEST_F(SocketFilesCallsTest, SendFileCopiesWhereSendfileIsRefused) {
  const Bytes data = RandomBytes(200000, 4);
  Fd file = MemoryFile(data);
  for (int refusal : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(refusal);
    TcpPair pair;
    ::lseek(file.Get(), 5, SEEK_SET);
    fake::Inject("sendfile", -1, refusal);
    fake::Recording recording;
    EXPECT_EQ(pair.client.SendFile(file.Get(), 1000, 150000), 150000);
    const auto calls = recording.Stop();
    EXPECT_EQ(CallsTo(calls, "sendfile").size(), 1u);
    const auto reads = CallsTo(calls, "pread");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].fileOffset, 1000);
    EXPECT_EQ(reads[0].count, 65536);
    EXPECT_EQ(reads[2].count, 150000 - 2 * 65536);
    EXPECT_EQ(ReadExactly(pair.server.Get(), 150000), Bytes(data.begin() + 1000, data.begin() + 151000));
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_CUR), 5);
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
