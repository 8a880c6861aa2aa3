/*
 * Checks which socket option calls the TCP settings code makes, in which order, and what it
 * answers, traces and reports. A fake sits between that code and the system: it hands out scripted
 * results, lets unscripted calls through to a real socket, and records the calls. Most tests walk
 * a table and treat each row alike: reset the fake and the recorder, script the results, start a
 * recording, make one call, then compare. The reset has to come first, since the fake and the
 * recorder are shared by all rows of a test.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>

#include "support/Loopback.h"
#include "support/SystemCallFake.h"

namespace orvo::test {
namespace {

using fake::FakeTest;

// Results handed to the next calls instead of the system's (optionValue: the size a
// getsockopt with result 0 reports).
using Injections = std::vector<fake::Scripted>;

// An option call as the fake records it. `value` is the int passed to setsockopt, or the
// option length passed to getsockopt.
struct ExpectedCall {
  const char* function;
  int level;
  int option;
  int value;
};

// The option is the reverse of Nagle: writing 1 to TCP_NODELAY switches the delay off.
const ExpectedCall kSetNoDelay{"setsockopt", IPPROTO_TCP, TCP_NODELAY, 1};
const ExpectedCall kSetKeepAlive{"setsockopt", SOL_SOCKET, SO_KEEPALIVE, 1};
// A getter has no value to send, so the 4 is the size of the int it offers for the answer.
const ExpectedCall kGetSend{"getsockopt", SOL_SOCKET, SO_SNDBUF, 4};
const ExpectedCall kGetRecv{"getsockopt", SOL_SOCKET, SO_RCVBUF, 4};
// Takes an int, the type that reaches the system. For a size that does not fit, rows have to name
// the value left after the cut.
ExpectedCall SetSend(int value) { return {"setsockopt", SOL_SOCKET, SO_SNDBUF, value}; }
ExpectedCall SetRecv(int value) { return {"setsockopt", SOL_SOCKET, SO_RCVBUF, value}; }

void ExpectCalls(const std::vector<fake::Call>& calls, int fd, const std::vector<ExpectedCall>& expected) {
  // Equal sizes make the indexing below valid. A fatal assertion only leaves this function, so the
  // caller goes on with its other checks.
  ASSERT_EQ(calls.size(), expected.size()) << ::testing::PrintToString(calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(calls[i]));
    EXPECT_EQ(calls[i].function, expected[i].function);
    EXPECT_EQ(calls[i].fd, fd);
    EXPECT_EQ(calls[i].level, expected[i].level);
    EXPECT_EQ(calls[i].option, expected[i].option);
    // What a setter passes in is known beforehand, so both value and length are compared. For a
    // getter only the offered length is.
    if (calls[i].function == "setsockopt") {
      EXPECT_EQ(calls[i].optionValue, expected[i].value);
      EXPECT_EQ(calls[i].optionLength, 4);
    } else {
      EXPECT_EQ(calls[i].optionLength, expected[i].value);
    }
  }
}

// The fields that the operations read.
struct Options {
  // -1 leaves the size alone and causes no call. 0 is a size like any other and is sent to the
  // system.
  ssize_t sendBufSize;
  ssize_t recBufSize;
  // False is the value that causes a call, the one setting TCP_NODELAY; true causes none.
  bool enableNagle;
  bool enableKeepAlive;
};

// Fields not named in Options keep what the constructor gave them.
TcpSettings Make(const Options& o) {
  TcpSettings s;
  s.sendBufSize = o.sendBufSize;
  s.recBufSize = o.recBufSize;
  s.enableNagle = o.enableNagle;
  s.enableKeepAlive = o.enableKeepAlive;
  return s;
}

// The shift is done in ssize_t because 1 << 31 does not fit an int. The result, 2147483648, is one
// more than INT_MAX.
constexpr ssize_t k2To31 = ssize_t{1} << 31;
constexpr ssize_t k2To32 = ssize_t{1} << 32;

class TcpSettingsCallsTest : public FakeTest {
 protected:
  // The fixture is built anew for each test, so options set on the real socket by one test cannot
  // reach the next.
  Fd socket = RawSocket(SOCK_STREAM);
};

TEST_F(TcpSettingsCallsTest, ConstructorSetsEveryFieldToItsDefault) {
  alignas(TcpSettings) unsigned char storage[sizeof(TcpSettings)];
  // The storage is filled with a pattern first, so that a field the constructor forgot would be
  // unlikely to hold its default by chance.
  std::memset(storage, 0xA5, sizeof storage);
  // No parentheses after the type: with them, a class without a constructor of its own would be
  // zeroed first, which could hide a missing default.
  const TcpSettings* s = new (storage) TcpSettings;
  EXPECT_EQ(s->sendBufSize, -1);
  EXPECT_EQ(s->recBufSize, -1);
  EXPECT_EQ(s->bufSize, 17520);
  EXPECT_FALSE(s->enableNagle);
  EXPECT_FALSE(s->enableKeepAlive);
  EXPECT_EQ(s->keepalivetime, 7200000);
  EXPECT_EQ(s->keepaliveinterval, 1000);
  // Placement new has no matching delete, so the destructor is called by hand. The array itself
  // goes away with the function.
  s->~TcpSettings();
}

TEST_F(TcpSettingsCallsTest, FieldsHaveTheirTypesInDeclarationOrder) {
  // These are checked while compiling, so a changed field type stops the build instead of failing
  // a run.
  static_assert(std::is_same_v<decltype(TcpSettings::sendBufSize), ssize_t>);
  static_assert(std::is_same_v<decltype(TcpSettings::recBufSize), ssize_t>);
  static_assert(std::is_same_v<decltype(TcpSettings::bufSize), ssize_t>);
  static_assert(std::is_same_v<decltype(TcpSettings::enableNagle), bool>);
  static_assert(std::is_same_v<decltype(TcpSettings::enableKeepAlive), bool>);
  static_assert(std::is_same_v<decltype(TcpSettings::keepalivetime), int>);
  static_assert(std::is_same_v<decltype(TcpSettings::keepaliveinterval), int>);
  // offsetof is fully defined only for standard-layout types, so this is the ground for the
  // comparisons below.
  static_assert(std::is_standard_layout_v<TcpSettings>);
  const size_t offsets[] = {offsetof(TcpSettings, sendBufSize),      offsetof(TcpSettings, recBufSize),
                            offsetof(TcpSettings, bufSize),          offsetof(TcpSettings, enableNagle),
                            offsetof(TcpSettings, enableKeepAlive),  offsetof(TcpSettings, keepalivetime),
                            offsetof(TcpSettings, keepaliveinterval)};
  // Only the order is compared, not exact offsets, so padding between the fields does not matter.
  // The loop starts at 1 because each entry is compared with the one before it.
  for (size_t i = 1; i < sizeof offsets / sizeof offsets[0]; ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
}

// One Apply on settings made from options: injections are its input from the system, and the
// fields from calls on are everything it must do and say, with nothing extra allowed.
struct ApplyRow {
  const char* name;
  Options options;
  Injections injections;
  std::vector<ExpectedCall> calls;
  bool result;
  std::vector<std::string> traces;
  std::vector<std::string> checks;
};

// Apply works through send size, receive size, keep-alive and no-delay, and stops at the first
// step that answers false. Each size is set and then read back. A different size read back gives a
// trace line but is no failure: asking for 8192 and getting 16384 still answers true.
TEST_F(TcpSettingsCallsTest, ApplyMakesExactlyTheseOptionCalls) {
  // Scripted results are used up per function, not across functions. In the row where the receive
  // size fails after a send mismatch, both setsockopt results stand before the getsockopt one,
  // although the calls alternate. The read-back size is compared with the full ssize_t request. So
  // 2^32 + 4096 goes out as 4096, comes back as 4096, and still counts as different; 2^31 goes out
  // as INT_MIN, and -2147483648 is not 2147483648.
  const std::vector<ApplyRow> rows = {
      {"defaults: only no-delay", {-1, -1, false, false}, {}, {kSetNoDelay}, true, {}, {}},
      {"Nagle left alone, sizes skipped: no call", {-1, -1, true, false}, {}, {}, true, {}, {}},
      {"send size 0 read back as 0",
       {0, -1, true, false},
       {{"getsockopt", 0, 0, 0}},
       {SetSend(0), kGetSend},
       true,
       {},
       {}},
      {"send size 0 read back larger",
       {0, -1, true, false},
       {{"getsockopt", 0, 0, 4608}},
       {SetSend(0), kGetSend},
       true,
       {"??? Send buffer set to 4608\n"},
       {}},
      {"receive size 0 read back as 0",
       {-1, 0, true, false},
       {{"getsockopt", 0, 0, 0}},
       {SetRecv(0), kGetRecv},
       true,
       {},
       {}},
      {"both sizes read back equal, then no-delay",
       {8192, 4096, false, false},
       {{"getsockopt", 0, 0, 8192}, {"getsockopt", 0, 0, 4096}},
       {SetSend(8192), kGetSend, SetRecv(4096), kGetRecv, kSetNoDelay},
       true,
       {},
       {}},
      {"both sizes read back doubled: send line, then receive line",
       {8192, 4096, true, false},
       {{"getsockopt", 0, 0, 16384}, {"getsockopt", 0, 0, 8192}},
       {SetSend(8192), kGetSend, SetRecv(4096), kGetRecv},
       true,
       {"??? Send buffer set to 16384\n", "??? Receive buffer set to 8192\n"},
       {}},
      {"send size beyond 32 bits is cut and always differs",
       {k2To32 + 4096, -1, true, false},
       {{"setsockopt", 0, 0, 0}, {"getsockopt", 0, 0, 4096}},
       {SetSend(4096), kGetSend},
       true,
       {"??? Send buffer set to 4096\n"},
       {}},
      {"send size 2^32 is cut to 0",
       {k2To32, -1, true, false},
       {{"setsockopt", 0, 0, 0}, {"getsockopt", 0, 0, 0}},
       {SetSend(0), kGetSend},
       true,
       {"??? Send buffer set to 0\n"},
       {}},
      {"send size 2^31 reaches the system as INT_MIN and is widened with its sign",
       {k2To31, -1, true, false},
       {{"setsockopt", 0, 0, 0}, {"getsockopt", 0, 0, INT_MIN}},
       {SetSend(INT_MIN), kGetSend},
       true,
       {"??? Send buffer set to -2147483648\n"},
       {}},
      {"send size INT_MAX read back equal",
       {INT_MAX, -1, true, false},
       {{"setsockopt", 0, 0, 0}, {"getsockopt", 0, 0, INT_MAX}},
       {SetSend(INT_MAX), kGetSend},
       true,
       {},
       {}},
      {"receive size beyond 32 bits is cut and always differs",
       {-1, k2To32 + 1, true, false},
       {{"setsockopt", 0, 0, 0}, {"getsockopt", 0, 0, 1}},
       {SetRecv(1), kGetRecv},
       true,
       {"??? Receive buffer set to 1\n"},
       {}},
      {"setting the send size fails: nothing more is tried",
       {8192, 4096, false, true},
       {{"setsockopt", -1, EINVAL, 0}},
       {SetSend(8192)},
       false,
       {"SetSendBufSize failed\n"},
       {}},
      {"reading the send size back fails: nothing more is tried",
       {8192, 4096, false, true},
       {{"setsockopt", 0, 0, 0}, {"getsockopt", -1, EBADF, 0}},
       {SetSend(8192), kGetSend},
       false,
       {"GetSendBufSize failed\n"},
       {}},
      {"setting the receive size fails after a send mismatch",
       {8192, 4096, false, true},
       {{"setsockopt", 0, 0, 0}, {"setsockopt", -1, EINVAL, 0}, {"getsockopt", 0, 0, 16384}},
       {SetSend(8192), kGetSend, SetRecv(4096)},
       false,
       {"??? Send buffer set to 16384\n", "SetRecvBufSize failed\n"},
       {}},
      {"reading the receive size back fails",
       {8192, 4096, false, true},
       {{"setsockopt", 0, 0, 0}, {"setsockopt", 0, 0, 0}, {"getsockopt", 0, 0, 8192}, {"getsockopt", -1, EBADF, 0}},
       {SetSend(8192), kGetSend, SetRecv(4096), kGetRecv},
       false,
       {"GetRecvBufSize failed\n"},
       {}},
      {"no-delay fails",
       {-1, -1, false, false},
       {{"setsockopt", -1, ENOPROTOOPT, 0}},
       {kSetNoDelay},
       false,
       {"Disabling nagle failed\n"},
       {}},
      {"keep-alive is set, reported, and Nagle is never reached",
       {-1, -1, false, true},
       {},
       {kSetKeepAlive},
       false,
       {},
       {"0"}},
      {"keep-alive fails: false, silently",
       {-1, -1, false, true},
       {{"setsockopt", -1, ENOPROTOOPT, 0}},
       {kSetKeepAlive},
       false,
       {},
       {}},
      {"sizes come before keep-alive",
       {8192, -1, false, true},
       {{"getsockopt", 0, 0, 8192}},
       {SetSend(8192), kGetSend, kSetKeepAlive},
       false,
       {},
       {"0"}},
  };
  for (const ApplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops results a former row scripted but did not use, which would otherwise answer this row's
    // calls.
    fake::Reset();
    recorder.Clear();
    const TcpSettings settings = Make(row.options);
    fake::Script(row.injections);
    // Started last, just before the call, so that it holds only what Apply does. It is read while
    // still in scope.
    fake::Recording recording;
    const bool result = settings.Apply(socket.Get());
    ExpectCalls(recording.Calls(), socket.Get(), row.calls);
    EXPECT_EQ(result, row.result);
    // Whole lines are compared, newline included, and their order counts: the send line comes
    // before the receive line.
    EXPECT_EQ(recorder.Traces(), row.traces);
    EXPECT_EQ(recorder.Checks(), row.checks);
  }
}

TEST_F(TcpSettingsCallsTest, KeepAliveTimesAndOtherSizesAreNotApplied) {
  TcpSettings settings;
  // None of the three has 1 as its default. If Apply acted on one of them, a further option call
  // would turn up in the recording.
  settings.bufSize = 1;
  settings.keepalivetime = 1;
  settings.keepaliveinterval = 1;
  // One recording spans both Apply calls: the first adds kSetNoDelay and the second adds only
  // kSetKeepAlive. Nothing is scripted, so the real socket answers.
  fake::Recording recording;
  EXPECT_TRUE(settings.Apply(socket.Get()));
  settings.enableKeepAlive = true;
  EXPECT_FALSE(settings.Apply(socket.Get()));
  ExpectCalls(recording.Calls(), socket.Get(), {kSetNoDelay, kSetKeepAlive});
  EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
}

struct StepRow {
  const char* name;
  // The steps share this signature, so a pointer to a const member can pick the one a row runs.
  bool (TcpSettings::*step)(SOCKET) const;
  Options options;
  Injections injections;
  std::vector<ExpectedCall> calls;
  bool result;
  std::vector<std::string> checks;
};

// Each step touches only its own options.
TEST_F(TcpSettingsCallsTest, EachStepMakesOnlyItsOwnCalls) {
  // Gives each step something to do: two sizes to set, keep-alive on, and Nagle to be disabled. A
  // step that reached into another's options would therefore show up as an extra call.
  const Options all = {8192, 4096, false, true};
  const std::vector<StepRow> rows = {
      {"buffer sizes",
       &TcpSettings::ApplySendReceiveBufferSizes,
       all,
       {{"getsockopt", 0, 0, 8192}, {"getsockopt", 0, 0, 4096}},
       {SetSend(8192), kGetSend, SetRecv(4096), kGetRecv},
       true,
       {}},
      {"buffer sizes, both skipped",
       &TcpSettings::ApplySendReceiveBufferSizes,
       {-1, -1, false, true},
       {},
       {},
       true,
       {}},
      {"keep-alive asked for", &TcpSettings::ApplyKeepAlive, all, {}, {kSetKeepAlive}, false, {"0"}},
      {"keep-alive not asked for", &TcpSettings::ApplyKeepAlive, {8192, 4096, false, false}, {}, {}, true, {}},
      {"Nagle disabled", &TcpSettings::ApplyNagle, all, {}, {kSetNoDelay}, true, {}},
      {"Nagle left alone", &TcpSettings::ApplyNagle, {8192, 4096, true, true}, {}, {}, true, {}},
  };
  for (const StepRow& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    recorder.Clear();
    const TcpSettings settings = Make(row.options);
    fake::Script(row.injections);
    fake::Recording recording;
    const bool result = (settings.*row.step)(socket.Get());
    ExpectCalls(recording.Calls(), socket.Get(), row.calls);
    EXPECT_EQ(result, row.result);
    // The scripted sizes equal the requested ones and no row scripts a failure, so not one trace
    // line may appear here.
    EXPECT_TRUE(recorder.Traces().empty()) << ::testing::PrintToString(recorder.Traces());
    EXPECT_EQ(recorder.Checks(), row.checks);
  }
}

// The six option functions, with a uniform shape: `value` is passed to a setter, or
// receives what a getter reads.
struct OptionFunction {
  const char* name;
  std::function<bool(SOCKET, int&)> call;
  ExpectedCall expected;
  // True for the two getters. Only for them does the value left in the int& mean anything.
  bool reads;
};

// The setters in the table ignore their int& and pass this instead, so the expected calls can be
// fixed in advance.
const int kSetValue = 12345;

std::vector<OptionFunction> OptionFunctions() {
  return {
      {"DisableNagle", [](SOCKET h, int&) { return DisableNagle(h); }, kSetNoDelay, false},
      {"EnableKeepAlive", [](SOCKET h, int&) { return EnableKeepAlive(h); }, kSetKeepAlive, false},
      {"SetSendBufSize", [](SOCKET h, int&) { return SetSendBufSize(h, kSetValue); }, SetSend(kSetValue), false},
      {"SetRecvBufSize", [](SOCKET h, int&) { return SetRecvBufSize(h, kSetValue); }, SetRecv(kSetValue), false},
      {"GetSendBufSize", [](SOCKET h, int& v) { return GetSendBufSize(h, v); }, kGetSend, true},
      {"GetRecvBufSize", [](SOCKET h, int& v) { return GetRecvBufSize(h, v); }, kGetRecv, true},
  };
}

// True exactly when the system call returned 0; a getter hands over what the system wrote.
TEST_F(TcpSettingsCallsTest, OptionFunctionsAnswerWhetherTheCallReturnedZero) {
  struct Outcome {
    long result;
    int error;
    bool answer;
  };
  // The third outcome, 1 without an error, tells a test for 0 from a test for -1: it has to answer
  // false although the call did not return -1.
  const Outcome outcomes[] = {{0, 0, true}, {-1, EINVAL, false}, {1, 0, false}};
  for (const OptionFunction& f : OptionFunctions()) {
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE(std::string(f.name) + " with the call returning " + std::to_string(o.result));
      fake::Reset();
      // 6789 is what the scripted getsockopt writes. Setters get the same injection, but it has no
      // bearing on what they answer.
      fake::Inject(f.expected.function, o.result, o.error, 6789);
      // A start value unlike 6789, so a getter that never wrote its result would be caught.
      int value = 0x5A5A5A5A;
      fake::Recording recording;
      const bool answer = f.call(socket.Get(), value);
      ExpectCalls(recording.Calls(), socket.Get(), {f.expected});
      EXPECT_EQ(answer, o.answer);
      if (f.reads && o.result == 0) {
        EXPECT_EQ(value, 6789);
      }
      // At this level a failed call shows only in the returned answer. The failure lines seen in
      // the Apply tests are written by the callers.
      EXPECT_TRUE(recorder.Checks().empty());
      EXPECT_TRUE(recorder.Traces().empty());
    }
  }
}

// Handle 0 counts as invalid; after the report the call is still made on that handle.
TEST_F(TcpSettingsCallsTest, OptionFunctionsCheckTheHandleThenStillCallTheSystem) {
  struct HandleRow {
    SOCKET handle;
    bool injects;  // false: the system answers
    long result;   // the injected result
    int error;
    bool answer;
    const char* check;
  };
  // Descriptor 0 is whatever the test runner gave as input: the system is never asked about it.
  const HandleRow handles[] = {
      {0, true, 0, 0, true, "hSocket"},
      {0, true, -1, ENOTSOCK, false, "hSocket"},
      {-1, false, 0, 0, false, "hSocket != (SOCKET)(~0)"},
  };
  for (const OptionFunction& f : OptionFunctions()) {
    for (const HandleRow& row : handles) {
      SCOPED_TRACE(std::string(f.name) + " on handle " + std::to_string(row.handle) + " answering " +
                   (row.answer ? "0" : "-1"));
      fake::Reset();
      recorder.Clear();
      // The -1 row injects nothing: the real system refuses that descriptor, so the row's result
      // and error fields are not used.
      if (row.injects) fake::Inject(f.expected.function, row.result, row.error);
      int value = 0;
      fake::Recording recording;
      const bool answer = f.call(row.handle, value);
      // The call must reach the system with the bad handle unchanged, which shows that the check
      // reports and does not return early.
      ExpectCalls(recording.Calls(), row.handle, {f.expected});
      EXPECT_EQ(answer, row.answer);
      EXPECT_EQ(recorder.Checks(), std::vector<std::string>{row.check});
      EXPECT_TRUE(recorder.Traces().empty());
    }
  }
}

TEST_F(TcpSettingsCallsTest, ApplyOnAnInvalidHandleFailsTheCheckInDisableNagle) {
  struct Row {
    SOCKET handle;
    Injections injections;
    bool result;
    std::vector<std::string> traces;
    const char* check;
  };
  // Default settings skip the sizes and keep-alive, so no-delay is the first step to use the
  // handle. The single expected report shows that Apply does not check the handle itself. The
  // failure line depends on the call's result alone: handle 0 with a scripted success gives the
  // report but no line.
  const Row rows[] = {
      {0, {{"setsockopt", 0, 0, 0}}, true, {}, "hSocket"},
      {0, {{"setsockopt", -1, ENOTSOCK, 0}}, false, {"Disabling nagle failed\n"}, "hSocket"},
      {-1, {}, false, {"Disabling nagle failed\n"}, "hSocket != (SOCKET)(~0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.handle) + (row.result ? ", call succeeds" : ", call fails"));
    fake::Reset();
    recorder.Clear();
    fake::Script(row.injections);
    fake::Recording recording;
    const bool result = TcpSettings().Apply(row.handle);
    ExpectCalls(recording.Calls(), row.handle, {kSetNoDelay});
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(recorder.Traces(), row.traces);
    EXPECT_EQ(recorder.Checks(), std::vector<std::string>{row.check});
  }
}

// While alive, notes how many trace lines had been written when each check failure came,
// then hands the failure on to the recorder.
class TraceCountAtCheck {
 public:
  // A handler is a plain function and cannot carry an object, so its state is static and only one
  // instance may live at a time. The recorder is stored before Note is installed, because Note
  // uses it, and it has to outlive this object.
  explicit TraceCountAtCheck(const CheckRecorder& recorder) {
    s_recorder = &recorder;
    s_next = SetOrvoAssertionHandler(&Note);
  }
  // Puts back the handler that was active before, so later failures go straight to it again.
  ~TraceCountAtCheck() { SetOrvoAssertionHandler(s_next); }
  TraceCountAtCheck(const TraceCountAtCheck&) = delete;
  TraceCountAtCheck& operator=(const TraceCountAtCheck&) = delete;

  // Outlives any instance and is not emptied by the constructor; whoever uses it clears it before
  // the call to be observed.
  static std::vector<size_t> counts;

 private:
  static void Note(const char* expression, const char* file, int line) {
    // The count is taken before the failure is passed on, so it shows the traces as they stood
    // when the check fired.
    counts.push_back(s_recorder->Traces().size());
    // Passing it on keeps recorder.Checks() filled, so a test can use both at once.
    s_next(expression, file, line);
  }
  static const CheckRecorder* s_recorder;
  static OrvoAssertionHandler s_next;
};
std::vector<size_t> TraceCountAtCheck::counts;
// Null until an instance is built; Note is not installed before that.
const CheckRecorder* TraceCountAtCheck::s_recorder = nullptr;
OrvoAssertionHandler TraceCountAtCheck::s_next = nullptr;

struct BuffersRow {
  const char* name;
  Options options;
  Injections injections;
  std::vector<ExpectedCall> calls;
  // True if a SocketException must come out. The expected check and the trace count follow from
  // this flag, so rows do not repeat them.
  bool throws;
  std::vector<std::string> traces;
};

TEST_F(TcpSettingsCallsTest, SetSendReceiveBuffersTurnsAFailureIntoASocketException) {
  // Keep-alive is on and Nagle is off in the first three rows, so a call that went beyond the two
  // sizes would be seen. A size of -1 is skipped here as well, which lets the second row begin
  // with the receive size.
  const std::vector<BuffersRow> rows = {
      {"setting the send size fails",
       {8192, 4096, false, true},
       {{"setsockopt", -1, EINVAL, 0}},
       {SetSend(8192)},
       true,
       {"SetSendBufSize failed\n"}},
      {"reading the receive size back fails",
       {-1, 4096, false, true},
       {{"getsockopt", -1, EBADF, 0}},
       {SetRecv(4096), kGetRecv},
       true,
       {"GetRecvBufSize failed\n"}},
      {"all succeeds: neither keep-alive nor Nagle is touched",
       {8192, 4096, false, true},
       {{"getsockopt", 0, 0, 8192}, {"getsockopt", 0, 0, 4096}},
       {SetSend(8192), kGetSend, SetRecv(4096), kGetRecv},
       false,
       {}},
      {"a size read back differently is no failure",
       {8192, -1, false, false},
       {{"getsockopt", 0, 0, 16384}},
       {SetSend(8192), kGetSend},
       false,
       {"??? Send buffer set to 16384\n"}},
  };
  // One instance serves all rows, installed over the recorder's handler and removed when the test
  // ends.
  TraceCountAtCheck traceCount(recorder);
  for (const BuffersRow& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    recorder.Clear();
    TraceCountAtCheck::counts.clear();
    const TcpSettings settings = Make(row.options);
    fake::Script(row.injections);
    // -1 stands for no exception. The exceptions expected here carry 0, so the two cases cannot be
    // confused.
    int errorCode = -1;
    fake::Recording recording;
    try {
      settings.SetSendReceiveBuffers(socket.Get());
    } catch (const SocketException& e) {
      errorCode = e.m_errorCode;
    }
    ExpectCalls(recording.Calls(), socket.Get(), row.calls);
    EXPECT_EQ(recorder.Traces(), row.traces);
    if (row.throws) {
      // The code is 0 even in the rows where the scripted call failed with EINVAL or EBADF.
      EXPECT_EQ(errorCode, 0);
      EXPECT_EQ(recorder.Checks(), std::vector<std::string>{"0"});
      // One entry means one check failure, and its value 1 means one trace line was already there.
      // A 0 would mean that the check came first.
      EXPECT_EQ(TraceCountAtCheck::counts, std::vector<size_t>{1})
          << "the failure line comes before the socket failure";
    } else {
      EXPECT_EQ(errorCode, -1) << "no exception expected";
      // The last row has a trace line but no check: a differing size is mentioned and nothing
      // more.
      EXPECT_TRUE(recorder.Checks().empty());
    }
  }
}

}  // namespace
}  // namespace orvo::test
