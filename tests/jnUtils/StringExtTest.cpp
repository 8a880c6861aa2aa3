/*
 * Checks the decimal scanning helpers and the full conversion StringToInt32. A SubString is a pair
 * of pointers whose front ScanDigits moves; TextWord packs characters into an integer, and
 * LeadingDecimalDigits counts the digits at the start of such a word. The tests share no state and
 * lean on tables of edge cases and on loops over whole value ranges. Several copy their input into
 * a heap block of exactly its length, so that a memory checker can catch a read past the end.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <jnUtils/StringExt>

namespace orvo::test {
namespace {

TEST(SubStringTest, CursorWalksFromP1ToP2) {
  const char text[] = "abc";
  SubString s(text, text + 3);
  std::string seen;
  // The bound of 10 ends the loop even if the cursor never turns false, so a broken cursor fails
  // the test instead of running on.
  for (int i = 0; s && i < 10; ++i, ++s) seen += *s;
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(s.m_p1, text + 3);
  EXPECT_EQ(s.m_p2, text + 3);
  EXPECT_FALSE(SubString(text, text));
}

TEST(ScanDigitsTest, StepsOverLeadingDigits) {
  struct Row {
    const char* text;
    // Can be shorter than the text: "123456" with end 3 must stop at 3 although more digits
    // follow.
    ssize_t end;   // m_p2, as an offset
    // For "12 3" this is 2, the offset of the space; the digit behind it is not reached.
    ssize_t stop;  // where m_p1 ends, as an offset
  };
  const Row rows[] = {
      {"123abc", 6, 3},
      {"", 0, 0},
      {"abc", 3, 0},
      {"0", 1, 1},
      {"12 3", 4, 2},
      {"9.8", 3, 1},
      {"00x1", 4, 2},
      {"123456", 3, 3},
      {"123456", 0, 0},
      {"/:09", 4, 0},
      // Around the four characters read at a time, and the neighbours of '0' and '9'.
      {"1234", 4, 4},
      {"1234/", 5, 4},
      {"123:", 4, 3},
      {"12345678", 8, 8},
      {"123456789", 9, 9},
      {"12345678x", 9, 8},
      {"1234567", 5, 5},
      {"9\x80", 2, 1},
      {"\xb0", 1, 0},
      {"0\0"
       "1",
       3, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " up to " + std::to_string(row.end));
    // A copy exactly as long as the range, so reading past m_p2 is a heap overflow under ASan.
    std::unique_ptr<char[]> copy(new char[row.end > 0 ? row.end : 1]);
    // Copies by count, because the last row has a NUL in the middle: '0', NUL, '1'. The scan must
    // stop at that NUL, at offset 1.
    std::memcpy(copy.get(), row.text, static_cast<size_t>(row.end));
    SubString s(copy.get(), copy.get() + row.end);
    ScanDigits(s);
    EXPECT_EQ(s.m_p1 - copy.get(), row.stop);
    // Scanning moves the front pointer and must leave the end where it was.
    EXPECT_EQ(s.m_p2, copy.get() + row.end);
  }
}

// The text consists of digits throughout, so nothing but m_p2 can stop the scan. With end 3 it
// stops at offset 3, although another '9' follows.
TEST(ScanDigitsTest, NeverPassesP2InsideDigits) {
  const char digits[] = "99999";
  for (ssize_t end = 0; end <= 5; ++end) {
    SCOPED_TRACE(end);
    SubString s(digits, digits + end);
    ScanDigits(s);
    EXPECT_EQ(s.m_p1, digits + end);
  }
}

// Character i belongs in bits 8*i to 8*i+7, the first one lowest. For n = 3 the text "012" gives
// 0x323130 in both widths. Lengths up to 10 also cover texts longer than the word, where the
// surplus characters are left out.
TEST(TextWordTest, HoldsTheCharactersThenZeros) {
  const char text[] = "0123456789abcdef";
  for (ssize_t n = 0; n <= 10; ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<char[]> copy(new char[n > 0 ? n : 1]);
    std::memcpy(copy.get(), text, static_cast<size_t>(n));
    const std::uint64_t wide = TextWord<std::uint64_t>(copy.get(), n);
    const std::uint32_t narrow = TextWord<std::uint32_t>(copy.get(), n);
    for (ssize_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const unsigned char expected = i < n ? static_cast<unsigned char>(text[i]) : 0;
      // The cast keeps the low eight bits of the shifted word, which is character i, or zero from
      // n onwards.
      EXPECT_EQ(static_cast<unsigned char>(wide >> (8 * i)), expected);
      // The narrow word has four bytes, and shifting it by 32 or more would be undefined.
      if (i < 4) {
        EXPECT_EQ(static_cast<unsigned char>(narrow >> (8 * i)), expected);
      }
    }
  }
}

TEST(LeadingDecimalDigitsTest, StopsAtTheFirstCharacterThatIsNotADigit) {
  // Every byte value at every place after a run of digits.
  for (int place = 0; place < 8; ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      SCOPED_TRACE(std::to_string(byte) + " at " + std::to_string(place));
      char text[8];
      // Starts from digits alone, so the byte placed below is the one possible stop. An 'a' at
      // place 3 makes "987a5432" and the count 3; a digit there gives the full 8.
      std::memcpy(text, "98765432", 8);
      text[place] = static_cast<char>(byte);
      const bool digit = byte >= '0' && byte <= '9';
      EXPECT_EQ(LeadingDecimalDigits(TextWord<std::uint64_t>(text, 8)), digit ? 8u : static_cast<unsigned>(place));
      // The 32-bit word sees just the first four characters, so later places would not change it.
      if (place < 4) {
        EXPECT_EQ(LeadingDecimalDigits(TextWord<std::uint32_t>(text, 4)), digit ? 4u : static_cast<unsigned>(place));
      }
    }
  }
}

TEST(ShortDecimalValueTest, ReadsOneToThreeDigits) {
  for (int v = 0; v <= 999; ++v) {
    // Starts at the smallest width that holds v and goes on with leading zeros: 7 is read as "7",
    // "07" and "007".
    for (int width = (v < 10 ? 1 : v < 100 ? 2 : 3); width <= 3; ++width) {
      std::string text = std::to_string(v);
      // Pads to the width: for v = 7 and width 3, two zeros go in front.
      text.insert(0, static_cast<size_t>(width) - text.size(), '0');
      SCOPED_TRACE(text);
      EXPECT_EQ(ShortDecimalValue(text.data(), width), static_cast<unsigned>(v));
    }
  }
}

TEST(StringToInt32Test, ConvertsTheWholeTextOrNothing) {
  // Far beyond 64 bits as well, so an accumulator that wraps around could end on a value that
  // looks valid.
  const std::string fortyDigits = "1234567890123456789012345678901234567890";
  // As long as fortyDigits but worth 1, so length alone must not decide that a number is out of
  // range.
  const std::string fortyWithLeadingZeros = std::string(39, '0') + "1";
  struct Row {
    // A std::string keeps embedded NULs, which have to count as bad digits and not as the end of
    // the text.
    std::string text;
    int radix;
    bool ok;
    int value;           // on success
    const char* reason;  // on failure
  };
  // The limits are asymmetric: "-2147483648" converts, "2147483648" does not. "4294967296" and
  // "4294967297" would wrap to 0 and 1 in 32 bits and must be refused. A sign may appear once and
  // needs a digit after it; spaces and a "0x" prefix are bad digits. Letters count in either case,
  // so "zZ" in radix 36 is 35 * 36 + 35 = 1295. The radix rows accept 2 and 36 and refuse 1 and
  // 37.
  const Row rows[] = {
      {"0", 10, true, 0, ""},
      {"7", 10, true, 7, ""},
      {"+7", 10, true, 7, ""},
      {"-7", 10, true, -7, ""},
      {"-0", 10, true, 0, ""},
      {"007", 10, true, 7, ""},
      {"-007", 10, true, -7, ""},
      {fortyWithLeadingZeros, 10, true, 1, ""},
      {"2147483647", 10, true, INT_MAX, ""},
      {"+2147483647", 10, true, INT_MAX, ""},
      {"2147483648", 10, false, 0, "out of range"},
      {"+2147483648", 10, false, 0, "out of range"},
      {"-2147483648", 10, true, INT_MIN, ""},
      {"-2147483649", 10, false, 0, "out of range"},
      {"4294967296", 10, false, 0, "out of range"},
      {"4294967297", 10, false, 0, "out of range"},
      {fortyDigits, 10, false, 0, "out of range"},
      {"-" + fortyDigits, 10, false, 0, "out of range"},
      {"", 10, false, 0, "no digits"},
      {"+", 10, false, 0, "no digits"},
      {"-", 10, false, 0, "no digits"},
      {" 7", 10, false, 0, "bad digit"},
      {"7 ", 10, false, 0, "bad digit"},
      {"- 7", 10, false, 0, "bad digit"},
      {"--7", 10, false, 0, "bad digit"},
      {"+-7", 10, false, 0, "bad digit"},
      {"1a", 10, false, 0, "bad digit"},
      {"1.0", 10, false, 0, "bad digit"},
      {std::string("1\0", 2), 10, false, 0, "bad digit"},
      {std::string("\0"
                   "1",
                   2),
       10, false, 0, "bad digit"},
      // One to three characters, and the neighbours of '0' and '9'.
      {"00", 10, true, 0, ""},
      {"09", 10, true, 9, ""},
      {"99", 10, true, 99, ""},
      {"000", 10, true, 0, ""},
      {"255", 10, true, 255, ""},
      {"256", 10, true, 256, ""},
      {"999", 10, true, 999, ""},
      {"1000", 10, true, 1000, ""},
      {"/", 10, false, 0, "bad digit"},
      {":", 10, false, 0, "bad digit"},
      {"1/", 10, false, 0, "bad digit"},
      {":1", 10, false, 0, "bad digit"},
      {"1a1", 10, false, 0, "bad digit"},
      {"a11", 10, false, 0, "bad digit"},
      {"11a", 10, false, 0, "bad digit"},
      {"1\xb1", 10, false, 0, "bad digit"},
      {"\x80", 10, false, 0, "bad digit"},
      {"+12", 10, true, 12, ""},
      {"-12", 10, true, -12, ""},
      {"12", 16, true, 18, ""},
      {"12", 8, true, 10, ""},
      {"19", 8, false, 0, "bad digit"},
      {"ff", 16, true, 255, ""},
      {"FF", 16, true, 255, ""},
      {"7fffffff", 16, true, INT_MAX, ""},
      {"-80000000", 16, true, INT_MIN, ""},
      {"80000000", 16, false, 0, "out of range"},
      {"0x1f", 16, false, 0, "bad digit"},
      {"g", 16, false, 0, "bad digit"},
      {"101", 2, true, 5, ""},
      {"2", 2, false, 0, "bad digit"},
      {"777", 8, true, 511, ""},
      {"8", 8, false, 0, "bad digit"},
      {"zZ", 36, true, 35 * 36 + 35, ""},
      {"1", 1, false, 0, "bad radix"},
      {"1", 0, false, 0, "bad radix"},
      {"1", 37, false, 0, "bad radix"},
      {"1", -10, false, 0, "bad radix"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\" radix " + std::to_string(row.radix));
    // Start values that match no expected result. A success must leave reason alone and a failure
    // must leave value alone, so a caller's default survives a failed conversion.
    int value = 12345;
    xstring reason("untouched");
    // Passes the size explicitly; going through a C string would cut "1\0" down to a valid "1".
    bool ok = StringToInt32(xstring(row.text.data(), static_cast<ssize_t>(row.text.size())), value, reason, row.radix);
    EXPECT_EQ(ok, row.ok);
    if (row.ok) {
      EXPECT_EQ(value, row.value);
      EXPECT_STREQ(reason.c_str(), "untouched");
    } else {
      EXPECT_EQ(value, 12345);
      EXPECT_STREQ(reason.c_str(), row.reason);
    }
  }
}

}  // namespace
}  // namespace orvo::test
