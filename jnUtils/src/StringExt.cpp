#include <climits>

#include <jnUtils/StringExt>

namespace orvo {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return INT_MAX;
}

}  // namespace

bool StringToInt32General(const char* text, ssize_t size, int& value, xstring& reasonInvalid, int radix) {
  if (radix < 2 || radix > 36) {
    reasonInvalid = "bad radix";
    return false;
  }
  const char* p = text;
  const char* end = p + size;
  // Common case first: one to nine decimal digits cannot leave the int32 range.
  if (radix == 10 && end - p >= 1 && end - p <= 9) {
    int v = 0;
    const char* q = p;
    while (q < end && static_cast<unsigned char>(*q - '0') <= 9) v = v * 10 + (*q++ - '0');
    if (q == end) {
      value = v;
      return true;
    }
  }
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
