/*
 * Checks the replaceable assertion handler and trace sink, and what their defaults write. A failed
 * assertion goes from ThrowOrvoAssertionError to the handler, from the default handler to the
 * trace sink, and from the default sink to standard error. The tests listen at different points of
 * that path: in functions of their own that fill global lists, in the recorder, or behind
 * descriptor 2 after pointing it at a pipe, a file or a socket. Tests that redirect descriptor 2
 * put it back before they compare results.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnUtils/OrvoAssert>
#include <jnUtils/Tracer>

#include "support/CheckRecorder.h"

namespace orvo::test {
namespace {

// Handlers and sinks are plain function pointers and cannot carry state, so they leave their calls
// here. The prefix "A:" or "B:" tells which one ran.
std::vector<std::string> g_seen;

// Joins all three arguments, so a swapped or lost one shows: "A:p != nullptr|dir/g.cpp|1234".
void HandlerA(const char* expression, const char* file, int line) {
  g_seen.push_back(std::string("A:") + expression + "|" + file + "|" + std::to_string(line));
}
void HandlerB(const char* expression, const char*, int) { g_seen.push_back(std::string("B:") + expression); }
// Uses the length instead of looking for a terminator, so a NUL inside the text is kept.
void SinkA(const char* text, ssize_t length) {
  g_seen.push_back("A:" + std::string(text, static_cast<size_t>(length)));
}
void SinkB(const char* text, ssize_t length) {
  g_seen.push_back("B:" + std::string(text, static_cast<size_t>(length)));
}

std::vector<std::string> g_lines;
// Captures lines like the recorder does, but also clobbers errno as a careless sink would.
void ErrnoClobberingSink(const char* text, ssize_t length) {
  g_lines.emplace_back(text, static_cast<size_t>(length));
  errno = EIO;
}

// Points standard error at a pipe in packet mode, where every write() stays its own packet:
// one read() then gives exactly what one write() wrote.
class StderrCapture {
 public:
  StderrCapture() {
    // Non-blocking at both ends: a writer that splits lines into many packets fails the
    // test instead of filling the pipe and hanging.
    EXPECT_EQ(::pipe2(m_pipe, O_DIRECT | O_CLOEXEC | O_NONBLOCK), 0);
    // Has to come before the dup2 below, which closes whatever descriptor 2 referred to.
    m_savedStderr = ::dup(STDERR_FILENO);
    ::dup2(m_pipe[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    ::close(m_pipe[0]);
  }
  // Can be called twice: m_savedStderr becomes -1 the first time, so the destructor does nothing
  // more after an explicit call. Putting descriptor 2 back and closing m_pipe[1] gives up both
  // write ends held here.
  void Restore() {
    if (m_savedStderr < 0) return;
    ::dup2(m_savedStderr, STDERR_FILENO);
    ::close(m_savedStderr);
    ::close(m_pipe[1]);
    m_savedStderr = -1;
  }
  // The next packet; "" when nothing (more) was written.
  std::string ReadWrite() {
    // Must hold the largest packet, because a read in packet mode throws away what does not fit.
    char buffer[8192];
    ::ssize_t n = ::read(m_pipe[0], buffer, sizeof buffer);
    // End of file (0) and an empty non-blocking pipe (-1) both become "".
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  int m_pipe[2] = {-1, -1};
  int m_savedStderr = -1;
};

// Restores the handler and the sink the program had, whatever a test installs.
class OrvoAssertTest : public CheckedTest {
 protected:
  // The lists are globals and outlive a test, so entries of an earlier test would otherwise still
  // be in them.
  OrvoAssertTest() {
    g_seen.clear();
    g_lines.clear();
  }
};

// Each setter call doubles as a query for what was installed before. After nullptr, the next call
// returns the default handler, which shows that null was replaced by it and not stored.
TEST_F(OrvoAssertTest, SetHandlerReturnsThePreviousOneAndNullRestoresTheDefault) {
  SetOrvoAssertionHandler(&HandlerA);
  EXPECT_EQ(SetOrvoAssertionHandler(&HandlerB), &HandlerA);
  ThrowOrvoAssertionError("x > 0", "f.cpp", 3);
  EXPECT_EQ(SetOrvoAssertionHandler(nullptr), &HandlerB);
  EXPECT_EQ(SetOrvoAssertionHandler(&HandlerA), &DefaultOrvoAssertionHandler);
  ThrowOrvoAssertionError("p != nullptr", "dir/g.cpp", 1234);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"B:x > 0", "A:p != nullptr|dir/g.cpp|1234"}));
}

TEST_F(OrvoAssertTest, SetSinkReturnsThePreviousOneAndNullRestoresTheDefault) {
  SetTraceSink(&SinkA);
  EXPECT_EQ(SetTraceSink(&SinkB), &SinkA);
  EmitTrace("a\0b\n", 4);
  EXPECT_EQ(SetTraceSink(nullptr), &SinkB);
  EXPECT_EQ(SetTraceSink(&SinkA), &DefaultTraceSink);
  // The temporary tracer emits when the statement ends, so g_seen is complete by the comparison
  // below.
  TracerX().put("line", 4) << '\n';
  EXPECT_EQ(g_seen, (std::vector<std::string>{"B:" + std::string("a\0b\n", 4), "A:line\n"}));
}

// Replaces just the handler; the trace line of the default handler still arrives in the recorder.
TEST_F(OrvoAssertTest, DefaultHandlerEmitsOneTraceLineAndReturns) {
  SetOrvoAssertionHandler(nullptr);
  struct Row {
    const char* expression;
    const char* file;
    int line;
    // Empty for the expression "0" alone. "00", "0 " and "" are reported, so the whole text must
    // be compared, not its first character.
    std::vector<std::string> traces;
  };
  const Row rows[] = {
      {"m_socket != (SOCKET)(~0)",
       "jnSocket/src/Socket.cpp",
       123,
       {"Assertion failed: m_socket != (SOCKET)(~0), file jnSocket/src/Socket.cpp, line 123\n"}},
      // The report before every SocketException: the exception tells the caller.
      {"0", "jnSocket/src/Socket.cpp", 50, {}},
      {"00", "a.cpp", 0, {"Assertion failed: 00, file a.cpp, line 0\n"}},
      {"0 ", "a.cpp", 0, {"Assertion failed: 0 , file a.cpp, line 0\n"}},
      {"", "a.cpp", 0, {"Assertion failed: , file a.cpp, line 0\n"}},
      {"buffer != __null", "b.cpp", 2147483647, {"Assertion failed: buffer != __null, file b.cpp, line 2147483647\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    recorder.Clear();
    ThrowOrvoAssertionError(row.expression, row.file, row.line);  // returns
    EXPECT_EQ(recorder.Traces(), row.traces);
  }
}

TEST_F(OrvoAssertTest, DefaultHandlerLeavesErrnoAsItFoundIt) {
  SetOrvoAssertionHandler(nullptr);
  SetTraceSink(&ErrnoClobberingSink);
  // Differs from the EIO the sink leaves behind, so a handler that does not restore errno is
  // noticed.
  errno = ERANGE;
  ThrowOrvoAssertionError("result >= 0", "c.cpp", 7);
  // Copied at once, before the test macros can change errno.
  int after = errno;
  EXPECT_EQ(after, ERANGE);
  EXPECT_EQ(g_lines, std::vector<std::string>{"Assertion failed: result >= 0, file c.cpp, line 7\n"});
}

// Sends three lines by three routes: the handler, a tracer and EmitTrace. Each has to arrive as
// one packet, in order, with errno still ENOENT at the end.
TEST_F(OrvoAssertTest, DefaultSinkWritesEachLineToStandardErrorInOneWrite) {
  SetOrvoAssertionHandler(nullptr);
  SetTraceSink(nullptr);
  // 3001 bytes, which fits in one packet, as Linux splits pipe writes in this mode only above 4096
  // bytes.
  const std::string longLine = std::string(3000, 'y') + "\n";
  std::string first, second, third, rest;
  int errnoAfter = 0;
  {
    StderrCapture capture;
    errno = ENOENT;
    ThrowOrvoAssertionError("stream", "d.cpp", 42);
    TracerX().put(longLine.data(), static_cast<ssize_t>(longLine.size()));
    EmitTrace("a\0b\n", 4);
    // Taken before Restore, whose system calls may change errno.
    errnoAfter = errno;
    capture.Restore();
    first = capture.ReadWrite();
    second = capture.ReadWrite();
    third = capture.ReadWrite();
    // A fourth packet would mean that one of the lines was split or that something extra was
    // written.
    rest = capture.ReadWrite();
  }
  EXPECT_EQ(first, "Assertion failed: stream, file d.cpp, line 42\n");
  EXPECT_EQ(second, longLine);
  EXPECT_EQ(third, std::string("a\0b\n", 4));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(errnoAfter, ENOENT);
}

TEST_F(OrvoAssertTest, DefaultSinkWritesToAFileAndDropsTheLineForASocket) {
  struct Row {
    const char* name;
    bool socket;  // otherwise a regular file
    const char* arrives;
  };
  const Row rows[] = {
      {"regular file", false, "line\n"},
      {"socket", true, ""},  // a connection that took the number 2: the line must not become payload
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int ends[2] = {-1, -1};
    if (row.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    } else {
      FILE* file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      // Duplicates stay open after fclose and share one file offset. Writing five bytes through
      // ends[1] therefore moves ends[0] to 5 as well, which is why the file is read back with
      // pread at offset 0.
      ends[0] = ::dup(::fileno(file));
      ends[1] = ::dup(ends[0]);
      std::fclose(file);
    }
    int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    // Called directly, so the sink installed at the moment plays no part.
    DefaultTraceSink("line\n", 5);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(ends[1]);
    char buffer[64];
    ::ssize_t n = row.socket ? ::read(ends[0], buffer, sizeof buffer) : ::pread(ends[0], buffer, sizeof buffer, 0);
    ::close(ends[0]);
    // For the socket nothing was written, so n is not positive and the result compares as "".
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), row.arrives);
  }
}

TEST_F(OrvoAssertTest, DefaultSinkLeavesErrnoAsItFoundItWhenTheWriteFails) {
  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(readOnly, STDERR_FILENO);  // writes to it fail with EBADF
  // Differs from EBADF, so an errno leaking from the failed write would be seen.
  errno = EAGAIN;
  DefaultTraceSink("lost\n", 5);
  // Read before the dup2 and close calls, which could overwrite it.
  int after = errno;
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(readOnly);
  EXPECT_EQ(after, EAGAIN);
}

}  // namespace
}  // namespace orvo::test
