/*
 * Runs GetLocalIPAddress against faked gethostname and gethostbyname_r calls. The function asks
 * for the host name, traces it, looks it up and gives the first address of the answer; without a
 * name or an address it throws SocketException and leaves the reason in LastSocketError. Injected
 * answers wait in the fake until a call takes them, and failed checks and traces pile up in the
 * recorder, so tests that loop over rows reset both.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using namespace std::string_literals;
using fake::FakeTest;
using fake::HostAnswer;
using Bytes = std::vector<unsigned char>;

// The fields not set here keep defaults that pass as a valid IPv4 answer; the tests then spoil
// single fields.
HostAnswer Answer(std::vector<Bytes> addresses) {
  HostAnswer answer;
  answer.addresses = std::move(addresses);
  return answer;
}

// The bytes of the address as they lie in memory.
Bytes AddressBytes(const IPAddress& address) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &address.m_addr, 4);
  return bytes;
}

class LocalAddressCallsTest : public FakeTest {
 protected:
  struct Outcome {
    bool threw = false;
    // Stays empty after a throw.
    Bytes address;                       // when it did not throw
    std::vector<size_t> tracesAtLookup;  // trace lines already emitted when each lookup started
    std::vector<fake::Call> calls;
    std::vector<std::string> untaken;  // the injections no call took
  };

  // One GetLocalIPAddress with `name` as the host name and `answer` as the lookup's answer.
  Outcome Run(const std::string& name, HostAnswer answer) {
    Outcome outcome;
    fake::InjectHostName(name);
    // Counting the traces from inside the lookup proves the order: the name is already written out
    // when the lookup starts, so it is known even if the lookup hangs or fails. The hook is set on
    // the function's own copy of the answer, not on the caller's.
    answer.onLookup = [&] { outcome.tracesAtLookup.push_back(recorder.Traces().size()); };
    fake::InjectHostLookup(answer);
    // Begins after the injections and belongs to this run alone, so its calls are those of one
    // GetLocalIPAddress.
    fake::Recording recording;
    try {
      outcome.address = AddressBytes(GetLocalIPAddress());
    } catch (const SocketException&) {
      outcome.threw = true;
    }
    outcome.calls = recording.Stop();
    outcome.untaken = fake::TakeUnconsumed();  // an answer left must not outlive `outcome`, which its hook writes to
    return outcome;
  }
};

TEST_F(LocalAddressCallsTest, ChecksTheAnswerAndGivesItsFirstAddress) {
  struct Row {
    const char* what;
    HostAnswer answer;
    std::vector<std::string> checks;
    bool throws;
    Bytes address;                          // when it does not throw
    std::vector<std::string> untaken = {};  // left with the fake
  };
  HostAnswer notFound;
  notFound.found = false;
  // A wrong type or length is reported but not refused: the first four bytes of the first entry
  // are still returned. Of the 16-byte address below that is 10.1.2.3.
  HostAnswer wrongType = Answer({{10, 1, 2, 3}});
  wrongType.addrtype = 10;
  HostAnswer wrongLength = Answer({{10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}});
  wrongLength.length = 16;
  // The combined cases show that one failed check does not hide the next, and that type, length
  // and list are checked in that order.
  HostAnswer wrongBoth = wrongLength;
  wrongBoth.addrtype = 10;
  HostAnswer noList = Answer({{10, 1, 2, 3}});
  // The list pointer itself is null here, whereas the empty list further down exists and has null
  // as its first entry. The two fail different checks.
  noList.hasList = false;
  HostAnswer wrongTypeNoList = noList;
  wrongTypeNoList.addrtype = 10;
  HostAnswer emptyList = Answer({});
  HostAnswer bigAnswer = Answer({{10, 9, 8, 7}});
  bigAnswer.minBuffer = 10000;  // more than the first buffer holds
  HostAnswer neverFits = Answer({{10, 9, 8, 7}});
  // A buffer of 1 GiB is beyond what the retries reach, so the lookup is given up and the answer
  // is never taken from the fake.
  neverFits.minBuffer = size_t{1} << 30;

  // In the rows that throw, the failed condition is followed by a check named "0", reported on the
  // way to the exception. Rows that only complain do not have it.
  const Row rows[] = {
      {"one address", Answer({{127, 0, 1, 1}}), {}, false, {127, 0, 1, 1}},
      {"several addresses", Answer({{10, 1, 2, 3}, {192, 168, 0, 1}, {172, 16, 0, 9}}), {}, false, {10, 1, 2, 3}},
      {"no answer", notFound, {"h != nullptr", "0"}, true, {}},
      {"not IPv4", wrongType, {"h->h_addrtype == 2"}, false, {10, 1, 2, 3}},
      {"16-byte addresses", wrongLength, {"h->h_length == 4"}, false, {10, 1, 2, 3}},
      {"not IPv4, 16 bytes", wrongBoth, {"h->h_addrtype == 2", "h->h_length == 4"}, false, {10, 1, 2, 3}},
      {"no address list", noList, {"s != nullptr", "0"}, true, {}},
      {"not IPv4, no list", wrongTypeNoList, {"h->h_addrtype == 2", "s != nullptr", "0"}, true, {}},
      {"empty address list", emptyList, {"*s != nullptr", "0"}, true, {}},
      {"answer needs a bigger buffer", bigAnswer, {}, false, {10, 9, 8, 7}},
      {"answer never fits: it stays for a retry that never comes",
       neverFits,
       {"h != nullptr", "0"},
       true,
       {},
       {"gethostbyname_r"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::Reset();
    recorder.Clear();
    const Outcome outcome = Run("testhost", row.answer);
    EXPECT_EQ(recorder.Checks(), row.checks);
    EXPECT_EQ(outcome.threw, row.throws);
    if (!row.throws) {
      EXPECT_EQ(outcome.address, row.address);
    } else {
      EXPECT_EQ(LastSocketError(), EADDRNOTAVAIL) << "a lookup without an address sets no errno of its own";
    }
    EXPECT_EQ(outcome.untaken, row.untaken);
    // One trace line, already written when the lookup started.
    EXPECT_EQ(recorder.Traces(), std::vector<std::string>{"Local host name = testhost\n"});
    // Without this the loop below would pass when no lookup took place.
    ASSERT_FALSE(outcome.tracesAtLookup.empty());
    for (size_t count : outcome.tracesAtLookup) EXPECT_EQ(count, 1u);

    const auto names = fake::CallsTo(outcome.calls, "gethostname");
    ASSERT_EQ(names.size(), 1u);
    // The size of the name buffer, which sets the longest usable name at 259 characters plus the
    // terminator.
    EXPECT_EQ(names[0].count, 260);
    const auto lookups = fake::CallsTo(outcome.calls, "gethostbyname_r");
    ASSERT_FALSE(lookups.empty());
    EXPECT_LE(lookups.size(), 32u);  // retries on a short buffer are bounded
    for (const auto& lookup : lookups) EXPECT_EQ(lookup.text, "testhost");
    // Applies to the answer that needs 10000 bytes: the first try must fall short, and the last
    // one must offer at least that much.
    if (row.answer.minBuffer != 0 && !row.throws) {
      EXPECT_GT(lookups.size(), 1u);
      EXPECT_GE(static_cast<size_t>(lookups.back().count), row.answer.minBuffer);
    }
  }
}

TEST_F(LocalAddressCallsTest, FailedHostNameThrowsWithoutLookupOrTrace) {
  fake::Inject("gethostname", -1, ENAMETOOLONG);
  // A good answer is laid ready, so that a lookup made in spite of the failure would succeed and
  // be noticed.
  HostAnswer answer = Answer({{127, 0, 1, 1}});
  bool lookedUp = false;
  answer.onLookup = [&] { lookedUp = true; };
  fake::InjectHostLookup(answer);
  fake::Recording recording;
  EXPECT_THROW(GetLocalIPAddress(), SocketException);
  const auto calls = recording.Calls();
  // The error number of gethostname must survive the check, the throw and the catch.
  EXPECT_EQ(LastSocketError(), ENAMETOOLONG);
  EXPECT_EQ(recorder.Checks(), (std::vector<std::string>{"gethostname(hostname, BUFSIZE) == 0", "0"}));
  EXPECT_TRUE(recorder.Traces().empty());
  EXPECT_FALSE(lookedUp);
  EXPECT_EQ(fake::CallsTo(calls, "gethostname").size(), 1u);
  EXPECT_TRUE(fake::CallsTo(calls, "gethostbyname_r").empty());
  // Shows that the answer was not used, and also takes it out of the fake, since its hook refers
  // to a local variable of this test.
  EXPECT_EQ(fake::TakeUnconsumed(), std::vector<std::string>{"gethostbyname_r"});
}

// The name is what the buffer holds up to its first NUL; a name that fills the whole buffer
// loses its last character to the terminator.
TEST_F(LocalAddressCallsTest, LooksUpAndTracesTheNameUpToItsEnd) {
  std::string longName;
  for (int i = 0; i < 300; ++i) longName += static_cast<char>('a' + i % 26);
  struct Row {
    std::string given;     // what gethostname writes (cut to 260 characters)
    std::string expected;  // what is traced and looked up
  };
  // The s suffix keeps the NUL inside the second name, which is five characters long and is cut to
  // "ab". With 259 characters the name and its terminator just fit; with 260 the terminator takes
  // the place of the last character, and 300 end up the same way.
  const Row rows[] = {
      {"h", "h"},
      {"ab\0cd"s, "ab"},
      {longName.substr(0, 259), longName.substr(0, 259)},
      {longName.substr(0, 260), longName.substr(0, 259)},
      {longName, longName.substr(0, 259)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("name of " + std::to_string(row.given.size()) + " characters");
    fake::Reset();
    recorder.Clear();
    const Outcome outcome = Run(row.given, Answer({{127, 0, 1, 1}}));
    EXPECT_FALSE(outcome.threw);
    EXPECT_EQ(outcome.address, (Bytes{127, 0, 1, 1}));
    EXPECT_TRUE(recorder.Checks().empty());
    EXPECT_EQ(recorder.Traces(), std::vector<std::string>{"Local host name = " + row.expected + "\n"});
    const auto lookups = fake::CallsTo(outcome.calls, "gethostbyname_r");
    // An ordinary answer fits the first buffer, so even the longest name needs no retry.
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].text, row.expected);
  }
}

// Nothing is reset between the two runs: a remembered name or address from the first would show up
// in the second, and the traces of both must be there in order.
TEST_F(LocalAddressCallsTest, EachCallLooksUpAgain) {
  const Outcome first = Run("alpha", Answer({{10, 0, 0, 1}}));
  const Outcome second = Run("beta", Answer({{10, 0, 0, 2}}));
  EXPECT_EQ(first.address, (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(second.address, (Bytes{10, 0, 0, 2}));
  EXPECT_EQ(recorder.Traces(), (std::vector<std::string>{"Local host name = alpha\n", "Local host name = beta\n"}));
  EXPECT_EQ(fake::CallsTo(second.calls, "gethostname").size(), 1u);
  const auto lookups = fake::CallsTo(second.calls, "gethostbyname_r");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].text, "beta");
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
