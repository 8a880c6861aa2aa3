// StringToInt32 on any bytes in any radix (the first input byte picks it, valid or not): the
// result and value agree with a model, a failure leaves the value alone and gives one of the
// documented reasons, a success leaves the reason alone, and a decimal value written out
// reads back the same.
#include <cstdint>
#include <cstring>
#include <string>

#include <jnUtils/StringExt>
#include <jnUtils/StringStream>

#include "FuzzCheck.h"

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

struct ConversionModel {
  bool converted;
  int64_t value;
  bool badRadix, noDigits, badDigit, outOfRange;
};

ConversionModel Model(const std::string& text, int radix) {
  ConversionModel m{false, 0, false, false, false, false};
  if (radix < 2 || radix > 36) {
    m.badRadix = true;
    return m;
  }
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) {
    m.noDigits = true;
    return m;
  }
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    int digit = DigitValue(text[i]);
    if (digit >= radix)
      m.badDigit = true;
    else if (magnitude <= (int64_t{1} << 32))
      magnitude = magnitude * radix + digit;
  }
  int64_t value = negative ? -magnitude : magnitude;
  m.outOfRange = value < INT32_MIN || value > INT32_MAX;
  m.converted = !m.badDigit && !m.outOfRange;
  m.value = value;
  return m;
}

std::string Text(const orvo::xstring& s) { return std::string(s.data(), static_cast<size_t>(s.size())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::InstallStrictHooks();
  if (size == 0) return 0;
  // 0 to 39: the valid radices and a few on either side.
  const int radix = data[0] % 40;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const orvo::xstring input(text.data(), static_cast<orvo::ssize_t>(text.size()));

  int value = 0x5A5A5A5A;
  orvo::xstring reason("untouched");
  const bool converted = orvo::StringToInt32(input, value, reason, radix);
  const ConversionModel m = Model(text, radix);

  FUZZ_CHECK(converted == m.converted);
  FUZZ_CHECK(Text(input) == text);
  if (converted) {
    FUZZ_CHECK(value == m.value);
    FUZZ_CHECK(Text(reason) == "untouched");
  } else {
    FUZZ_CHECK(value == 0x5A5A5A5A);
    const std::string r = Text(reason);
    if (m.badRadix)
      FUZZ_CHECK(r == "bad radix");
    else if (m.noDigits)
      FUZZ_CHECK(r == "no digits");
    else
      FUZZ_CHECK((m.badDigit && r == "bad digit") || (m.outOfRange && r == "out of range"));
  }

  if (converted && radix == 10) {
    orvo::StringStream written;
    written.put(value);
    int again = ~value;
    orvo::xstring ignored;
    FUZZ_CHECK(orvo::StringToInt32(written.str(), again, ignored, 10));
    FUZZ_CHECK(again == value);
  }
  return 0;
}
