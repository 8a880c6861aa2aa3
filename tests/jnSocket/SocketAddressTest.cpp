/*
 * Checks one socket address value type for IPv4, IPv6 and local (AF_UNIX) endpoints against fixed
 * tables, the system's own text functions and the kernel. Endpoints are built by constructor,
 * IPv6, Local, Parse or FromSystem, then compared by getters, operators, text and the raw bytes
 * that Data and Size hand to system calls. Text that was parsed is written and parsed again, and
 * bound addresses are read back through getsockname. The tests are independent of one another;
 * those that inspect recorded checks use a CheckedTest fixture. Expected sizes and family numbers
 * are those of Linux.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/SocketAddress>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

static_assert(std::is_trivially_copyable_v<SocketAddress>, "copied bit for bit");
// The length needs room beside the largest address, because a filled sun_path has no terminator
// from which its size could be found again.
static_assert(sizeof(SocketAddress) >= sizeof(sockaddr_un) + sizeof(socklen_t), "holds a whole sockaddr_un");

const uint8 kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8 kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
const uint8 kDocumentation[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8 kAny6[16] = {};
const uint8 kLongestText6[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// An endpoint that no row of a table expects, to poison an output before each call.
SocketAddress Poison() { return SocketAddress(IPAddress(203, 0, 113, 99), 4242); }

// A copy of `bytes` in a heap block of exactly `length` bytes, so that the sanitizer build
// reports any read past `length`.
class ExactSockaddr {
 public:
  // `bytes` must have at least `length` readable bytes. A length of 0 copies nothing but still
  // allocates one byte, so Get() points at a real block in that case too.
  ExactSockaddr(const void* bytes, socklen_t length) : m_data(new unsigned char[length == 0 ? 1 : length]) {
    std::memcpy(m_data.get(), bytes, length);
  }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(m_data.get()); }

 private:
  // Owns the copy, so a pointer from Get() is valid only while this object lives. A temporary
  // passed straight into FromSystem lasts until the end of the full expression, which covers the
  // call.
  std::unique_ptr<unsigned char[]> m_data;
};

// Passes the size explicitly so that NULs inside an abstract name survive; building the string
// from a plain char pointer would cut "@a\0b" down to "@a".
std::string Text(const SocketAddress& endpoint) {
  const xstring text = endpoint.ToString();
  return std::string(text.data(), static_cast<size_t>(text.size()));
}

// A local path in a fresh temporary folder, removed with it.
class TemporaryFolder {
 public:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and not
  // a pointer to a literal. On failure the path stays empty, which the test must check before
  // using it.
  TemporaryFolder() {
    char pattern[] = "/tmp/jnsocket-address-XXXXXX";
    m_path = ::mkdtemp(pattern) != nullptr ? pattern : "";
  }
  // rmdir removes only an empty folder, so whatever a test creates inside must be unlinked before
  // this runs.
  ~TemporaryFolder() {
    if (!m_path.empty()) ::rmdir(m_path.c_str());
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

TEST(SocketAddressTest, NoEndpoint) {
  const SocketAddress none;
  EXPECT_EQ(none.Family(), AF_UNSPEC);
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(none.GetPort(), 0);
  EXPECT_EQ(none.GetIPv4(), IPAddress());
  EXPECT_EQ(none.GetIPv6Bytes(), nullptr);
  EXPECT_EQ(none.GetScopeId(), 0u);
  EXPECT_FALSE(none.IsIPv4Mapped());
  EXPECT_EQ(Text(none), "");
  EXPECT_EQ(none, SocketAddress());
  EXPECT_NE(none.Data(), nullptr);
}

TEST(SocketAddressTest, EachFamilyAsTheSystemTakesIt) {
  const SocketAddress v4(IPAddress(127, 0, 0, 1), 80);
  EXPECT_EQ(v4.Family(), AF_INET);
  EXPECT_EQ(v4.Size(), sizeof(sockaddr_in));
  const sockaddr_in expected4 = LoopbackAddress(80);
  // Compares the whole sockaddr_in, padding included, so stray bytes in sin_zero would fail here
  // even if family, port and address were right.
  EXPECT_EQ(std::memcmp(v4.Data(), &expected4, sizeof expected4), 0);
  EXPECT_EQ(v4.GetPort(), 80);
  EXPECT_EQ(v4.GetIPv4(), IPAddress(127, 0, 0, 1));
  EXPECT_EQ(v4.GetIPv6Bytes(), nullptr);
  // Only the port's low 16 bits are kept.
  EXPECT_EQ(SocketAddress(Loopback(), 65536 + 80), v4);

  const SocketAddress v6 = SocketAddress::IPv6(kLinkLocal, 443, 7);
  EXPECT_EQ(v6.Family(), AF_INET6);
  EXPECT_EQ(v6.Size(), sizeof(sockaddr_in6));
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(v6.Data());
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  // The port is stored in network byte order inside the struct, while GetPort() below gives it
  // back in host order.
  EXPECT_EQ(in6->sin6_port, htons(443));
  EXPECT_EQ(in6->sin6_scope_id, 7u);
  EXPECT_EQ(in6->sin6_flowinfo, 0u);
  EXPECT_EQ(std::memcmp(in6->sin6_addr.s6_addr, kLinkLocal, 16), 0);
  ASSERT_NE(v6.GetIPv6Bytes(), nullptr);
  EXPECT_EQ(std::memcmp(v6.GetIPv6Bytes(), kLinkLocal, 16), 0);
  EXPECT_EQ(v6.GetPort(), 443);
  EXPECT_EQ(v6.GetScopeId(), 7u);
  EXPECT_FALSE(v6.IsIPv4Mapped());
  EXPECT_EQ(v6.GetIPv4(), IPAddress());

  // IsIPv4Mapped looks at the address bytes, and GetIPv4 then reads the last four. The family
  // remains AF_INET6, which is why the mapped endpoint differs from its IPv4 twin and sorts after
  // it: AF_INET is 2 and AF_INET6 is 10.
  const SocketAddress mapped = SocketAddress::IPv6(kMapped, 80);
  EXPECT_TRUE(mapped.IsIPv4Mapped());
  EXPECT_EQ(mapped.GetIPv4(), IPAddress(1, 2, 3, 4));
  // The IPv4 endpoint and its mapped twin are different endpoints.
  const SocketAddress twin(IPAddress(1, 2, 3, 4), 80);
  EXPECT_NE(mapped, twin);
  EXPECT_TRUE(twin < mapped);
  EXPECT_FALSE(mapped < twin);

  const SocketAddress path = SocketAddress::Local("/tmp/x.sock");
  EXPECT_EQ(path.Family(), AF_UNIX);
  // The size of a path counts its terminator: 2 bytes of family, 11 characters and 1 NUL give 14.
  EXPECT_EQ(path.Size(), offsetof(sockaddr_un, sun_path) + std::strlen("/tmp/x.sock") + 1);
  EXPECT_STREQ(reinterpret_cast<const sockaddr_un*>(path.Data())->sun_path, "/tmp/x.sock");
  EXPECT_EQ(path.GetPort(), 0);
  EXPECT_EQ(path.GetIPv4(), IPAddress());

  const SocketAddress abstract = SocketAddress::Local("@name");
  EXPECT_EQ(abstract.Family(), AF_UNIX);
  // In an abstract name the '@' becomes a leading NUL and no terminator is counted, because the
  // kernel treats each byte within the length as part of the name. "@name" gives 2 + 1 + 4 = 7.
  EXPECT_EQ(abstract.Size(), offsetof(sockaddr_un, sun_path) + 1 + 4);
  const char* sunPath = reinterpret_cast<const sockaddr_un*>(abstract.Data())->sun_path;
  EXPECT_EQ(std::memcmp(sunPath, "\0name", 5), 0);
}

TEST(SocketAddressTest, ToString) {
  struct Row {
    SocketAddress endpoint;
    const char* text;
  };
  // A scope of 0 is left out of the text, and any other is written in decimal after '%'. The row
  // "relative" is text that Local accepts and ToString writes but Parse refuses, so not every
  // ToString result can be parsed back.
  const Row rows[] = {
      {SocketAddress(IPAddress(127, 0, 0, 1), 80), "127.0.0.1:80"},
      {SocketAddress(IPAddress(255, 255, 255, 255), 65535), "255.255.255.255:65535"},
      {SocketAddress(IPAddress(), 0), "0.0.0.0:0"},
      {SocketAddress::IPv6(kLoopback6, 80), "[::1]:80"},
      {SocketAddress::IPv6(kLinkLocal, 80, 2), "[fe80::1%2]:80"},
      {SocketAddress::IPv6(kLinkLocal, 65535, 4294967295u), "[fe80::1%4294967295]:65535"},
      {SocketAddress::IPv6(kMapped, 8080), "[::ffff:1.2.3.4]:8080"},
      {SocketAddress::IPv6(kDocumentation, 1), "[2001:db8::1]:1"},
      {SocketAddress::IPv6(kAny6, 0), "[::]:0"},
      {SocketAddress::Local("/tmp/x.sock"), "/tmp/x.sock"},
      {SocketAddress::Local("relative"), "relative"},
      {SocketAddress::Local("@name"), "@name"},
      {SocketAddress::Local("@"), "@"},
      {SocketAddress(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Text(row.endpoint), row.text);
  }
}

// GoogleTest does not allow TEST and TEST_F in one suite, so tests that need the fixture have a
// suite name of their own.
class SocketAddressParseTest : public CheckedTest {};

TEST_F(SocketAddressParseTest, EveryFormAndEveryRefusal) {
  // A path needs a terminator inside the 108 bytes of sun_path, which leaves 107 characters. An
  // abstract name needs none and its '@' takes the place of the leading NUL, so all 108 fit.
  const std::string longPath = "/" + std::string(106, 'p');      // 107: the longest path
  const std::string longAbstract = "@" + std::string(107, 'a');  // 108: the longest abstract name
  struct Row {
    std::string text;
    bool ok;
    SocketAddress expected;
  };
  const SocketAddress none;
  // A leading '/', '.' or '@' makes the text a local name, even when it ends like a port, as in
  // "/tmp/a:80". IPv6 needs brackets, since "::1:80" would be ambiguous. Numbers are plain decimal
  // digits within range: port 65536 and scope 4294967296 are refused, not wrapped, unlike the
  // constructor, which keeps the low 16 bits of a port.
  const Row rows[] = {
      {"127.0.0.1:80", true, SocketAddress(IPAddress(127, 0, 0, 1), 80)},
      {"0.0.0.0:0", true, SocketAddress(IPAddress(), 0)},
      {"255.255.255.255:65535", true, SocketAddress(IPAddress(255, 255, 255, 255), 65535)},
      {"10.1.2.3:00080", true, SocketAddress(IPAddress(10, 1, 2, 3), 80)},    // leading zeros: decimal
      {"010.001.002.003:1", true, SocketAddress(IPAddress(10, 1, 2, 3), 1)},  // as StringToIPAddress
      {"[::1]:80", true, SocketAddress::IPv6(kLoopback6, 80)},
      {"[::1%0]:80", true, SocketAddress::IPv6(kLoopback6, 80)},
      {"[fe80::1%2]:80", true, SocketAddress::IPv6(kLinkLocal, 80, 2)},
      {"[FE80:0:0:0:0:0:0:1%4294967295]:65535", true, SocketAddress::IPv6(kLinkLocal, 65535, 4294967295u)},
      {"[::ffff:1.2.3.4]:8080", true, SocketAddress::IPv6(kMapped, 8080)},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:1", true, SocketAddress::IPv6(kDocumentation, 1)},
      {"/tmp/x.sock", true, SocketAddress::Local("/tmp/x.sock")},
      {"./x.sock", true, SocketAddress::Local("./x.sock")},
      {".", true, SocketAddress::Local(".")},
      {"/tmp/a:80", true, SocketAddress::Local("/tmp/a:80")},
      {"@name", true, SocketAddress::Local("@name")},
      {"@", true, SocketAddress::Local("@")},
      {longPath, true, SocketAddress::Local(longPath.c_str())},
      {longAbstract, true, SocketAddress::Local(longAbstract.c_str())},
      // Refusals.
      {"", false, none},
      {longPath + "p", false, none},
      {longAbstract + "a", false, none},
      {"relative", false, none},
      {"127.0.0.1", false, none},
      {"127.0.0.1:", false, none},
      {"127.0.0.1:65536", false, none},
      {"127.0.0.1:99999999999999999999", false, none},
      {"127.0.0.1:+80", false, none},
      {"127.0.0.1:-1", false, none},
      {"127.0.0.1: 80", false, none},
      {"127.0.0.1:80 ", false, none},
      {"127.0.0.1:0x50", false, none},
      {"127.1:80", false, none},
      {"256.0.0.1:80", false, none},
      {"localhost:80", false, none},
      {":80", false, none},
      {"::1:80", false, none},
      {"[::1]", false, none},
      {"[::1]:", false, none},
      {"[::1]80", false, none},
      {"[::1:80", false, none},
      {"::1]:80", false, none},
      {"[::1]:65536", false, none},
      {"[::1]:+1", false, none},
      {"[]:80", false, none},
      {"[::1%]:80", false, none},
      {"[::1%-1]:80", false, none},
      {"[::1%+1]:80", false, none},
      {"[::1%4294967296]:80", false, none},
      {"[::1%eth0]:80", false, none},
      {"[::1%1%2]:80", false, none},
      {"[1.2.3.4]:80", false, none},
      {"[::g]:80", false, none},
      {"[0:0:0:0:0:0:0:0:0]:80", false, none},
      {"[00000::1]:80", false, none},
      {"[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:1", true, SocketAddress::IPv6(kLongestText6, 1)},  // 45
      {"[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555]:1", false, none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A fresh known value per row shows whether Parse wrote to its output: after a refusal it must
    // still be there, and after a success it must be gone.
    SocketAddress endpoint = Poison();
    const bool ok = SocketAddress::Parse(row.text.c_str(), endpoint);
    EXPECT_EQ(ok, row.ok);
    if (!row.ok) {
      EXPECT_EQ(endpoint, Poison());
      // Equality alone could overlook bytes that operator== does not compare, so the raw struct is
      // checked as well.
      EXPECT_EQ(std::memcmp(endpoint.Data(), Poison().Data(), Poison().Size()), 0);
    } else {
      EXPECT_EQ(endpoint, row.expected);
      EXPECT_EQ(endpoint.Size(), row.expected.Size());
      EXPECT_EQ(std::memcmp(endpoint.Data(), row.expected.Data(), row.expected.Size()), 0);
    }
    // What ToString writes reads back as the same endpoint.
    if (ok) {
      SocketAddress again = Poison();
      EXPECT_TRUE(SocketAddress::Parse(endpoint.ToString().c_str(), again)) << Text(endpoint);
      EXPECT_EQ(again, endpoint);
    }
  }
  // A null text is refused like any other bad text, with the output left alone, whereas Local
  // reports a null name as a failed check and throws.
  SocketAddress endpoint = Poison();
  EXPECT_FALSE(SocketAddress::Parse(nullptr, endpoint));
  EXPECT_EQ(endpoint, Poison());
  // Bad text is a false result, never a check failure.
  EXPECT_TRUE(recorder.Checks().empty());
}

// Random addresses, and random text of IPv6 characters, against the system's own inet_ntop and
// inet_pton: the text is the system's, and Parse takes exactly the text inet_pton takes.
TEST(SocketAddressTest, AgreesWithInetNtopAndInetPton) {
  // The fixed seed gives the same sequence on every run, so a failing case can be repeated.
  std::mt19937 random(27);
  for (int i = 0; i < 4000; ++i) {
    uint8 bytes[16];
    for (uint8& byte : bytes) byte = static_cast<uint8>(random());
    // Runs of zero groups, and the mapped prefix, in some of them: the cases of "::" and "::ffff:".
    const unsigned zeroMask = random();
    for (int group = 0; group < 8; ++group) {
      // The shift binds tighter than the '&', so each of the low eight bits of the mask decides
      // one 16-bit group. Low bits 00000110 clear groups 1 and 2, which are bytes 2 to 5.
      if (zeroMask >> group & 1u) bytes[2 * group] = bytes[2 * group + 1] = 0;
    }
    // Must follow the zeroing, which could otherwise wipe the 0xffff group of the prefix. The last
    // four bytes keep their random or cleared values as the IPv4 part.
    if (i % 5 == 0) std::memcpy(bytes, kMapped, 12);
    const SOCKET_PORT port = static_cast<SOCKET_PORT>(random() % 65536);
    const uint32 scope = i % 3 == 0 ? static_cast<uint32>(random()) : 0;
    const SocketAddress endpoint = SocketAddress::IPv6(bytes, port, scope);

    char system[INET6_ADDRSTRLEN];
    ASSERT_NE(::inet_ntop(AF_INET6, bytes, system, sizeof system), nullptr);
    // The expected text is put together from inet_ntop's output and not from SocketAddress, so
    // that a mistake shared by ToString and Parse cannot hide itself.
    std::string expected = "[" + std::string(system);
    if (scope != 0) expected += "%" + std::to_string(scope);
    expected += "]:" + std::to_string(port);
    ASSERT_EQ(Text(endpoint), expected);

    SocketAddress parsed = Poison();
    ASSERT_TRUE(SocketAddress::Parse(expected.c_str(), parsed)) << expected;
    ASSERT_EQ(parsed, endpoint) << expected;
  }

  // The colon appears four times among 28 characters to make group separators and "::" likelier,
  // and 'g' is there as a character that no IPv6 text may contain.
  const char alphabet[] = "0123456789abcdefABCDEF:.:::g";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const size_t length = random() % 48;
    // The length runs from 0 to 47, past the 45 characters of the longest valid text. The minus
    // one keeps the array's terminator from being picked.
    for (size_t k = 0; k < length; ++k) text += alphabet[random() % (sizeof alphabet - 1)];
    in6_addr system;
    const bool systemTakes = ::inet_pton(AF_INET6, text.c_str(), &system) == 1;
    SocketAddress parsed = Poison();
    const std::string bracketed = "[" + text + "]:7";
    const bool ok = SocketAddress::Parse(bracketed.c_str(), parsed);
    // Has to stop the test on a mismatch, because `system` is filled in only when inet_pton
    // accepted the text, and the comparison below reads it whenever Parse did.
    ASSERT_EQ(ok, systemTakes) << bracketed;
    if (ok) {
      ASSERT_EQ(std::memcmp(parsed.GetIPv6Bytes(), system.s6_addr, 16), 0) << bracketed;
    } else {
      ASSERT_EQ(parsed, Poison());
    }
  }
}

class SocketAddressLocalTest : public CheckedTest {};

TEST_F(SocketAddressLocalTest, ChecksInOrderThenEinval) {
  const std::string path108 = "/" + std::string(107, 'p');
  const std::string abstract109 = "@" + std::string(108, 'a');
  struct Row {
    const char* what;
    const char* name;
    const char* check;
  };
  // Each name passes the checks before its own and fails exactly one, so the rows also fix the
  // order: null, empty, then length. The expected strings are the checks' source text after macro
  // expansion; __null is what NULL expands to in GCC and Clang.
  const Row rows[] = {
      {"null", nullptr, "name != __null"},
      {"empty", "", "*name != '\\0'"},
      {"path of 108", path108.c_str(), "strlen(name) <= 107"},
      {"abstract of 109", abstract109.c_str(), "strlen(name) <= 108"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Earlier rows leave their checks in the recorder, and the exact comparison below would count
    // them too.
    recorder.Clear();
    EXPECT_THROW(SocketAddress::Local(row.name), SocketException);
    // Two entries are expected per bad name: the failed condition, then a check whose text is "0".
    // The call still ends in SocketException with EINVAL as the socket error.
    EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{row.check, "0"}));
    EXPECT_EQ(recorder.CheckFiles().front(), "jnSocket/src/SocketAddress.cpp");
    EXPECT_EQ(LastSocketError(), EINVAL);
  }
  recorder.Clear();
  // One character shorter than the refused names, both now fill the struct exactly: 2 + 107 + 1
  // for the path and 2 + 1 + 107 for the abstract name are each 110 bytes.
  const std::string path107 = path108.substr(0, 107);
  const std::string abstract108 = abstract109.substr(0, 108);
  EXPECT_EQ(SocketAddress::Local(path107.c_str()).Size(), sizeof(sockaddr_un));
  EXPECT_EQ(SocketAddress::Local(abstract108.c_str()).Size(), sizeof(sockaddr_un));
  EXPECT_EQ(SocketAddress::Local("@").Size(), offsetof(sockaddr_un, sun_path) + 1);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST(SocketAddressTest, FromSystemWithEveryShortLength) {
  const SocketAddress none;
  const sockaddr_in in4 = LoopbackAddress(80);
  // An IPv4 address is taken only at its full 16 bytes; each shorter length gives the empty
  // endpoint and not a partly filled one.
  for (socklen_t length = 0; length <= sizeof in4; ++length) {
    SCOPED_TRACE(length);
    const ExactSockaddr given(&in4, length);
    const SocketAddress endpoint = SocketAddress::FromSystem(given.Get(), length);
    EXPECT_EQ(endpoint, length == sizeof in4 ? SocketAddress(Loopback(), 80) : none);
  }

  sockaddr_in6 in6;
  std::memset(&in6, 0, sizeof in6);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  in6.sin6_flowinfo = htonl(0x12345);
  std::memcpy(in6.sin6_addr.s6_addr, kLinkLocal, 16);
  in6.sin6_scope_id = 9;
  for (socklen_t length = 0; length <= sizeof in6; ++length) {
    SCOPED_TRACE(length);
    const ExactSockaddr given(&in6, length);
    const SocketAddress endpoint = SocketAddress::FromSystem(given.Get(), length);
    // 24 bytes reach the end of the address (2 family, 2 port, 4 flow information, 16 address), so
    // from there on the endpoint is usable. The scope occupies bytes 24 to 27 and counts only when
    // all 28 are given; at 24 to 27 it is 0.
    if (length < 24) {
      EXPECT_EQ(endpoint, none);
      EXPECT_EQ(endpoint.Size(), 0u);
    } else {
      EXPECT_EQ(endpoint, SocketAddress::IPv6(kLinkLocal, 443, length == sizeof in6 ? 9 : 0));
      // The flow information is not kept.
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(endpoint.Data())->sin6_flowinfo, 0u);
    }
  }

  sockaddr_un un;
  std::memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, "/tmp/x", 6);
  const socklen_t offset = offsetof(sockaddr_un, sun_path);
  struct Row {
    socklen_t length;
    int family;
    const char* text;
    socklen_t size;
  };
  // With sun_path at offset 2, a length of 8 holds "/tmp/x" without its NUL and becomes size 9,
  // while 9 and the full 110 also become 9. All lengths of one path thus end in one form, without
  // which equal paths would compare as different.
  const Row rows[] = {
      {0, AF_UNSPEC, "", 0},
      {1, AF_UNSPEC, "", 0},
      {offset, AF_UNIX, "", offset},  // the unnamed local endpoint
      {offset + 1, AF_UNIX, "/", offset + 2},
      {offset + 6, AF_UNIX, "/tmp/x", offset + 7},  // SUN_LEN: no terminator counted
      {offset + 7, AF_UNIX, "/tmp/x", offset + 7},
      {sizeof un, AF_UNIX, "/tmp/x", offset + 7},  // zeros after the path are not part of it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    const ExactSockaddr given(&un, row.length);
    const SocketAddress endpoint = SocketAddress::FromSystem(given.Get(), row.length);
    EXPECT_EQ(endpoint.Family(), row.family);
    EXPECT_EQ(Text(endpoint), row.text);
    EXPECT_EQ(endpoint.Size(), row.size);
  }
  EXPECT_EQ(SocketAddress::FromSystem(ExactSockaddr(&un, offset + 7).Get(), offset + 7),
            SocketAddress::Local("/tmp/x"));
  EXPECT_EQ(SocketAddress::FromSystem(ExactSockaddr(&un, offset + 6).Get(), offset + 6),
            SocketAddress::Local("/tmp/x"));

  // A path that fills sun_path, with the length the kernel reports for it: one past the struct.
  sockaddr_un full;
  full.sun_family = AF_UNIX;
  std::memset(full.sun_path, 'f', sizeof full.sun_path);
  // The result is held to the struct's 110 bytes, and the text is all 108 characters although no
  // NUL ends them. Local refuses a path this long, so such an endpoint can come only from the
  // system.
  const SocketAddress filled = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&full), sizeof full + 1);
  EXPECT_EQ(filled.Size(), sizeof full);
  EXPECT_EQ(Text(filled), std::string(sizeof full.sun_path, 'f'));

  // An abstract name keeps every byte of its length, NULs included.
  sockaddr_un abstract;
  std::memset(&abstract, 0, sizeof abstract);
  abstract.sun_family = AF_UNIX;
  std::memcpy(abstract.sun_path, "\0a\0b", 4);
  const SocketAddress named = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&abstract), offset + 4);
  EXPECT_EQ(named.Size(), offset + 4);
  EXPECT_EQ(Text(named), std::string("@a\0b", 4));
  // "@a" is 2 + 2 = 4 bytes long and the name above is 6, so the NUL after the 'a' does not make
  // them equal.
  EXPECT_NE(named, SocketAddress::Local("@a"));

  sockaddr other;
  std::memset(&other, 0, sizeof other);
  other.sa_family = AF_APPLETALK;
  EXPECT_EQ(SocketAddress::FromSystem(&other, sizeof other), none);
  EXPECT_EQ(SocketAddress::FromSystem(nullptr, sizeof in4), none);
}

// The kernel's own forms: what getsockname reports is the endpoint that was bound.
TEST(SocketAddressTest, RoundTripThroughTheKernel) {
  Fd udp = RawSocket(SOCK_DGRAM);
  // Port 0 asks the kernel to choose a free port, so the address read back is compared with the
  // port the socket really got.
  const SocketAddress any(Loopback(), 0);
  ASSERT_EQ(::bind(udp.Get(), any.Data(), any.Size()), 0);
  sockaddr_storage bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const SocketAddress local = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&bound), length);
  EXPECT_EQ(local, SocketAddress(Loopback(), LocalPort(udp.Get())));

  const TemporaryFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::string path = folder.Path() + "/s";
  // Abstract names are shared by the whole network namespace and not tied to a folder, so the
  // process id keeps parallel runs from colliding. The name vanishes when the socket closes, while
  // the path has to be unlinked.
  const std::string abstract = "@jnsocket-address-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Fd socketFd(::socket(AF_UNIX, SOCK_DGRAM, 0));
    ASSERT_GE(socketFd.Get(), 0);
    sockaddr_storage unbound;
    // getsockname reads the length as the buffer's capacity and overwrites it with the address's
    // size, so it is set again before each call; a leftover small value would truncate the next
    // address.
    length = sizeof unbound;
    ASSERT_EQ(::getsockname(socketFd.Get(), reinterpret_cast<sockaddr*>(&unbound), &length), 0);
    const SocketAddress unnamed = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&unbound), length);
    EXPECT_EQ(unnamed.Family(), AF_UNIX);
    EXPECT_EQ(Text(unnamed), "");

    const SocketAddress endpoint = SocketAddress::Local(name.c_str());
    ASSERT_EQ(::bind(socketFd.Get(), endpoint.Data(), endpoint.Size()), 0) << std::strerror(errno);
    length = sizeof bound;
    ASSERT_EQ(::getsockname(socketFd.Get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // The kernel counts the path's terminator as Size() does, so the lengths agree as well as the
    // contents.
    EXPECT_EQ(length, endpoint.Size());
    const SocketAddress reported = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&bound), length);
    EXPECT_EQ(reported, endpoint);
    EXPECT_EQ(Text(reported), name);
  }
  ::unlink(path.c_str());

  Fd udp6(::socket(AF_INET6, SOCK_DGRAM, 0));
  const SocketAddress loopback6 = SocketAddress::IPv6(kLoopback6, 0);
  // Hosts without IPv6 skip only this last part, since the IPv4 and local checks above have
  // already run.
  if (udp6.Get() < 0 || ::bind(udp6.Get(), loopback6.Data(), loopback6.Size()) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  length = sizeof bound;
  ASSERT_EQ(::getsockname(udp6.Get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const SocketAddress reported6 = SocketAddress::FromSystem(reinterpret_cast<const sockaddr*>(&bound), length);
  EXPECT_EQ(Text(reported6), "[::1]:" + std::to_string(reported6.GetPort()));
  EXPECT_NE(reported6.GetPort(), 0);
}

TEST(SocketAddressTest, OrderByFamilyAddressPortScope) {
  // Strictly ascending.
  const SocketAddress ascending[] = {
      SocketAddress(),
      SocketAddress::Local("@"),  // AF_UNIX is 1; the abstract namespace's NUL first
      SocketAddress::Local("@a"),
      SocketAddress::Local("/a"),
      SocketAddress::Local("/a/b"),
      SocketAddress::Local("/b"),
      SocketAddress(IPAddress(1, 2, 3, 4), 80),  // AF_INET is 2; address bytes in memory order
      SocketAddress(IPAddress(1, 2, 3, 4), 81),
      SocketAddress(IPAddress(2, 0, 0, 0), 1),
      SocketAddress(IPAddress(2, 0, 0, 1), 0),
      SocketAddress::IPv6(kLoopback6, 80),  // AF_INET6 is 10
      SocketAddress::IPv6(kLoopback6, 80, 1),
      SocketAddress::IPv6(kLoopback6, 81),
      SocketAddress::IPv6(kMapped, 0),
      SocketAddress::IPv6(kLinkLocal, 0),
  };
  const size_t count = sizeof ascending / sizeof ascending[0];
  // Runs all 225 ordered pairs, each row with itself included, so that the operators are checked
  // in both directions and must agree with one another.
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(Text(ascending[i]) + " against " + Text(ascending[j]));
      EXPECT_EQ(ascending[i] < ascending[j], i < j);
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
      EXPECT_EQ(ascending[i] != ascending[j], i != j);
    }
  }
  const SocketAddress copy = ascending[4];
  EXPECT_EQ(copy, ascending[4]);
}

}  // namespace
}  // namespace orvo::test
