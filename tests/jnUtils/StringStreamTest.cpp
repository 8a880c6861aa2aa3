/*
 * Checks the text streams from the base class up to the tracer. The << operators forward to the
 * put overloads, the base class turns numbers and single characters into calls of put(const char*,
 * n), StringStream keeps that text, and TracerX hands it over as one trace when it is destroyed.
 * Small streams that log their calls show the forwarding, while the recorder receives what tracers
 * emit. Traces are therefore compared after the tracing statement or scope has ended.
 */
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnUtils/StringStream>
#include <jnUtils/Tracer>
#include <jnUtils/xostream>

#include "support/CallStream.h"
#include "support/CheckRecorder.h"

namespace orvo::test {
namespace {

// Goes by size, so NULs inside the text take part in the comparisons.
std::string Text(const StringStream& os) { return std::string(os.str().data(), static_cast<size_t>(os.str().size())); }

// Overrides only put(const char*, n), so put(int) and put(char) are the base class's.
class ChunkStream : public xostream {
 public:
  using xostream::put;
  // Keeps one entry per call, so a number written in pieces would show. The using-declaration
  // above is needed because this override would otherwise hide the other put overloads.
  xostream& put(const char* s, ssize_t n) override {
    chunks.emplace_back(s, static_cast<size_t>(n));
    return *this;
  }
  std::vector<std::string> chunks;
};

TEST(XostreamTest, PutIntWritesDecimalInOneCall) {
  struct Row {
    int value;
    const char* text;
  };
  // INT_MIN is the critical value: its magnitude, 2147483648, does not fit in an int, so simply
  // negating it would overflow.
  const Row rows[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {-10, "-10"},
      {1000000, "1000000"},
      {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"},
      {INT_MIN + 1, "-2147483647"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ChunkStream chunks;
    chunks.put(row.value);
    EXPECT_EQ(chunks.chunks, std::vector<std::string>{row.text});

    StringStream os;
    os.put("#", 1);
    os.put(row.value);
    EXPECT_EQ(Text(os), std::string("#") + row.text);

    StringStream viaOperator;
    viaOperator << static_cast<int32>(row.value);
    EXPECT_EQ(Text(viaOperator), row.text);
  }
}

TEST(XostreamTest, PutCharWritesOneCharacter) {
  ChunkStream chunks;
  chunks.put('x').put('\0');
  // The NUL has to be written as a text of length 1, not dropped as an empty one.
  EXPECT_EQ(chunks.chunks, (std::vector<std::string>{"x", std::string(1, '\0')}));

  StringStream os;
  os.put('a').put('\0').put('b');
  EXPECT_EQ(Text(os), std::string("a\0b", 3));
}

TEST(XostreamTest, PutTextWritesExactlyTheCountGiven) {
  StringStream os;
  os.put("a\0b\0", 4);
  EXPECT_EQ(Text(os), std::string("a\0b\0", 4));
  // The count wins over the text's own length: "hello" with 3 adds "hel", and a count of 0 adds
  // nothing.
  os.put("hello", 3);
  os.put("ignored", 0);
  EXPECT_EQ(Text(os), std::string("a\0b\0hel", 7));
}

TEST(XostreamTest, OperatorsForwardToTheMatchingPut) {
  CallStream os;
  // Five operands give four calls, as the null pointer writes nothing. "ab\0cd" arrives as "ab"
  // because a C string ends at its first NUL.
  os << "abc" << static_cast<int32>(-5) << 'x' << static_cast<const char*>(nullptr) << "ab\0cd";
  EXPECT_EQ(os.calls, (std::vector<std::string>{"s:abc", "i:-5", "c:x", "s:ab"}));

  StringStream chained;
  xostream& result = chained << "n=" << static_cast<int32>(INT_MIN) << ';';
  // The operators return the stream they were given, which is what makes chaining work.
  EXPECT_EQ(&result, &chained);
  EXPECT_EQ(Text(chained), "n=-2147483648;");
}

TEST(StringStreamTest, StartsEmpty) {
  StringStream os;
  EXPECT_EQ(os.str().size(), 0);
  EXPECT_STREQ(os.str().c_str(), "");
}

TEST(StringStreamTest, CapacityGivenUpFrontIsNotReallocated) {
  StringStream os(100);
  ASSERT_GE(os.str().capacity(), 100);
  // An unchanged address after 100 characters shows that the buffer was not moved.
  const char* before = os.str().data();
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    char c = static_cast<char>('a' + i % 26);
    os.put(c);
    expected += c;
  }
  EXPECT_EQ(os.str().data(), before);
  EXPECT_EQ(Text(os), expected);

  // Writing past the capacity keeps everything written.
  os.put("0123456789", 10);
  EXPECT_EQ(Text(os), expected + "0123456789");
  EXPECT_EQ(os.str().c_str()[os.str().size()], '\0');
}

TEST(StringStreamTest, ClearKeepsTheRoom) {
  StringStream os(64);
  os << "some text";
  ssize_t capacity = os.str().capacity();
  os.clear();
  EXPECT_EQ(os.str().size(), 0);
  // Clearing drops the text but not the buffer, so refilling can reuse it.
  EXPECT_EQ(os.str().capacity(), capacity);
  os << "again";
  EXPECT_EQ(Text(os), "again");
}

class TracerTest : public CheckedTest {};

// Returns int so that the call can stand as an argument of put, although it never gets as far as
// returning.
int Boom() { throw std::runtime_error("boom"); }

TEST_F(TracerTest, EmitsOneLineAtTheEndOfTheStatement) {
  // 99 cannot be confused with the expected 0. The comma expression counts the traces while the
  // temporary tracer is still alive, before the semicolon destroys it.
  size_t tracesDuringStatement = 99;
  (TracerX().put("Local host name = ", 18).put("vm", 2).put('\n'), tracesDuringStatement = recorder.Traces().size());
  EXPECT_EQ(tracesDuringStatement, 0u);
  EXPECT_EQ(recorder.Traces(), std::vector<std::string>{"Local host name = vm\n"});

  TracerX().put("second", 6) << static_cast<int32>(2);
  // The tracer adds no newline of its own: the text is "second2", exactly as written.
  EXPECT_EQ(recorder.Traces(), (std::vector<std::string>{"Local host name = vm\n", "second2"}));
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(TracerTest, EmitsWhatWasWrittenWhileUnwinding) {
  // Relies on "partial " being written before Boom() is evaluated, an order guaranteed since
  // C++17. The exception then destroys the temporary, whose destructor still emits.
  EXPECT_THROW(TracerX().put("partial ", 8).put(Boom()), std::runtime_error);
  EXPECT_EQ(recorder.Traces(), std::vector<std::string>{"partial "});
}

TEST_F(TracerTest, LongLineStaysOneLine) {
  // With the newline this is 5001 characters, more than kCapacity (4096), so the text must grow
  // without being emitted in parts.
  std::string text(5000, 'x');
  text += '\n';
  TracerX().put(text.data(), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(recorder.Traces(), std::vector<std::string>{text});
}

TEST_F(TracerTest, ReservesItsCapacity) {
  {
    TracerX trace;
    EXPECT_GE(trace.str().capacity(), TracerX::kCapacity);
    EXPECT_EQ(TracerX::kCapacity, 4096);
  }
  // A tracer that nobody wrote to still emits once, with an empty text.
  EXPECT_EQ(recorder.Traces(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace orvo::test
