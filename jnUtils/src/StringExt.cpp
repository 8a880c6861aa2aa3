#include <jnUtils/StringExt>

#include <climits>

namespace orvo {

void ScanDigits(SubString& s) {
  while (s.m_p1 < s.m_p2 && *s.m_p1 >= '0' && *s.m_p1 <= '9') ++s.m_p1;
}

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return INT_MAX;
}

}  // namespace

bool StringToInt32(const xstring& str, int& value, xstring& reasonInvalid, int radix) {
  if (radix < 2 || radix > 36) {
    reasonInvalid = "bad radix";
    return false;
  }
  const char* p = str.data();
  const char* end = p + str.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) {
    reasonInvalid = "no digits";
    return false;
  }
  // Accumulate the magnitude in 64 bits and stop as soon as it leaves the int32 range,
  // so any number of digits is handled without overflow.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
  std::int64_t magnitude = 0;
  bool tooLarge = false;
  for (; p < end; ++p) {
    int digit = DigitValue(*p);
    if (digit >= radix) {
      reasonInvalid = "bad digit";
      return false;
    }
    if (!tooLarge) {
      magnitude = magnitude * radix + digit;
      if (magnitude > limit) tooLarge = true;
    }
  }
  if (tooLarge) {
    reasonInvalid = "out of range";
    return false;
  }
  value = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace orvo
