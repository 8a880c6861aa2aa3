#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnUtils/StringStream>

#include "support/CallStream.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

static_assert(std::is_convertible<uint32, IPAddress>::value, "a uint32 converts to an address");
static_assert(!std::is_convertible<xstring, IPAddress>::value, "text never converts implicitly");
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

std::string TextOf(const IPAddress& a) {
  StringStream os;
  // The operator must append to what the stream already holds, so a marker goes in first and is
  // cut off again below. Returning the same stream is what makes chained output work.
  os.put("#", 1);
  xostream& result = os << a;
  EXPECT_EQ(&result, &os);
  return std::string(os.str().data() + 1, static_cast<size_t>(os.str().size() - 1));
}

TEST(IPAddressTest, BytesInMemoryAreTheDottedOctetsInOrder) {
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

TEST(IPAddressTest, FourOctetConstructorPutsArgumentKInByteK) {
  IPAddress a(10, 1, 2, 3);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a.m_addr);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(a.GetUint32(), 0x0302010Au);
  EXPECT_EQ(TextOf(a), "10.1.2.3");
}

TEST(IPAddressTest, WritesOctetsAsIntsAndDotsAsChars) {
  CallStream os;
  os << IPAddress(10, 0, 255, 7);
  // The tag before each colon tells the type inserted. An octet sent as a character would come out
  // as a control code, a line feed in the case of 10.
  EXPECT_EQ(os.calls, (std::vector<std::string>{"i:10", "c:.", "i:0", "c:.", "i:255", "c:.", "i:7"}));
}

TEST(IPAddressTest, StoredValueRoundTrips) {
  const uint32 values[] = {0u, 1u, 0x80u, 0x80000000u, 0xFFFFFFFFu, 0x0302010Au, 0x01020304u, 0x7F000001u};
  for (uint32 v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(IPAddress(v).GetUint32(), v);
    IPAddress implicit = v;
    EXPECT_EQ(implicit.m_addr, v);
    // Starts from a value that is not in the list, so SetUint32 always has something to replace.
    IPAddress set(0x5A5A5A5Au);
    set.SetUint32(v);
    EXPECT_EQ(set.GetUint32(), v);
    EXPECT_EQ(TextOf(set), TextOf(IPAddress(v)));
  }
}

TEST(IPAddressTest, EqualityFollowsTheStoredValue) {
  const IPAddress base(10, 1, 2, 3);
  EXPECT_TRUE(base == IPAddress(0x0302010Au));
  EXPECT_FALSE(base != IPAddress(0x0302010Au));
  for (int byte = 0; byte < 4; ++byte) {
    for (uint32 bit : {0x01u, 0x80u}) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
      // Flips one bit of one octet. For byte 1 and bit 0x80, 0x0302010A becomes 0x0302810A, which
      // is 10.129.2.3.
      IPAddress other(base.GetUint32() ^ (bit << (8 * byte)));
      EXPECT_FALSE(base == other);
      EXPECT_TRUE(base != other);
    }
  }
}

// The order is that of the stored value, an unsigned 32-bit number: the last dotted octet
// weighs most (10.1.2.3 comes before 3.2.1.10), and a top bit set sorts last.
TEST(IPAddressTest, LessThanOrdersByTheStoredValue) {
  const IPAddress ascending[] = {
      IPAddress(0u),          IPAddress(1u),          IPAddress(0, 0, 0, 1),   IPAddress(10, 1, 2, 3),
      IPAddress(11, 1, 2, 3), IPAddress(10, 1, 2, 4), IPAddress(3, 2, 1, 10),  IPAddress(127, 0, 0, 127),
      IPAddress(0x7FFFFFFFu), IPAddress(0x80000000u), IPAddress(1, 0, 0, 128), IPAddress(0xFFFFFFFFu),
  };
  const size_t count = sizeof ascending / sizeof ascending[0];
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(TextOf(ascending[i]) + " vs " + TextOf(ascending[j]));
      // Covers both directions of each pair, and with i equal to j also that no address is less
      // than itself.
      EXPECT_EQ(ascending[i] < ascending[j], i < j);
    }
  }
}

}  // namespace
}  // namespace orvo::test
