/*
 * Turns integers, characters and C strings into character runs and passes them to the put overload
 * that takes a pointer and a length.
 */
#include <cstring>

#include <jnUtils/xostream>

namespace orvo {

xostream::~xostream() = default;

xostream& xostream::put(int v) {
  char digits[12];
  char* end = digits + sizeof digits;
  char* p = end;
  // Work in unsigned so that INT_MIN negates without overflow.
  unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  // Digits fill the array from its end; twelve places cover the eleven characters of -2147483648,
  // and zero still yields one digit.
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) *--p = '-';
  return put(p, end - p);
}

xostream& xostream::put(char c) { return put(&c, 1); }

xostream& operator<<(xostream& os, const char* s) {
  if (s == nullptr) return os;
  return os.put(s, static_cast<ssize_t>(std::strlen(s)));
}

xostream& operator<<(xostream& os, int32 v) { return os.put(static_cast<int>(v)); }

xostream& operator<<(xostream& os, char c) { return os.put(c); }

}  // namespace orvo
