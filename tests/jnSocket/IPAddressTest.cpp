// IPAddress: its value and bytes, its order, its text both ways, and the scanners of address text.
#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/StringStream>

#include "support/CallStream.h"
#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

using namespace std::string_literals;

static_assert(!std::is_convertible_v<xstring, IPAddress>, "text must not turn into an address implicitly");

const std::string kNul(1, '\0');
const std::string kFortyDigits = "1234567890123456789012345678901234567890";

// The text with its NULs and control characters shown, for SCOPED_TRACE.
std::string Printable(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The low 32 bits of a decimal digit run, computed without signed overflow.
int WrappedDecimal(const std::string& digits) {
  uint32 v = 0;
  for (char c : digits) v = v * 10u + static_cast<uint32>(c - '0');
  return static_cast<int>(v);
}

// A copy of `text` in a heap block of exactly its size with no terminator, so that the
// sanitizer build reports any read past its end.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::string& text) : m_data(new char[text.size()]), m_size(text.size()) {
    if (!text.empty()) std::memcpy(m_data.get(), text.data(), text.size());
  }
  const char* At(size_t offset) const { return m_data.get() + offset; }
  size_t size() const { return m_size; }

 private:
  std::unique_ptr<char[]> m_data;
  size_t m_size;
};

// Distinct poison bytes, none of them a value that a row expects in the same place.
const octet_t kPoison[4] = {0xC1, 0xC2, 0xC3, 0xC4};
const int kUntouched = -1;

static_assert(std::is_convertible<uint32, IPAddress>::value, "a uint32 converts to an address");
static_assert(std::is_constructible<IPAddress, xstring>::value, "text constructs explicitly");
static_assert(std::is_trivially_copyable<IPAddress>::value && sizeof(IPAddress) == 4, "copied bit for bit");

// Copying the bytes puts b0 at the lowest address without any shifting, so the result can serve as
// a yardstick for the four-octet constructor.
IPAddress FromMemory(uint8 b0, uint8 b1, uint8 b2, uint8 b3) {
  const unsigned char bytes[4] = {b0, b1, b2, b3};
  uint32 v;
  std::memcpy(&v, bytes, sizeof v);
  return IPAddress(v);
}

std::string Text(const xstring& text) { return std::string(text.data(), static_cast<size_t>(text.size())); }

std::string TextOf(const IPAddress& a) {
  StringStream os;
  // The operator must append to what the stream already holds, so a marker goes in first and is
  // cut off again below. Returning the same stream is what makes chained output work.
  os.put("#", 1);
  xostream& result = os << a;
  EXPECT_EQ(&result, &os);
  return std::string(os.str().data() + 1, static_cast<size_t>(os.str().size() - 1));
}

class IPAddressTest : public CheckedTest {};

