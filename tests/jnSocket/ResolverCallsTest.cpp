// The resolver's failures and answers through the system-call fake: the kernel and the
// machine's resolver will not produce them on demand.
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using fake::AddressInfoAnswer;
using fake::CallsTo;
using fake::FakeTest;
using fake::Names;
using Bytes = std::vector<unsigned char>;

// Builds a lookup that ends in a resolver code. `error` matters for EAI_SYSTEM, where the reason
// is in errno: Failure(EAI_SYSTEM, EMFILE) has to surface as EMFILE, while error 0 leaves the
// resolver code itself as the reason.
AddressInfoAnswer Failure(int code, int error = 0) {
  AddressInfoAnswer answer;
  answer.code = code;
  answer.error = error;
  return answer;
}

// Leaves `code` at its default; the freeaddrinfo check below relies on that being 0 to tell an
// answer from a failure. The order of `entries` counts, since one test compares results with it.
AddressInfoAnswer Answer(std::vector<std::pair<int, Bytes>> entries) {
  AddressInfoAnswer answer;
  answer.entries = std::move(entries);
  return answer;
}

std::pair<int, Bytes> V4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {AF_INET, {a, b, c, d}};
}

// The parentheses matter: Bytes(16, 0x20) is sixteen bytes of 0x20, where braces would make a
// vector of two. The bytes are never compared; only the family counts.
std::pair<int, Bytes> V6() { return {AF_INET6, Bytes(16, 0x20)}; }

// Resolves `text` into `addresses` through ResolveIPAddresses with room for `room` (`many`),
// or through ResolveIPAddress into the first; true when it threw, with errno then in `errnoAtCatch`.
bool ResolveThrows(const char* text, bool many, IPAddress* addresses, int room, int& errnoAtCatch) {
  try {
    if (many) {
      ResolveIPAddresses(text, addresses, room);
    } else {
      // When the call throws, the assignment never happens, so addresses[0] keeps the caller's
      // poison value.
      addresses[0] = ResolveIPAddress(text);
    }
  } catch (const SocketException&) {
    // Copied first thing in the handler, before another call can change errno: the tests want the
    // reason to survive the unwinding.
    errnoAtCatch = errno;
    return true;
  }
  return false;
}

class ResolverCallsTest : public FakeTest {};

// An answer no lookup took is reported, as every other injection is.
TEST_F(ResolverCallsTest, FakeReportsAnUntakenAnswer) {
  fake::InjectAddressInfo(Failure(EAI_AGAIN));
  EXPECT_EQ(fake::TakeUnconsumed(), std::vector<std::string>{"getaddrinfo"});
}

