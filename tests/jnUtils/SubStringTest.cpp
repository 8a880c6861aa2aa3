#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <jnUtils/SubString>

namespace orvo::test {
namespace {

struct CompareCase {
  const char* name;
  std::string range;  // the SubString's characters, NULs included
  const char* text;   // compared as a C string (null: a null pointer) and as a SubString of its characters
  bool equal;
};

TEST(SubStringTest, ComparesItsWholeRangeByteForByte) {
  const CompareCase cases[] = {
      {"both empty", "", "", true},
      {"empty against text", "", "a", false},
      {"text against empty", "a", "", false},
      {"equal", "GET / HTTP/1.1", "GET / HTTP/1.1", true},
      {"a prefix of the text", "GET", "GET /", false},
      {"the text a prefix", "GET /", "GET", false},
      {"last byte differs", "abc", "abd", false},
      {"first byte differs", "xbc", "abc", false},
      {"high bytes", "\xff\x80", "\xff\x80", true},
      {"a NUL inside the range", std::string("a\0b", 3), "a", false},
      {"a NUL at the end of the range", std::string("ab\0", 3), "ab", false},
      {"a null C string", "", nullptr, false},
  };
  for (const CompareCase& row : cases) {
    SCOPED_TRACE(row.name);
    // An exact-size copy, so that the sanitizer sees any read past the range.
    std::unique_ptr<char[]> owned(new char[row.range.size() + 1]);
    std::memcpy(owned.get(), row.range.data(), row.range.size());
    const SubString range(owned.get(), owned.get() + row.range.size());
    EXPECT_EQ(range == row.text, row.equal);
    EXPECT_EQ(row.text == range, row.equal);
    EXPECT_EQ(range != row.text, !row.equal);
    EXPECT_EQ(row.text != range, !row.equal);
    if (row.text == nullptr) continue;
    const SubString other(row.text, row.text + std::strlen(row.text));
    EXPECT_EQ(range == other, row.equal);
    EXPECT_EQ(other == range, row.equal);
    EXPECT_EQ(range != other, !row.equal);
  }
}

TEST(SubStringTest, ANulInsideBothRangesIsCompared) {
  const char a[] = {'x', '\0', 'y'};
  const char b[] = {'x', '\0', 'y'};
  const char c[] = {'x', '\0', 'z'};
  EXPECT_TRUE(SubString(a, a + 3) == SubString(b, b + 3));
  EXPECT_TRUE(SubString(a, a + 3) != SubString(c, c + 3));
  EXPECT_TRUE(SubString() == SubString(a, a));  // two empty ranges, one with null pointers
  EXPECT_TRUE(SubString() == "");
  // A cursor that has moved compares what is left.
  SubString moved(b, b + 3);
  ++moved;
  ++moved;
  EXPECT_TRUE(moved == "y");
}

}  // namespace
}  // namespace orvo::test