TEST_F(IPAddressTest, StringToIPAddress) {
  struct Row {
    std::string text;
    bool ok;
    int bytes[4];  // value's bytes in memory order afterwards; kUntouched: the poison byte
  };
  const int U = kUntouched;
  const Row rows[] = {
      {"192.168.0.1", true, {192, 168, 0, 1}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"10.1.2.3", true, {10, 1, 2, 3}},
      // Leading zeros and signs as StringToInt32 reads them.
      {"001.02.0003.0000000000255", true, {1, 2, 3, 255}},
      {"+1.+2.+3.+4", true, {1, 2, 3, 4}},
      {"-0.-0.+0.00", true, {0, 0, 0, 0}},
      // Around 8 and 16 characters, where the dots are looked for in words of eight.
      {"1.2.3.45", true, {1, 2, 3, 45}},
      {"1.2.3.456", false, {1, 2, 3, U}},
      {"0000001.2.3.4", true, {1, 2, 3, 4}},
      {"00000001.2.3.4", true, {1, 2, 3, 4}},
      {"1.2.3.0000000004", true, {1, 2, 3, 4}},
      {"01.02.003.000255", true, {1, 2, 3, 255}},
      {"0001.02.003.0255", true, {1, 2, 3, 255}},
      {"1.2.3.4567890123", false, {1, 2, 3, U}},
      {"1.2.000000000003", false, {U, U, U, U}},
      {"1.2.3.4.........", false, {U, U, U, U}},
      {"1.2.3.4..........", false, {U, U, U, U}},
      {"1.2.3\xae"
       "4",
       false,
       {U, U, U, U}},
      // Not exactly three dots: value untouched.
      {"", false, {U, U, U, U}},
      {"1", false, {U, U, U, U}},
      {"1.2.3", false, {U, U, U, U}},
      {"1.2.3.4.5", false, {U, U, U, U}},
      {"1.2.3.4.", false, {U, U, U, U}},
      {"....", false, {U, U, U, U}},
      {"1,2,3,4", false, {U, U, U, U}},
      {"1.2\0.3"s, false, {U, U, U, U}},
      // Part j fails: bytes 0..j-1 written, the rest untouched.
      {"256.1.1.1", false, {U, U, U, U}},
      {"1.256.1.1", false, {1, U, U, U}},
      {"1.2.256.1", false, {1, 2, U, U}},
      {"1.2.3.256", false, {1, 2, 3, U}},
      {"1.2.3.-1", false, {1, 2, 3, U}},
      {"1.2.3.-2147483648", false, {1, 2, 3, U}},
      {"1.2.3.2147483648", false, {1, 2, 3, U}},
      {"1.2.3.4294967297", false, {1, 2, 3, U}},
      {"1.2.3." + kFortyDigits, false, {1, 2, 3, U}},
      {"1..2.3", false, {1, U, U, U}},
      {"1.2.3.", false, {1, 2, 3, U}},
      {"...", false, {U, U, U, U}},
      {"1.2.+.4", false, {1, 2, U, U}},
      {"1.2.-.4", false, {1, 2, U, U}},
      {" 1.2.3.4", false, {U, U, U, U}},
      {"1. 2.3.4", false, {1, U, U, U}},
      {"1.2.3.4 ", false, {1, 2, 3, U}},
      {"1.2.3.4\n", false, {1, 2, 3, U}},
      {"0x1.2.3.4", false, {U, U, U, U}},
      {"1.2.3.4a", false, {1, 2, 3, U}},
      {"1.2.3.1e2", false, {1, 2, 3, U}},
      // A NUL is an ordinary character of the text.
      {"1.2.3.4\0"s, false, {1, 2, 3, U}},
      {"1.2\0.3.4"s, false, {1, U, U, U}},
      {"1.2.3.\0"s, false, {1, 2, 3, U}},
      {"\0.0.0.0"s, false, {U, U, U, U}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Printable(row.text));
    const xstring text(row.text.data(), static_cast<ssize_t>(row.text.size()));
    uint32 value;
    std::memcpy(&value, kPoison, sizeof value);
    EXPECT_EQ(StringToIPAddress(text, value), row.ok);
    octet_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    for (int j = 0; j < 4; ++j) {
      SCOPED_TRACE("byte " + std::to_string(j));
      EXPECT_EQ(bytes[j], row.bytes[j] == kUntouched ? kPoison[j] : row.bytes[j]);
    }
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(IPAddressTest, StringToIPAddressLaysOutValueAsTheAddress) {
  uint32 value = 0;
  ASSERT_TRUE(StringToIPAddress(xstring("10.1.2.3"), value));
  EXPECT_EQ(value, IPAddress(10, 1, 2, 3).m_addr);
  EXPECT_EQ(value, ::inet_addr("10.1.2.3"));
}

TEST_F(IPAddressTest, ScanNumber) {
  struct Row {
    std::string text;
    size_t begin;  // the cursor covers text[begin, end)
    size_t end;    // npos: to the end of the text
    bool ok;
    int value;      // when ok
    size_t cursor;  // offset of m_p1 afterwards
  };
  const size_t npos = std::string::npos;
  const Row rows[] = {
      {"", 0, npos, false, 0, 0},
      {"a1", 0, npos, false, 0, 0},
      {"-1", 0, npos, false, 0, 0},
      {"+1", 0, npos, false, 0, 0},
      {" 1", 0, npos, false, 0, 0},
      {".1", 0, npos, false, 0, 0},
      {kNul + "1", 0, npos, false, 0, 0},
      {"12", 2, npos, false, 0, 2},
      {"12", 1, 1, false, 0, 1},
      {"0", 0, npos, true, 0, 1},
      {"7", 0, npos, true, 7, 1},
      {"123abc", 0, npos, true, 123, 3},
      {"00042", 0, npos, true, 42, 5},
      {"12.34", 0, npos, true, 12, 2},
      {"12.34", 3, npos, true, 34, 5},
      {"1 2", 0, npos, true, 1, 1},
      {"1" + kNul + "2", 0, npos, true, 1, 1},
      {"300", 0, npos, true, 300, 3},
      {"2147483647", 0, npos, true, INT_MAX, 10},
      // Runs too long for an int keep their low 32 bits.
      {"2147483648", 0, npos, true, INT_MIN, 10},
      {"4294967295", 0, npos, true, -1, 10},
      {"4294967296", 0, npos, true, 0, 10},
      {"4294967297", 0, npos, true, 1, 10},
      {kFortyDigits, 0, npos, true, WrappedDecimal(kFortyDigits), 40},
      {kFortyDigits + "x", 0, npos, true, WrappedDecimal(kFortyDigits), 40},
      // The cursor's end is respected even where the text goes on with digits.
      {"12345", 0, 3, true, 123, 3},
      {"12345", 1, 4, true, 234, 4},
  };
  const int poison = -559038737;
  for (const Row& row : rows) {
    SCOPED_TRACE(Printable(row.text) + " [" + std::to_string(row.begin) + ", " +
                 (row.end == npos ? "end" : std::to_string(row.end)) + ")");
    const size_t end = row.end == npos ? row.text.size() : row.end;
    // Only the cursor's bytes are in the block, so reading beyond m_p2 is caught.
    ExactBuffer buffer(row.text.substr(0, end));
    SubString s(buffer.At(row.begin), buffer.At(end));
    int value = poison;
    EXPECT_EQ(ScanNumber(s, value), row.ok);
    EXPECT_EQ(value, row.ok ? row.value : poison);
    EXPECT_EQ(s.m_p1, buffer.At(row.cursor));
    EXPECT_EQ(s.m_p2, buffer.At(end));
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(IPAddressTest, ScanIpAddress) {
  struct Row {
    std::string text;
    size_t end;  // the cursor covers text[0, end); npos: the whole text
    bool ok;
    int bytes[4];   // m_addr's bytes in memory order, when ok
    size_t cursor;  // offset of m_p1 afterwards
  };
  const size_t npos = std::string::npos;
  const int fortyLow = WrappedDecimal(kFortyDigits) & 0xff;
  const Row rows[] = {
      {"192.168.0.1", npos, true, {192, 168, 0, 1}, 11},
      {"10.0.0.1:80", npos, true, {10, 0, 0, 1}, 8},
      {"1.2.3.4.5", npos, true, {1, 2, 3, 4}, 7},
      {"1.2.3.4abc", npos, true, {1, 2, 3, 4}, 7},
      {"1.2.3.4 ", npos, true, {1, 2, 3, 4}, 7},
      {"1.2.3.4" + kNul + "9", npos, true, {1, 2, 3, 4}, 7},
      {"01.002.0003.255", npos, true, {1, 2, 3, 255}, 15},
      // Each number cut to its low 8 bits.
      {"300.1.1.1", npos, true, {44, 1, 1, 1}, 9},
      {"256.511.767.1023", npos, true, {0, 255, 255, 255}, 16},
      {"4294967296.4294967295.1.2", npos, true, {0, 255, 1, 2}, 25},
      {"1.2.3." + kFortyDigits, npos, true, {1, 2, 3, fortyLow}, 46},
      // Numbers that fill or pass the four characters read at a time.
      {"1234.5678.1.1000", npos, true, {210, 46, 1, 232}, 16},
      {"12345678.1.2.3", npos, true, {78, 1, 2, 3}, 14},
      {"1.2.3.255", npos, true, {1, 2, 3, 255}, 9},
      {"1.2.3.2550", npos, true, {1, 2, 3, 246}, 10},
      {"1.2.3.4/", npos, true, {1, 2, 3, 4}, 7},
      {"1.2.3.4:", npos, true, {1, 2, 3, 4}, 7},
      // Failures: what was read stays consumed.
      {"", npos, false, {}, 0},
      {"x", npos, false, {}, 0},
      {".1.2.3.4", npos, false, {}, 0},
      {"-1.2.3.4", npos, false, {}, 0},
      {" 1.2.3.4", npos, false, {}, 0},
      {"1", npos, false, {}, 1},
      {"1.", npos, false, {}, 2},
      {"1.2.", npos, false, {}, 4},
      {"1.2.3", npos, false, {}, 5},
      {"1.2.3.", npos, false, {}, 6},
      {"10.0.x.1", npos, false, {}, 5},
      {"1..2.3.4", npos, false, {}, 2},
      {"1 .2.3.4", npos, false, {}, 1},
      {"1:2.3.4", npos, false, {}, 1},
      {"1.2.3.-4", npos, false, {}, 6},
      {"1\0.2.3.4"s, npos, false, {}, 1},
      // Nothing at or past the cursor's end is read.
      {"1.2.3.4", 5, false, {}, 5},
      {"1.2.3.4", 6, false, {}, 6},
      {"1.2.3.45", 7, true, {1, 2, 3, 4}, 7},
  };
  const uint32 poison = 0xC4C3C2C1u;
  for (const Row& row : rows) {
    SCOPED_TRACE(Printable(row.text) + (row.end == npos ? "" : " cut at " + std::to_string(row.end)));
    const size_t end = row.end == npos ? row.text.size() : row.end;
    ExactBuffer buffer(row.text.substr(0, end));
    SubString s(buffer.At(0), buffer.At(end));
    IPAddress address(poison);
    EXPECT_EQ(ScanIpAddress(s, address), row.ok);
    if (row.ok) {
      octet_t bytes[4];
      std::memcpy(bytes, &address.m_addr, sizeof bytes);
      for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE("byte " + std::to_string(j));
        EXPECT_EQ(bytes[j], row.bytes[j]);
      }
    } else {
      EXPECT_EQ(address.m_addr, poison);
    }
    EXPECT_EQ(s.m_p1, buffer.At(row.cursor));
    EXPECT_EQ(s.m_p2, buffer.At(end));
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

// The text constructor takes every form of the classic address text (one to four parts, each
// decimal, octal or hexadecimal, the last filling the bytes left), and gives 255.255.255.255
// for anything else.
TEST_F(IPAddressTest, TextConstructorReadsTheClassicForms) {
  struct Row {
    std::string text;
    octet_t bytes[4];  // the address in memory; 255.255.255.255 also for a rejected text
  };
  const Row rows[] = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"192.168.0.1", {192, 168, 0, 1}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"10.1.2.3", {10, 1, 2, 3}},
      // Fewer parts: the last one fills the bytes left.
      {"1", {0, 0, 0, 1}},
      {"127.1", {127, 0, 0, 1}},
      {"10.1.1", {10, 1, 0, 1}},
      {"1.2.65535", {1, 2, 255, 255}},
      {"1.16777215", {1, 255, 255, 255}},
      {"4294967295", {255, 255, 255, 255}},
      // Octal and hexadecimal parts.
      {"0x7f.1", {127, 0, 0, 1}},
      {"0x7f000001", {127, 0, 0, 1}},
      {"017.0.0.1", {15, 0, 0, 1}},
      // Trailing white space ends the text.
      {"1.2.3.4 ", {1, 2, 3, 4}},
      {"1.2.3.4\n", {1, 2, 3, 4}},
      // Rejected.
      {"", {255, 255, 255, 255}},
      {"abc", {255, 255, 255, 255}},
      {"1.2.3.256", {255, 255, 255, 255}},
      {"1.2.65536", {255, 255, 255, 255}},
      {"1.16777216", {255, 255, 255, 255}},
      {"4294967296", {255, 255, 255, 255}},
      {"1.2.3.4.5", {255, 255, 255, 255}},
      {"1..2.3", {255, 255, 255, 255}},
      {" 1.2.3.4", {255, 255, 255, 255}},
      {"1.2.3.-1", {255, 255, 255, 255}},
      {"08.0.0.1", {255, 255, 255, 255}},
      {"1.2.3." + kFortyDigits, {255, 255, 255, 255}},
      // The constructor reads the text only up to its first NUL.
      {"1.2.3.4\0junk"s, {1, 2, 3, 4}},
      {kNul + "1.2.3.4", {255, 255, 255, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Printable(row.text));
    const xstring s(row.text.data(), static_cast<ssize_t>(row.text.size()));
    const IPAddress address(s);
    octet_t bytes[4];
    std::memcpy(bytes, &address.m_addr, sizeof bytes);
    for (int j = 0; j < 4; ++j) {
      SCOPED_TRACE("byte " + std::to_string(j));
      EXPECT_EQ(bytes[j], row.bytes[j]);
    }
  }
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(IPAddressTest, BytesInMemoryAreTheDottedOctetsInOrder) {
  struct Row {
    uint8 b[4];
    const char* text;
  };
  const Row rows[] = {
      {{0, 0, 0, 0}, "0.0.0.0"},         {{255, 255, 255, 255}, "255.255.255.255"}, {{10, 1, 2, 3}, "10.1.2.3"},
      {{127, 0, 0, 1}, "127.0.0.1"},     {{1, 22, 133, 244}, "1.22.133.244"},       {{0, 0, 0, 9}, "0.0.0.9"},
      {{200, 0, 100, 0}, "200.0.100.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    IPAddress a = FromMemory(row.b[0], row.b[1], row.b[2], row.b[3]);
    EXPECT_EQ(TextOf(a), row.text);
    EXPECT_EQ(a.GetByte0(), row.b[0]);
    EXPECT_EQ(a.GetByte1(), row.b[1]);
    EXPECT_EQ(a.GetByte2(), row.b[2]);
    EXPECT_EQ(a.GetByte3(), row.b[3]);
    EXPECT_EQ(a.GetUint32() & 0xffu, row.b[0]);

    IPAddress built(row.b[0], row.b[1], row.b[2], row.b[3]);
    EXPECT_EQ(built.GetUint32(), a.GetUint32());
    EXPECT_EQ(std::memcmp(&built.m_addr, row.b, 4), 0);
  }
  EXPECT_EQ(TextOf(Loopback()), "127.0.0.1");
}

TEST_F(IPAddressTest, FourOctetConstructorPutsArgumentKInByteK) {
  IPAddress a(10, 1, 2, 3);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a.m_addr);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(a.GetUint32(), 0x0302010Au);
  EXPECT_EQ(TextOf(a), "10.1.2.3");
}

TEST_F(IPAddressTest, WritesOctetsAsIntsAndDotsAsChars) {
  CallStream os;
  os << IPAddress(10, 0, 255, 7);
  EXPECT_EQ(os.calls, (std::vector<std::string>{"i:10", "c:.", "i:0", "c:.", "i:255", "c:.", "i:7"}));
}

TEST_F(IPAddressTest, StoredValueRoundTrips) {
  const uint32 values[] = {0u, 1u, 0x80u, 0x80000000u, 0xFFFFFFFFu, 0x0302010Au, 0x01020304u, 0x7F000001u};
  for (uint32 v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(IPAddress(v).GetUint32(), v);
    IPAddress implicit = v;
    EXPECT_EQ(implicit.m_addr, v);
    IPAddress set(0x5A5A5A5Au);
    set.SetUint32(v);
    EXPECT_EQ(set.GetUint32(), v);
    EXPECT_EQ(TextOf(set), TextOf(IPAddress(v)));
  }
}

TEST_F(IPAddressTest, EqualityFollowsTheStoredValue) {
  const IPAddress base(10, 1, 2, 3);
  EXPECT_TRUE(base == IPAddress(0x0302010Au));
  EXPECT_FALSE(base != IPAddress(0x0302010Au));
  for (int byte = 0; byte < 4; ++byte) {
    for (uint32 bit : {0x01u, 0x80u}) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
      IPAddress other(base.GetUint32() ^ (bit << (8 * byte)));
      EXPECT_FALSE(base == other);
      EXPECT_TRUE(base != other);
    }
  }
}

// The order is that of the stored value, an unsigned 32-bit number: the last dotted octet
// weighs most (10.1.2.3 comes before 3.2.1.10), and a top bit set sorts last.
TEST_F(IPAddressTest, LessThanOrdersByTheStoredValue) {
  const IPAddress ascending[] = {
      IPAddress(0u),          IPAddress(1u),          IPAddress(0, 0, 0, 1),   IPAddress(10, 1, 2, 3),
      IPAddress(11, 1, 2, 3), IPAddress(10, 1, 2, 4), IPAddress(3, 2, 1, 10),  IPAddress(127, 0, 0, 127),
      IPAddress(0x7FFFFFFFu), IPAddress(0x80000000u), IPAddress(1, 0, 0, 128), IPAddress(0xFFFFFFFFu),
  };
  const size_t count = sizeof ascending / sizeof ascending[0];
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(TextOf(ascending[i]) + " vs " + TextOf(ascending[j]));
      EXPECT_EQ(ascending[i] < ascending[j], i < j);
    }
  }
}

TEST_F(IPAddressTest, DefaultAddressIsTheAnyAddress) {
  const IPAddress any;
  EXPECT_EQ(any.GetUint32(), 0u);
  EXPECT_EQ(Text(any.ToString()), "0.0.0.0");
}

TEST_F(IPAddressTest, ToStringIsWhatOperatorWrites) {
  struct Row {
    IPAddress address;
    const char* text;
  };
  const Row rows[] = {
      {IPAddress(0, 0, 0, 0), "0.0.0.0"},     {IPAddress(255, 255, 255, 255), "255.255.255.255"},
      {IPAddress(10, 1, 2, 3), "10.1.2.3"},   {IPAddress(9, 10, 99, 100), "9.10.99.100"},
      {IPAddress(127, 0, 0, 1), "127.0.0.1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Text(row.address.ToString()), row.text);
  }
  // Every octet value in every position.
  for (unsigned v = 0; v < 256; ++v) {
    for (int position = 0; position < 4; ++position) {
      const IPAddress address(static_cast<uint32>(v) << (8 * position) | 0x01010101u);
      ASSERT_EQ(Text(address.ToString()), TextOf(address)) << v << " at " << position;
    }
  }
}

}  // namespace
}  // namespace orvo::test
