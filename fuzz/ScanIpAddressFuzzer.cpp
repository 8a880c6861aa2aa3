// ScanNumber and ScanIpAddress on a cursor over exactly the input bytes (no terminator after
// them), started at every place a scan can start: each result, value and cursor position
// agrees with a model of the scanning form (digits, dots, low 8 bits).
#include <cstdint>

#include <jnSocket/Socket>
#include <jnUtils/SubString>

#include "FuzzCheck.h"

namespace {

using orvo::SubString;
using orvo::uint32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct ScanModel {
  bool found;
  size_t end;    // where the cursor must stop
  uint32 value;  // ScanNumber: the low 32 bits; ScanIpAddress: the address
};

ScanModel ModelNumber(const char* text, size_t size, size_t start) {
  size_t i = start;
  uint32 value = 0;
  while (i < size && IsDigit(text[i])) value = value * 10u + static_cast<uint32>(text[i++] - '0');
  return {i > start, i, value};
}

ScanModel ModelAddress(const char* text, size_t size, size_t start) {
  size_t i = start;
  uint32 address = 0;
  for (int k = 0; k < 4; ++k) {
    size_t first = i;
    uint32 low8 = 0;
    while (i < size && IsDigit(text[i])) low8 = (low8 * 10u + static_cast<uint32>(text[i++] - '0')) & 0xffu;
    if (i == first) return {false, i, 0};
    address |= low8 << (8 * k);
    if (k == 3) break;
    if (i == size || text[i] != '.') return {false, i, 0};
    ++i;
  }
  return {true, i, address};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::InstallStrictHooks();
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;

  // Each step starts where the previous scan stopped, or one further when it did not move.
  size_t start = 0;
  while (start <= size) {
    const char* begin = text + start;

    const ScanModel number = ModelNumber(text, size, start);
    SubString numberCursor(begin, end);
    int value = 0x5A5A5A5A;
    FUZZ_CHECK(orvo::ScanNumber(numberCursor, value) == number.found);
    FUZZ_CHECK(numberCursor.m_p1 == text + number.end && numberCursor.m_p2 == end);
    FUZZ_CHECK(static_cast<uint32>(value) == (number.found ? number.value : 0x5A5A5A5Au));

    const ScanModel address = ModelAddress(text, size, start);
    SubString cursor(begin, end);
    orvo::IPAddress ipAddress(0xC3A5E1F7u);
    const bool found = orvo::ScanIpAddress(cursor, ipAddress);
    FUZZ_CHECK(cursor.m_p1 >= begin && cursor.m_p1 <= end && cursor.m_p2 == end);
    FUZZ_CHECK(found == address.found);
    FUZZ_CHECK(cursor.m_p1 == text + address.end);
    FUZZ_CHECK(ipAddress.m_addr == (found ? address.value : 0xC3A5E1F7u));

    start = address.end > start ? address.end : start + 1;
  }
  return 0;
}
