// IPAddress(const xstring&) on any bytes: the address is what the system's inet_addr makes of
// the same text up to its first NUL, and where the strict parser accepts a plain dotted form
// both agree.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <jnSocket/Socket>

#include "FuzzCheck.h"

namespace {

// Four parts of plain decimal digits, none with a leading zero: a text that inet_addr reads
// as decimal octets, as the strict parser does.
bool IsPlainDottedDecimal(const std::string& text) {
  size_t partLength = 0;
  char partFirst = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : '.';
    if (c == '.') {
      if (partLength == 0 || (partFirst == '0' && partLength > 1)) return false;
      partLength = 0;
    } else if (c < '0' || c > '9') {
      return false;
    } else {
      if (partLength++ == 0) partFirst = c;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::InstallStrictHooks();
  const orvo::fuzz::TextInput given(data, size);
  const std::string& text = given.text;
  const orvo::xstring& input = given.input;

  const orvo::IPAddress address(input);
  FUZZ_CHECK(address.m_addr == ::inet_addr(text.c_str()));
  FUZZ_CHECK(given.Unchanged());

  orvo::uint32 strict = 0;
  if (orvo::StringToIPAddress(input, strict) && IsPlainDottedDecimal(text)) {
    FUZZ_CHECK(strict == address.m_addr);
  }
  return 0;
}