// The resolver's codes are negative in glibc and errno values positive, so one int can carry
// either and SocketErrorText can tell them apart by value.
TEST_F(ResolverCallsTest, ResolverCodesHaveTheirNames) {
  struct Row {
    int code;
    const char* text;
  };
  const Row rows[] = {
      {EAI_NONAME, "Name or service not known (EAI_NONAME)"},
      {EAI_AGAIN, "Temporary failure in name resolution (EAI_AGAIN)"},
      {EAI_FAIL, "Non-recoverable failure in name resolution (EAI_FAIL)"},
      {EAI_NODATA, "No address associated with hostname (EAI_NODATA)"},
      {EAI_SYSTEM, "System error (EAI_SYSTEM)"},
      {EAI_MEMORY, "Memory allocation failure (EAI_MEMORY)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(std::string(SocketErrorText(row.code).c_str()), row.text);
  }
  // A negative number that is no resolver code still shows the number.
  EXPECT_NE(std::string(SocketErrorText(-4095).c_str()).find("-4095"), std::string::npos);
}

// Every row runs through both resolving functions, which must fail alike: a throw, the same reason
// in errno and LastSocketError(), and no address written.
TEST_F(ResolverCallsTest, FailedLookupEndsInItsCodeAndFreesWhatItGot) {
  struct Row {
    const char* what;
    AddressInfoAnswer answer;
    int error;  // LastSocketError()
    const char* text;
  };
  // The last two rows hold answers of code 0, so getaddrinfo itself succeeds there. They still end
  // in EAI_NODATA, because no IPv4 entry is left to hand out.
  const Row rows[] = {
      {"unknown name", Failure(EAI_NONAME), EAI_NONAME, "Name or service not known (EAI_NONAME)"},
      {"no answer yet", Failure(EAI_AGAIN), EAI_AGAIN, "Temporary failure in name resolution (EAI_AGAIN)"},
      {"system error", Failure(EAI_SYSTEM, EMFILE), EMFILE, "Too many open files (EMFILE)"},
      {"system error without errno", Failure(EAI_SYSTEM, 0), EAI_SYSTEM, "System error (EAI_SYSTEM)"},
      {"IPv6 only", Answer({V6(), V6()}), EAI_NODATA, "No address associated with hostname (EAI_NODATA)"},
      {"empty answer", Answer({}), EAI_NODATA, "No address associated with hostname (EAI_NODATA)"},
  };
  for (const Row& row : rows) {
    for (bool many : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (many ? ", ResolveIPAddresses" : ", ResolveIPAddress"));
      // Checks from the previous run would otherwise still be listed, and the second run would see
      // two entries instead of one.
      recorder.Clear();
      // One injection serves one lookup, so it is repeated for each of the two functions.
      fake::InjectAddressInfo(row.answer);
      IPAddress addresses[3] = {kPoisonAddress, kPoisonAddress, kPoisonAddress};
      fake::Recording recording;
      // No row expects 0, so a value never set in the handler cannot pass for the right one.
      int errnoAtCatch = 0;
      const bool threw = ResolveThrows("db.internal", many, addresses, 3, errnoAtCatch);
      const auto calls = recording.Stop();
      EXPECT_TRUE(threw);
      EXPECT_EQ(LastSocketError(), row.error);
      EXPECT_EQ(errnoAtCatch, row.error);
      EXPECT_EQ(std::string(SocketErrorText(LastSocketError()).c_str()), row.text);
      // The single "0" comes with the throw itself. A failed argument check would put its own text
      // ahead of it.
      EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
      for (const IPAddress& address : addresses) EXPECT_EQ(address, kPoisonAddress);
      const auto lookups = CallsTo(calls, "getaddrinfo");
      // An ASSERT, because lookups[0] is read next and must exist.
      ASSERT_EQ(lookups.size(), 1u);
      EXPECT_EQ(lookups[0].text, "db.internal");
      // Asking for AF_INET does not replace filtering the answer: the "IPv6 only" row delivers
      // AF_INET6 entries all the same.
      EXPECT_EQ(lookups[0].af, AF_INET);
      // An answer is given back even when it held nothing to use; a failure hands out none.
      EXPECT_EQ(CallsTo(calls, "freeaddrinfo").size(), row.answer.code == 0 ? 1u : 0u);
      EXPECT_EQ(fake::OutstandingAddressInfo(), 0);
    }
  }
}

TEST_F(ResolverCallsTest, GivesDistinctIPv4AddressesInTheResolversOrder) {
  const auto answer = Answer({V4(10, 0, 0, 1), V6(), V4(10, 0, 0, 2), V4(10, 0, 0, 1), V4(10, 0, 0, 3)});
  struct Row {
    int maxAddresses;
    std::vector<IPAddress> expected;
  };
  const Row rows[] = {
      {1, {IPAddress(10, 0, 0, 1)}},
      {2, {IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 2)}},
      {3, {IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 2), IPAddress(10, 0, 0, 3)}},
      {6, {IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 2), IPAddress(10, 0, 0, 3)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxAddresses);
    fake::InjectAddressInfo(answer);
    // One slot more than the largest room in the table, 6, so that a write past the end of the
    // room shows as a changed poison value.
    IPAddress addresses[7] = {kPoisonAddress, kPoisonAddress, kPoisonAddress, kPoisonAddress,
                              kPoisonAddress, kPoisonAddress, kPoisonAddress};
    const int count = ResolveIPAddresses("db.internal", addresses, row.maxAddresses);
    // Both loops below index by `count`, so a wrong one has to end the test here.
    ASSERT_EQ(count, static_cast<int>(row.expected.size()));
    for (int i = 0; i < count; ++i) EXPECT_EQ(addresses[i], row.expected[i]) << i;
    // Starts at `count` rather than at maxAddresses: slots inside the room that were not needed
    // must stay untouched too.
    for (int i = count; i < 7; ++i) EXPECT_EQ(addresses[i], kPoisonAddress) << i;
    EXPECT_EQ(fake::OutstandingAddressInfo(), 0);
  }
  fake::InjectAddressInfo(Answer({V6(), V4(10, 0, 0, 2), V4(10, 0, 0, 1)}));
  EXPECT_EQ(ResolveIPAddress("db.internal"), IPAddress(10, 0, 0, 2));
  EXPECT_EQ(fake::OutstandingAddressInfo(), 0);
  EXPECT_TRUE(recorder.Checks().empty());
}

