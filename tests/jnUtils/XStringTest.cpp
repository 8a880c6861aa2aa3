/*
 * Checks the string class xstring, which keeps up to 15 characters inside the object and longer
 * texts on the heap. The tests tell the two apart by the address of the text and by counting
 * allocations, and compare contents with std::string. Many loops pick lengths on both sides of the
 * border, 15 and 16, because copying, moving and growing work differently there. The size, not a
 * terminator, marks the end of the text, yet a NUL must always follow it.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <jnUtils/xstring>

#include "support/AllocationHook.h"
#include "support/CheckRecorder.h"

namespace orvo::test {
namespace {

std::string Text(const xstring& s) { return std::string(s.data(), static_cast<size_t>(s.size())); }

// True when the text starts within the bytes of the object itself, which means that no heap buffer
// is in use.
bool IsInside(const xstring& s) {
  const char* object = reinterpret_cast<const char*>(&s);
  return s.data() >= object && s.data() < object + sizeof s;
}

const char kSource[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // longer than any row

class XStringTest : public CheckedTest {};

TEST_F(XStringTest, TextsOfUpToFifteenCharactersDoNotTouchTheHeap) {
  for (ssize_t n = 0; n <= 15; ++n) {
    SCOPED_TRACE(n);
    // Covers construction, copy, assignment, appending and move in one measured block, so a single
    // allocation by any of them breaks the zero below.
    int allocations = AllocationsDuring([n] {
      xstring fromCount(kSource, n);
      xstring copy(fromCount);
      xstring assigned("x");
      assigned = copy;
      xstring appended;
      for (ssize_t i = 0; i < n; ++i) appended.push_back(kSource[i]);
      xstring moved(std::move(appended));
      // Aborts instead of using a test macro, which might allocate and distort the count.
      if (!(copy == fromCount && assigned == fromCount && moved == fromCount)) std::abort();
      (void)moved.c_str();
    });
    EXPECT_EQ(allocations, 0);
    // Built anew because the strings above ended with the lambda.
    xstring s(kSource, n);
    EXPECT_TRUE(IsInside(s));
    EXPECT_EQ(s.capacity(), 15);
  }
  xstring fromText("0123456789abcde");
  EXPECT_EQ(fromText.size(), 15);
  EXPECT_TRUE(IsInside(fromText));
}

TEST_F(XStringTest, SixteenCharactersGoToTheHeap) {
  xstring s(kSource, 15);
  // The 16th character no longer fits inside, so this push_back has to allocate and carry the
  // first 15 along.
  EXPECT_GT(AllocationsDuring([&s] { s.push_back('!'); }), 0);
  EXPECT_FALSE(IsInside(s));
  EXPECT_EQ(Text(s), std::string(kSource, 15) + "!");
  EXPECT_GE(s.capacity(), 16);
}

TEST_F(XStringTest, ConstructionKeepsExactlyTheCharacters) {
  struct Row {
    const char* name;
    xstring value;
    std::string expected;
  };
  // A given count decides alone: NULs within it are kept and characters beyond it ignored. A null
  // pointer and a count of zero or less give an empty string.
  const Row rows[] = {
      {"empty text", xstring(""), ""},
      {"null pointer", xstring(static_cast<const char*>(nullptr)), ""},
      {"text stops at NUL", xstring("ab\0cd"), "ab"},
      {"count keeps NULs", xstring("a\0b", 3), std::string("a\0b", 3)},
      {"count shorter than text", xstring("abcdefXYZ", 6), "abcdef"},
      {"negative count", xstring("abc", -1), ""},
      {"zero count", xstring("abc", 0), ""},
      {"long", xstring(kSource, 40), std::string(kSource, 40)},
      {"long with NUL", xstring("0123456789\0abcdefghij", 21), std::string("0123456789\0abcdefghij", 21)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(row.value), row.expected);
    EXPECT_EQ(row.value.size(), static_cast<ssize_t>(row.expected.size()));
    ASSERT_NE(row.value.c_str(), nullptr);
    EXPECT_EQ(row.value.c_str()[row.value.size()], '\0');
    EXPECT_EQ(row.value.c_str(), row.value.data());
  }
  // Null pointers and negative counts are accepted input and must not trip a check.
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(XStringTest, EveryCountKeepsExactlyItsCharacters) {
  // Each count takes its own way of copying: 1 to 3, 4 to 7, 8 to 15 characters, then the heap.
  for (ssize_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    // The source alone in an exact-size block, so that the sanitizer sees a read beyond it.
    std::unique_ptr<char[]> source(new char[n > 0 ? n : 1]);
    std::memcpy(source.get(), kSource, static_cast<size_t>(n));
    const xstring s(source.get(), n);
    EXPECT_EQ(Text(s), std::string(kSource, static_cast<size_t>(n)));
    EXPECT_EQ(s.c_str()[n], '\0');
    // The border itself: 15 characters still sit in the object, 16 do not.
    EXPECT_EQ(IsInside(s), n <= 15);
  }
}

TEST_F(XStringTest, CopiesAreIndependent) {
  // At 15, appending to the copy moves it to the heap while the original stays inside; at 16 and
  // 40 both start with heap buffers, which must not be shared.
  for (ssize_t n : {0, 1, 15, 16, 40}) {
    SCOPED_TRACE(n);
    xstring original(kSource, n);
    xstring copy(original);
    copy.push_back('!');
    EXPECT_EQ(Text(original), std::string(kSource, static_cast<size_t>(n)));
    EXPECT_EQ(Text(copy), std::string(kSource, static_cast<size_t>(n)) + "!");

    // Begins with 30 characters on the heap, so assigning replaces an existing buffer with a
    // shorter or longer text.
    xstring assigned(kSource, 30);
    assigned = original;
    EXPECT_EQ(assigned, original);
    assigned.push_back('?');
    EXPECT_EQ(original.size(), n);

    // Makes the next line a self-assignment. Releasing the old buffer before copying from it would
    // lose the text here.
    xstring& self = original;
    original = self;
    EXPECT_EQ(Text(original), std::string(kSource, static_cast<size_t>(n)));
  }
}

TEST_F(XStringTest, MovesTakeTheText) {
  for (ssize_t n : {0, 5, 15, 16, 40}) {
    SCOPED_TRACE(n);
    const std::string expected(kSource, static_cast<size_t>(n));
    xstring source(kSource, n);
    // Means a heap address just for n above 15; shorter texts lie in the source object and have to
    // be copied to the new one.
    const char* heapText = source.data();
    xstring moved(std::move(source));
    EXPECT_EQ(Text(moved), expected);
    EXPECT_EQ(moved.c_str()[n], '\0');
    if (n > 15) {
      EXPECT_EQ(moved.data(), heapText);  // the buffer moves, nothing is copied
    }

    // Already owns a heap buffer of its own, which the move assignment has to replace.
    xstring target(kSource, 20);
    target = std::move(moved);
    EXPECT_EQ(Text(target), expected);

    // A moved-from string can be reused.
    moved = xstring("again");
    EXPECT_EQ(Text(moved), "again");
  }
  xstring longSource(kSource, 40);
  // Moving 40 characters costs no allocation, because the new string takes over the existing
  // buffer.
  EXPECT_EQ(AllocationsDuring([&longSource] { xstring moved(std::move(longSource)); }), 0);
}

TEST_F(XStringTest, AppendingGrowsAndStaysTerminated) {
  xstring s;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    // Every third character is a NUL, so code that finds the end by searching for one would go
    // wrong at the very first step.
    char c = static_cast<char>(i % 3 == 0 ? '\0' : 'a' + i % 26);
    if (i % 2 == 0) {
      s.push_back(c);
    } else {
      s += c;
    }
    expected += c;
    // Checked after every character, so a failure names the exact length, such as the step from 15
    // to 16, where the text leaves the object.
    ASSERT_EQ(Text(s), expected) << "after " << i + 1;
    ASSERT_EQ(s.c_str()[s.size()], '\0') << "after " << i + 1;
  }
  s.append("xyz", 3);
  // Counts of zero or less append nothing.
  s.append("ignored", -2);
  s.append("ignored", 0);
  EXPECT_EQ(Text(s), expected + "xyz");
}

TEST_F(XStringTest, EqualityComparesEveryCharacter) {
  EXPECT_TRUE(xstring("a\0b", 3) == xstring("a\0b", 3));
  // The difference lies behind a NUL, where a C string comparison would already have called the
  // two equal.
  EXPECT_TRUE(xstring("a\0b", 3) != xstring("a\0c", 3));
  EXPECT_TRUE(xstring("a\0b", 3) != xstring("a"));
  // One text is the beginning of the other, so the sizes must be compared too.
  EXPECT_TRUE(xstring(kSource, 40) != xstring(kSource, 39));
}

TEST_F(XStringTest, ClearKeepsTheRoom) {
  xstring s(kSource, 40);
  ssize_t capacity = s.capacity();
  s.clear();
  EXPECT_EQ(s.size(), 0);
  // The heap buffer stays with the string after clearing, ready for the next text.
  EXPECT_EQ(s.capacity(), capacity);
  EXPECT_STREQ(s.c_str(), "");
}

}  // namespace
}  // namespace orvo::test
