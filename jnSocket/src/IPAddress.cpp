#include <cstdint>
#include <cstring>

#include <jnSocket/Socket>
#include <jnUtils/StringExt>

#include "SystemCalls.h"

namespace orvo {

IPAddress::IPAddress(const xstring& s) : m_addr(sys::AddressFromText(s.c_str())) {}

xostream& operator<<(xostream& os, const IPAddress& a) {
  os.put(static_cast<int>(a.GetByte0()));
  os.put('.');
  os.put(static_cast<int>(a.GetByte1()));
  os.put('.');
  os.put(static_cast<int>(a.GetByte2()));
  os.put('.');
  os.put(static_cast<int>(a.GetByte3()));
  return os;
}

xstring IPAddress::ToString() const {
  // "255.255.255.255" is the longest text: it fits xstring's own storage, so no allocation.
  char text[16];
  char* p = text;
  const uint8 octets[4] = {GetByte0(), GetByte1(), GetByte2(), GetByte3()};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned octet = octets[i];
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
  }
  return xstring(text, p - text);
}

bool StringToIPAddress(const xstring& str, uint32& value) {
  // Find the dots first; then each part becomes its own string in one copy. A fourth dot,
  // or fewer than three, gives false before any part is converted.
  const char* text = str.data();
  const ssize_t size = str.size();
  const char* end = text + size;
  const char* partEnds[4];  // one past the last character of each part
  if (size > 0 && size <= 16) {
    // Every address without leading zeros is this short. Its characters, and zeros after
    // them, are read as two words and searched for dots all at once: no branch on where
    // they fall.
    std::uint64_t words[2] = {TextWord<std::uint64_t>(text, size), 0};
    if (size > 8) {
      // Characters size - 8 to size - 1, without those that words[0] already holds.
      std::uint64_t last;
      std::memcpy(&last, end - 8, 8);
      words[1] = last >> (8 * (16 - size));
    }
    // One bit per character that is a dot, character i at bit i.
    unsigned dotBits = 0;
    for (int w = 0; w < 2; ++w) {
      const std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
      const std::uint64_t x = words[w] ^ 0x2e2e2e2e2e2e2e2eull;       // a dot becomes a zero byte
      const std::uint64_t zeros = ~(((x & low7) + low7) | x | low7);  // 0x80 in each zero byte
      // The multiplication gathers the high bit of byte k into bit 56 + k.
      dotBits |= static_cast<unsigned>(((zeros >> 7) * 0x0102040810204080ull) >> 56) << (8 * w);
    }
    // Exactly three dots: with the lowest two bits cleared, exactly one is left.
    const unsigned afterOne = dotBits & (dotBits - 1);
    const unsigned afterTwo = afterOne & (afterOne - 1);
    if (afterTwo == 0 || (afterTwo & (afterTwo - 1)) != 0) return false;
    partEnds[0] = text + __builtin_ctz(dotBits);
    partEnds[1] = text + __builtin_ctz(afterOne);
    partEnds[2] = text + __builtin_ctz(afterTwo);
    partEnds[3] = end;
  } else {
    // partEnds[k] is one past the last character of part k seen so far; a dot opens the
    // next part, empty, just after it. Past a fourth dot the entries wrap round, but then
    // only the count matters.
    partEnds[0] = text;
    ssize_t dots = 0;
    for (const char* p = text; p < end; ++p) {
      dots += *p == '.';
      partEnds[dots & 3] = p + 1;
    }
    if (dots != 3) return false;
  }

  // Written a byte at a time in memory order, so a bad part leaves the earlier ones in place.
  octet_t* bytes = reinterpret_cast<octet_t*>(&value);
  const char* partStart = text;
  // Only a failed conversion writes a reason, and that ends the loop: every part is given
  // a fresh, empty one.
  xstring reasonInvalid;
  // Unrolled, each part's branches are predicted on their own.
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const xstring part(partStart, partEnds[j] - partStart);
    partStart = partEnds[j] + 1;
    int v = 0;
    if (!StringToInt32(part, v, reasonInvalid, 10)) return false;
    if (static_cast<unsigned>(v) > 255u) return false;
    bytes[j] = static_cast<octet_t>(v);
  }
  return true;
}

namespace {

// ScanNumber's work, callable from ScanIpAddress without going through the exported symbol.
inline bool ScanDecimal(SubString& s, uint32& value) {
  const char* first = s.m_p1;
  ScanDigits(s);
  if (!(s.m_p1 > first)) return false;
  // Most numbers have one to three digits: read those without a loop.
  const ssize_t length = s.m_p1 - first;
  if (__builtin_expect(length <= 3, 1)) {
    value = ShortDecimalValue(first, length);
    return true;
  }
  // Unsigned arithmetic wraps where int would overflow; the low 32 bits are the same.
  uint32 v = 0;
  for (const char* p = first; p < s.m_p1; ++p) v = v * 10u + static_cast<uint32>(*p - '0');
  value = v;
  return true;
}

}  // namespace

bool ScanNumber(SubString& s, int& value) {
  uint32 v;
  if (!ScanDecimal(s, v)) return false;
  value = static_cast<int>(v);
  return true;
}

bool ScanIpAddress(SubString& s, IPAddress& ipAddress) {
  uint32 numbers[4];
  // Unrolled, each number's branches are predicted on their own.
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    if (!ScanDecimal(s, numbers[i])) return false;
    if (i == 3) break;
    if (!(s.m_p1 < s.m_p2) || *s.m_p1 != '.') return false;
    ++s.m_p1;
  }
  ipAddress.m_addr =
      (numbers[0] & 0xffu) | (numbers[1] & 0xffu) << 8 | (numbers[2] & 0xffu) << 16 | (numbers[3] & 0xffu) << 24;
  return true;
}

}  // namespace orvo