TEST_F(ResolverCallsTest, OnlyTextThatIsNotDottedIsLookedUp) {
  for (const char* text : {"10.20.30.40", "010.020.030.040"}) {
    SCOPED_TRACE(text);
    fake::Recording recording;
    EXPECT_EQ(ResolveIPAddress(text), IPAddress(10, 20, 30, 40));
    EXPECT_TRUE(CallsTo(recording.Stop(), "getaddrinfo").empty());
  }
  // Text that StringToIPAddress refuses and whose last label is no number goes to the resolver
  // as it is: names that start with digits or end in a dot, and "0x" without a digit.
  for (const char* text : {"localhost", "", "10.0.0.1 ", "1password.com", "3com", "a.1b", "localhost.", "example.com.",
                           "1.2.3.4a", "0x", "1.0x", "0x7fg", "1.2.3.-4", "."}) {
    SCOPED_TRACE(text);
    fake::InjectAddressInfo(Failure(EAI_NONAME));
    fake::Recording recording;
    EXPECT_THROW(ResolveIPAddress(text), SocketException);
    const auto lookups = CallsTo(recording.Stop(), "getaddrinfo");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].text, text);
  }
}

// Text whose last label is a number is a mistyped address: getaddrinfo would read it the
// inet_aton way (1.2.3 as 1.2.0.3) or ask DNS (1.2.3.4.), so it fails as an unknown name. The
// answer injected for each row must stay untaken: one lookup would use it up.
TEST_F(ResolverCallsTest, MistypedAddressIsNotLookedUp) {
  // The last label decides, after one trailing dot is passed over: "1.2.3.4." ends in 4 and
  // belongs here, while "localhost." does not. Hexadecimal counts as a number in either case of
  // the x, as in "0X1F" and "a.0xAbC".
  for (const char* text : {"1.2.3", "0x7f.1", "127.1", "0", "1.2.3.4.", "4294967295", "1.2.3.256", "1.2.3.4.5", "0x7f",
                           "0X1F", "a.0xAbC", "localhost.1", "00", "1.2.3.4.5."}) {
    for (bool many : {false, true}) {
      SCOPED_TRACE(std::string(text) + (many ? ", ResolveIPAddresses" : ", ResolveIPAddress"));
      recorder.Clear();
      fake::InjectAddressInfo(Answer({V4(127, 0, 0, 1)}));
      IPAddress addresses[2] = {kPoisonAddress, kPoisonAddress};
      fake::Recording recording;
      int errnoAtCatch = 0;
      const bool threw = ResolveThrows(text, many, addresses, 2, errnoAtCatch);
      // The whole recording has to be empty, not just its getaddrinfo calls.
      EXPECT_TRUE(recording.Stop().empty());
      // Also takes the unused answer back out, so that the next run starts with none pending.
      EXPECT_EQ(fake::TakeUnconsumed(), std::vector<std::string>{"getaddrinfo"});
      EXPECT_TRUE(threw);
      EXPECT_EQ(LastSocketError(), EAI_NONAME);
      EXPECT_EQ(errnoAtCatch, EAI_NONAME);
      EXPECT_EQ(std::string(SocketErrorText(LastSocketError()).c_str()), "Name or service not known (EAI_NONAME)");
      EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
      for (const IPAddress& address : addresses) EXPECT_EQ(address, kPoisonAddress);
    }
  }
}

TEST_F(ResolverCallsTest, NameWithANulIsNotLookedUp) {
  fake::Recording recording;
  // The explicit length keeps what follows the NUL: 9 for "localhost", 1 for the NUL and 8 for
  // ".example" make 18. Read as a C string the text would end at the NUL, and a different name,
  // localhost, would be looked up.
  EXPECT_THROW(ResolveIPAddress(xstring("localhost\0.example", 18)), SocketException);
  EXPECT_TRUE(CallsTo(recording.Stop(), "getaddrinfo").empty());
  EXPECT_EQ(LastSocketError(), EAI_NONAME);
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

TEST_F(ResolverCallsTest, ArgumentChecksComeFirstAndLookNothingUp) {
  IPAddress one = kPoisonAddress;
  struct Row {
    const char* what;
    IPAddress* addresses;
    int maxAddresses;
    std::vector<std::string> checks;
  };
  // The first failed check ends the call: in the "neither" row only the array is reported, not the
  // room as well.
  const Row rows[] = {
      {"no array", nullptr, 1, {"addresses != __null", "0"}},
      {"no room", &one, 0, {"maxAddresses >= 1", "0"}},
      {"negative room", &one, -1, {"maxAddresses >= 1", "0"}},
      {"neither", nullptr, 0, {"addresses != __null", "0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.Clear();
    fake::Recording recording;
    // The text is a valid dotted address, so nothing but the array or the room can be the cause of
    // the throw.
    EXPECT_THROW(ResolveIPAddresses("10.0.0.1", row.addresses, row.maxAddresses), SocketException);
    EXPECT_TRUE(recording.Stop().empty());
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(LastSocketError(), EINVAL);
    EXPECT_EQ(one, kPoisonAddress);
  }
}

}  // namespace
}  // namespace orvo::test
