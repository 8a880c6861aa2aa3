// StringToIPAddress on any bytes: the result and every byte of `value` agree with a model of
// the strict dotted form, and an accepted address written out and read again is the same.
#include <cstdint>
#include <cstring>
#include <string>

#include <jnSocket/Socket>
#include <jnUtils/StringStream>

#include "FuzzCheck.h"

namespace {

using orvo::uint32;

// A part as the strict form takes it: an optional sign, then one or more decimal digits,
// within the range of int32.
bool ModelPart(const std::string& part, int64_t& v) {
  size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  if (i == part.size()) return false;
  int64_t magnitude = 0;
  for (; i < part.size(); ++i) {
    if (part[i] < '0' || part[i] > '9') return false;
    if (magnitude <= (int64_t{1} << 32)) magnitude = magnitude * 10 + (part[i] - '0');
  }
  v = negative ? -magnitude : magnitude;
  return v >= INT32_MIN && v <= INT32_MAX;
}

// The result, with `bytes` (the caller's value, in memory order) updated the way the parser must.
bool Model(const std::string& text, unsigned char bytes[4]) {
  std::string parts[4];
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      if (++dots == 4) return false;
    } else {
      parts[dots] += c;
    }
  }
  if (dots != 3) return false;
  for (int j = 0; j < 4; ++j) {
    int64_t v = 0;
    if (!ModelPart(parts[j], v) || v < 0 || v > 255) return false;
    bytes[j] = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::InstallStrictHooks();
  const orvo::fuzz::TextInput given(data, size);
  const std::string& text = given.text;
  const orvo::xstring& input = given.input;

  const uint32 poison = 0xA5C3E1F7u;
  uint32 value = poison;
  const bool accepted = orvo::StringToIPAddress(input, value);

  unsigned char expected[4];
  std::memcpy(expected, &poison, sizeof expected);
  FUZZ_CHECK(accepted == Model(text, expected));
  FUZZ_CHECK(std::memcmp(&value, expected, sizeof expected) == 0);
  FUZZ_CHECK(given.Unchanged());

  if (accepted) {
    orvo::StringStream written;
    written << orvo::IPAddress(value);
    const std::string canonical = std::to_string(expected[0]) + '.' + std::to_string(expected[1]) + '.' +
                                  std::to_string(expected[2]) + '.' + std::to_string(expected[3]);
    FUZZ_CHECK(std::string(written.str().data(), static_cast<size_t>(written.str().size())) == canonical);
    uint32 again = ~value;
    FUZZ_CHECK(orvo::StringToIPAddress(written.str(), again));
    FUZZ_CHECK(again == value);
  }
  return 0;
}
