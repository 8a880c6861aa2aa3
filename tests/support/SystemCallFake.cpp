/*
 * Defines socket, file and polling functions under their C library names, so that calls binding to
 * these definitions can be recorded, answered with prepared results or passed on to the system.
 * Apart from gethostbyname_r, getaddrinfo and freeaddrinfo, each definition describes its
 * arguments in a Call, takes the next queued injection and hands both to Finish, which picks the
 * result, records the call and runs a waiting hook. Queues and recorded calls live in one
 * process-wide State behind one mutex. Tests queue answers before the code under test runs, and
 * Reset fails the test for those left over.
 */
#include "support/SystemCallFake.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace orvo::test::fake {

namespace {

// Declared ahead because RequireFaked needs it, while the table it searches stands after the
// helpers.
bool IsFaked(const std::string& function);  // beside the definitions, at the end of this file

// One queued answer for one call of one function. With passThrough set, the other fields are not
// used.
struct Injection {
  long result;
  int error;
  // Read by getsockopt alone, which copies it into the caller's buffer when the injected result is
  // 0.
  int optionValue;
  bool passThrough = false;  // this call reaches the system; the injections behind it wait
};

// Everything the fakes share between threads. The mutex guards all the fields and is not
// recursive, so hooks, real calls and other helpers that lock must run after it is released.
struct State {
  std::mutex mutex;
  long recordingId = 0;  // the Recording that records; 0: none
  // Grows by one with each Recording and is not reset when one stops, which lets a stopped
  // Recording tell whether `calls` still holds its own calls.
  long lastRecordingId = 0;
  std::vector<Call> calls;
  // One queue per function name, taken from the front. Order is kept within a function, not
  // between different functions.
  std::map<std::string, std::deque<Injection>> injections;
  std::deque<std::string> hostNames;
  // The front answer stays queued while the caller's buffer is below its minBuffer, so a retry
  // with a larger buffer meets the same answer.
  std::deque<HostAnswer> hostAnswers;
  std::deque<AddressInfoAnswer> addressAnswers;
  std::set<const addrinfo*> addressLists;  // the getaddrinfo answers the fake made, not yet freed
  std::map<std::string, std::deque<std::function<void()>>> afterCalls;  // AfterNextCall's hooks
};

// Created on first use, which the language makes thread-safe, so a call arriving during static
// initialization finds it ready too.
State& TheState() {
  static State* state = new State;  // never destroyed: calls may arrive during exit
  return *state;
}

// Uses up one queue entry per call. A pass-through entry is removed as well, but reported as no
// injection, which sends the call to the system. With PassThrough("recv", 2) followed by
// Inject("recv", -1, EAGAIN, 0), the first two calls are real and the third fails with EAGAIN.
std::optional<Injection> TakeInjection(const char* function) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.injections.find(function);
  if (it == s.injections.end() || it->second.empty()) return std::nullopt;
  Injection injection = it->second.front();
  it->second.pop_front();
  if (injection.passThrough) return std::nullopt;
  return injection;
}

// The hook AfterNextCall queued for this call of `function`; empty when there is none.
std::function<void()> TakeAfterCall(const std::string& function) {
  // The hook is moved out and its entry removed before it runs, so a hook that calls the same
  // function does not start itself again.
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.afterCalls.find(function);
  if (it == s.afterCalls.end() || it->second.empty()) return {};
  std::function<void()> hook = std::move(it->second.front());
  it->second.pop_front();
  return hook;
}

// Appends a finished call, result included, so the order is that in which calls completed. Without
// an active Recording the call is dropped.
void Record(const Call& call) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.recordingId != 0) s.calls.push_back(call);
}

// Fails the test at once for a function the fake does not define: its injection would never be taken.
void RequireFaked(const std::string& function) {
  if (IsFaked(function)) return;
  ADD_FAILURE() << "the system-call fake does not define " << function << "; see kFakedFunctions";
  throw std::invalid_argument("no fake for " + function);
}

// RTLD_NEXT looks past this object for the next definition of the name, normally the C library's.
// A plain call by name would come back to the fake and recurse. Each fake keeps the pointer in a
// static, so the lookup happens once per function.
template <typename F>
F Next(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();
  return reinterpret_cast<F>(f);
}

// Copies the bytes, since the caller may reuse its address after the call. `length` bytes must be
// readable at `addr`; a null pointer gives an empty vector.
std::vector<unsigned char> AddressBytes(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return {};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(addr);
  return std::vector<unsigned char>(p, p + length);
}

// Gives an injected result if there is one, else the real call's; records either way.
template <typename Real>
long Finish(Call& call, const std::optional<Injection>& injection, Real real) {
  // `real` runs only without an injection, so an injected result has no effect in the system.
  // `call` is a reference because `real` may still fill in fields, as pipe2 does, before the call
  // is recorded.
  long result;
  int error = 0;
  if (injection) {
    result = injection->result;
    error = injection->error;
  } else {
    result = real();
    // Saved at once, because recording allocates and the hook may make calls of its own, and both
    // can change errno.
    error = errno;
  }
  call.result = result;
  Record(call);
  // Run without the lock: the hook's own calls come through here too.
  if (const std::function<void()> hook = TakeAfterCall(call.function)) hook();
  // Set last, so the caller sees the errno that belongs to this result whatever the recording and
  // the hook did.
  errno = error;
  return result;
}

}  // namespace

// Compares each field with that of a default Call and prints those that differ; the descriptor and
// the result are printed regardless. An argument that equals its default is therefore left out,
// and so are the address bytes and the text.
std::ostream& operator<<(std::ostream& os, const Call& call) {
  // Only the fields that the call filled in, by name.
  const Call blank;
  os << call.function << "(fd=" << call.fd;
  auto field = [&](const char* name, auto value, auto unset) {
    if (value != unset) os << ", " << name << "=" << value;
  };
  field("af", call.af, blank.af);
  field("type", call.type, blank.type);
  field("protocol", call.protocol, blank.protocol);
  field("level", call.level, blank.level);
  field("option", call.option, blank.option);
  field("optionValue", call.optionValue, blank.optionValue);
  field("optionLength", call.optionLength, blank.optionLength);
  field("backlog", call.backlog, blank.backlog);
  field("how", call.how, blank.how);
  field("peerAddressAsked", call.peerAddressAsked, blank.peerAddressAsked);
  field("peerLengthAsked", call.peerLengthAsked, blank.peerLengthAsked);
  field("command", call.command, blank.command);
  field("argument", call.argument, blank.argument);
  field("readEnd", call.readEnd, blank.readEnd);
  field("writeEnd", call.writeEnd, blank.writeEnd);
  field("output", call.output, blank.output);
  field("events", call.events, blank.events);
  field("timeoutMilliseconds", call.timeoutMilliseconds, blank.timeoutMilliseconds);
  field("iovecCount", call.iovecCount, blank.iovecCount);
  field("segmentSize", call.segmentSize, blank.segmentSize);
  field("file", call.file, blank.file);
  field("fileOffset", call.fileOffset, blank.fileOffset);
  field("operation", call.operation, blank.operation);
  field("target", call.target, blank.target);
  field("interest", call.interest, blank.interest);
  field("maxEvents", call.maxEvents, blank.maxEvents);
  field("initialCount", call.initialCount, blank.initialCount);
  field("count", call.count, blank.count);
  field("flags", call.flags, blank.flags);
  return os << ") = " << call.result;
}

// Takes over from a Recording still active and clears its calls, so the newest one wins. The
// overlap is reported after the lock is released, since code run by the report could reach a fake,
// which would lock the same mutex.
Recording::Recording() {
  State& s = TheState();
  bool overlapping = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    overlapping = s.recordingId != 0;
    // Counting up before use makes the first id 1, which keeps 0 free to mean that nothing
    // records.
    m_id = ++s.lastRecordingId;
    s.recordingId = m_id;
    s.calls.clear();
  }
  if (overlapping) ADD_FAILURE() << "a fake::Recording started while another was recording";
}

// Calling Stop here is harmless after an explicit Stop, because it ends a recording only while the
// ids match.
Recording::~Recording() { Stop(); }

// Tests lastRecordingId rather than recordingId, so the calls stay readable after Stop until
// another Recording starts. From then on the older one gets an empty list, not the newer one's
// calls.
std::vector<Call> Recording::Calls() const {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastRecordingId == m_id ? s.calls : std::vector<Call>{};
}

// Ends the recording only if it is still this one's. If Recording 1 is stopped after Recording 2
// has started, recordingId stays 2 and Recording 1 gets an empty list.
std::vector<Call> Recording::Stop() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.recordingId == m_id) s.recordingId = 0;
  return s.lastRecordingId == m_id ? s.calls : std::vector<Call>{};
}

// Queues one answer for one call; several answers for a function are taken in the order they were
// added. An unknown name throws before anything is queued.
void Inject(const std::string& function, long result, int error, int optionValue) {
  RequireFaked(function);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.injections[function].push_back(Injection{result, error, optionValue});
}

// Queues one entry per call let through, so pass-throughs that no call took count as leftovers
// too. Zero or a negative number queues nothing.
void PassThrough(const std::string& function, int calls) {
  RequireFaked(function);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (int i = 0; i < calls; ++i) s.injections[function].push_back(Injection{0, 0, 0, true});
}

// Spreads the steps over the queues of their functions. Steps for the same function keep their
// order, but a script of recv then send does not require that recv comes first. If a step names an
// unknown function, the exception leaves the earlier steps queued.
void Script(const std::vector<Scripted>& script) {
  for (const Scripted& step : script) {
    if (step.passThrough) {
      PassThrough(step.function);
    } else {
      Inject(step.function, step.result, step.error, step.optionValue);
    }
  }
}

// Hooks have their own queues, apart from the injections, so one runs after an injected result as
// well as after a real one. Finish runs it once the call is recorded and before the caller gets
// the result; two hooks queued for a function serve two successive calls.
void AfterNextCall(const std::string& function, std::function<void()> hook) {
  RequireFaked(function);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.afterCalls[function].push_back(std::move(hook));
}

// Each name serves one gethostname call. No name check is needed here or in the next two
// functions, because each fills a queue that belongs to a fixed function.
void InjectHostName(const std::string& name) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hostNames.push_back(name);
}

void InjectHostLookup(const HostAnswer& answer) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hostAnswers.push_back(answer);
}

// Serves one getaddrinfo call, whether the answer is a list or an error code.
void InjectAddressInfo(const AddressInfoAnswer& answer) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.addressAnswers.push_back(answer);
}

// Counts lists, not their entries. Dropping the queues leaves this set alone: a list handed out
// earlier must still be recognized when it is freed, or it would go to the system's freeaddrinfo.
int OutstandingAddressInfo() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.addressLists.size());
}

// Empties all the queues and names the function of each entry left, once per entry. Two recv
// injections and one host name give "recv", "recv", "gethostname".
std::vector<std::string> TakeUnconsumed() {
  State& s = TheState();
  std::vector<std::string> left;
  std::deque<HostAnswer> answers;  // destroyed after the lock is released: a hook may own anything
  std::map<std::string, std::deque<std::function<void()>>> afterCalls;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [function, queue] : s.injections) {
      left.insert(left.end(), queue.size(), function);
      queue.clear();
    }
    left.insert(left.end(), s.hostNames.size(), "gethostname");
    left.insert(left.end(), s.hostAnswers.size(), "gethostbyname_r");
    left.insert(left.end(), s.addressAnswers.size(), "getaddrinfo");
    for (const auto& [function, queue] : s.afterCalls) left.insert(left.end(), queue.size(), function);
    // Swapped into the local map so that the hooks, and whatever they captured, are destroyed
    // after the lock is gone. A captured object whose destructor calls close would otherwise lock
    // the mutex twice.
    afterCalls.swap(s.afterCalls);
    s.addressAnswers.clear();
    s.hostNames.clear();
    answers.swap(s.hostAnswers);
  }
  return left;
}

namespace {
// Ends any recording and drops everything; returns the functions whose injections were left.
std::vector<std::string> DropAll() {
  {
    // Locked in a scope of its own, because TakeUnconsumed locks the same mutex again.
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recordingId = 0;
    s.calls.clear();
  }
  return TakeUnconsumed();
}
}  // namespace

// An injection nobody took means the code under test made fewer calls than the test expected, so
// it counts as a failure. The queues are already empty when it is reported, and the next test
// starts clean.
void Reset() {
  const std::vector<std::string> left = DropAll();
  if (!left.empty()) ADD_FAILURE() << "injections that no call took: " << ::testing::PrintToString(left);
}

// Drops leftovers without reporting them, so that a test is not blamed for what ran before it. As
// a base constructor it runs before the derived fixture can queue anything.
FakeTest::FakeTest() { DropAll(); }

// A fixture that overrides TearDown must call this one, or its leftovers go unreported: the next
// FakeTest constructor drops them silently.
void FakeTest::TearDown() { Reset(); }

// Copies the matching calls in recorded order; an empty result means the function was not called
// while recording.
std::vector<Call> CallsTo(const std::vector<Call>& calls, const std::string& function) {
  std::vector<Call> result;
  for (const Call& call : calls) {
    if (call.function == function) result.push_back(call);
  }
  return result;
}

// Keeps order and repetitions, so a test can compare the whole sequence of calls with a list of
// names.
std::vector<std::string> Names(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const Call& call : calls) names.push_back(call.function);
  return names;
}

namespace {

// Every function this file defines below, and so the only names Inject and PassThrough accept;
// getaddrinfo and freeaddrinfo, defined there too, take their answers from InjectAddressInfo.
constexpr const char* kFakedFunctions[] = {
    "socket",
    "setsockopt",
    "getsockopt",
    "connect",
    "bind",
    "listen",
    "accept",
    "recv",
    "send",
    "sendto",
    "shutdown",
    "close",
    "gethostname",
    "gethostbyname_r",
    "getsockname",
    "getpeername",
    "recvfrom",
    "poll",
    "pipe2",
    "splice",
    "fcntl",
    "sendmsg",
    "sendmmsg",
    "recvmmsg",
    "sendfile",
    "pread",
    "read",
    // The Poller's epoll instance and wake counter.
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "eventfd",
};

// Comparing a table entry with a std::string compares the text, not the pointers. The match is
// exact and case-sensitive.
bool IsFaked(const std::string& function) {
  return std::find(std::begin(kFakedFunctions), std::end(kFakedFunctions), function) != std::end(kFakedFunctions);
}

}  // namespace

}  // namespace orvo::test::fake

using orvo::test::fake::Call;
using orvo::test::fake::Finish;
using orvo::test::fake::Next;
using orvo::test::fake::TakeInjection;

// The definitions must be visible to the dynamic linker, or the library would bind to libc's.
#pragma GCC visibility push(default)
extern "C" {

// The pattern of the simple fakes below: the arguments are noted first, then the injection is
// taken, and the lambda with the real call runs only if there was none. An injected descriptor is
// handed out as given, without a socket being created.
int socket(int af, int type, int protocol) {
  static auto real = Next<int (*)(int, int, int)>("socket");
  Call call("socket");
  call.af = af;
  call.type = type;
  call.protocol = protocol;
  return static_cast<int>(Finish(call, TakeInjection("socket"), [&] { return real(af, type, protocol); }));
}

int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
  static auto real = Next<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
  Call call("setsockopt");
  call.fd = fd;
  call.level = level;
  call.option = option;
  // Only values the size of an int are read; for larger ones, such as a timeval, optionValue keeps
  // its default and optionLength alone shows what was passed. memcpy avoids assuming that `value`
  // is aligned.
  if (value != nullptr && length == sizeof(int)) std::memcpy(&call.optionValue, value, sizeof(int));
  call.optionLength = length;
  return static_cast<int>(
      Finish(call, TakeInjection("setsockopt"), [&] { return real(fd, level, option, value, length); }));
}

int getsockopt(int fd, int level, int option, void* value, socklen_t* length) {
  static auto real = Next<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
  Call call("getsockopt");
  call.fd = fd;
  call.level = level;
  call.option = option;
  // Noted before the call, which overwrites *length with the size it returns. -1 stands for a null
  // pointer.
  call.optionLength = length != nullptr ? static_cast<long>(*length) : -1;
  auto injection = TakeInjection("getsockopt");
  // An injected success has to deliver a value as the system would, so the buffer must have room
  // for an int. An injected failure leaves both the buffer and the length as they were.
  if (injection && injection->result == 0 && value != nullptr) {
    std::memcpy(value, &injection->optionValue, sizeof(int));
    if (length != nullptr) *length = sizeof(int);
  }
  return static_cast<int>(Finish(call, injection, [&] { return real(fd, level, option, value, length); }));
}

// An injected 0 reports success while the socket stays unconnected in the system, so later real
// calls on it behave accordingly.
int connect(int fd, const sockaddr* addr, socklen_t length) {
  static auto real = Next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  Call call("connect");
  call.fd = fd;
  call.address = orvo::test::fake::AddressBytes(addr, length);
  return static_cast<int>(Finish(call, TakeInjection("connect"), [&] { return real(fd, addr, length); }));
}

// The address is recorded as passed in; a port of 0 stays 0 here, since the port the system picks
// does not appear in the argument.
int bind(int fd, const sockaddr* addr, socklen_t length) {
  static auto real = Next<int (*)(int, const sockaddr*, socklen_t)>("bind");
  Call call("bind");
  call.fd = fd;
  call.address = orvo::test::fake::AddressBytes(addr, length);
  return static_cast<int>(Finish(call, TakeInjection("bind"), [&] { return real(fd, addr, length); }));
}

int listen(int fd, int backlog) {
  static auto real = Next<int (*)(int, int)>("listen");
  Call call("listen");
  call.fd = fd;
  call.backlog = backlog;
  return static_cast<int>(Finish(call, TakeInjection("listen"), [&] { return real(fd, backlog); }));
}

// Records whether the caller asked for the peer's address and length, not their contents. With an
// injected result both are left unwritten.
int accept(int fd, sockaddr* addr, socklen_t* length) {
  static auto real = Next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  Call call("accept");
  call.fd = fd;
  call.peerAddressAsked = addr != nullptr;
  call.peerLengthAsked = length != nullptr;
  return static_cast<int>(Finish(call, TakeInjection("accept"), [&] { return real(fd, addr, length); }));
}

// `count` is the size asked for, and the result tells how much arrived. An injected positive
// result leaves the buffer unwritten.
ssize_t recv(int fd, void* buffer, size_t n, int flags) {
  static auto real = Next<ssize_t (*)(int, void*, size_t, int)>("recv");
  Call call("recv");
  call.fd = fd;
  call.count = static_cast<long>(n);
  call.flags = flags;
  return Finish(call, TakeInjection("recv"), [&] { return real(fd, buffer, n, flags); });
}

// An injected result sends nothing, so an injected short count simulates a partial send of which
// the peer receives no byte.
ssize_t send(int fd, const void* buffer, size_t n, int flags) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  Call call("send");
  call.fd = fd;
  call.count = static_cast<long>(n);
  call.flags = flags;
  return Finish(call, TakeInjection("send"), [&] { return real(fd, buffer, n, flags); });
}

// A null address, allowed on a connected socket, is recorded as empty.
ssize_t sendto(int fd, const void* buffer, size_t n, int flags, const sockaddr* addr, socklen_t length) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  Call call("sendto");
  call.fd = fd;
  call.count = static_cast<long>(n);
  call.flags = flags;
  call.address = orvo::test::fake::AddressBytes(addr, length);
  return Finish(call, TakeInjection("sendto"), [&] { return real(fd, buffer, n, flags, addr, length); });
}

int shutdown(int fd, int how) {
  static auto real = Next<int (*)(int, int)>("shutdown");
  Call call("shutdown");
  call.fd = fd;
  call.how = how;
  return static_cast<int>(Finish(call, TakeInjection("shutdown"), [&] { return real(fd, how); }));
}

// An injected result keeps the real close from running, so the descriptor stays open and the test
// has to release it some other way.
int close(int fd) {
  static auto real = Next<int (*)(int)>("close");
  Call call("close");
  call.fd = fd;
  return static_cast<int>(Finish(call, TakeInjection("close"), [&] { return real(fd); }));
}

int gethostname(char* name, size_t length) {
  static auto real = Next<int (*)(char*, size_t)>("gethostname");
  // The name is taken before the injection is looked at, so a call that meets both uses up both.
  auto& state = orvo::test::fake::TheState();
  std::optional<std::string> injectedName;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.hostNames.empty()) {
      injectedName = state.hostNames.front();
      state.hostNames.pop_front();
    }
  }
  Call call("gethostname");
  call.count = static_cast<long>(length);
  auto injection = TakeInjection("gethostname");
  // A result queued through Inject wins over the name, so a failure can be tested.
  if (!injection && injectedName) {
    // Cuts a name that does not fit and adds the terminator only if there is room. "relay" with
    // length 4 gives the bytes "rela" and no terminator; with length 8 it is terminated.
    size_t n = std::min(length, injectedName->size());
    std::memcpy(name, injectedName->data(), n);
    if (n < length) name[n] = '\0';
    // A made-up success makes Finish skip the real call, which would overwrite the name just
    // written.
    injection = orvo::test::fake::Injection{0, 0, 0};
  }
  return static_cast<int>(Finish(call, injection, [&] { return real(name, length); }));
}

int gethostbyname_r(const char* name, hostent* entry, char* buffer, size_t bufferLength, hostent** result,
                    int* lookupError) {
  static auto real = Next<int (*)(const char*, hostent*, char*, size_t, hostent**, int*)>("gethostbyname_r");
  auto& state = orvo::test::fake::TheState();
  std::optional<orvo::test::fake::HostAnswer> answer;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Only copied here, not removed, because a caller that gets ERANGE is expected to call again
    // for the same lookup.
    if (!state.hostAnswers.empty()) answer = state.hostAnswers.front();
  }
  Call call("gethostbyname_r");
  call.text = name != nullptr ? name : "";
  call.count = static_cast<long>(bufferLength);
  if (!answer) {
    call.result = real(name, entry, buffer, bufferLength, result, lookupError);
    orvo::test::fake::Record(call);
    return static_cast<int>(call.result);
  }
  // Runs without the lock, so it may use the fake itself. It runs once per attempt, the ones
  // refused for a small buffer included.
  if (answer->onLookup) answer->onLookup();
  auto finish = [&](int value) {
    call.result = value;
    orvo::test::fake::Record(call);
    return value;
  };
  // Plays the system's demand for a larger buffer. With minBuffer 2048, a call with 1024 bytes
  // gets ERANGE and the retry with 2048 goes on to the answer.
  if (bufferLength < answer->minBuffer) {
    *result = nullptr;
    *lookupError = NETDB_INTERNAL;
    return finish(ERANGE);
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hostAnswers.pop_front();
  }
  if (!answer->found) {
    *result = nullptr;
    *lookupError = HOST_NOT_FOUND;
    return finish(HOST_NOT_FOUND);
  }
  // Lay the answer out in the caller's buffer: the pointer list, then the entries, then the name.
  size_t pad = (alignof(char*) - reinterpret_cast<uintptr_t>(buffer) % alignof(char*)) % alignof(char*);
  if (bufferLength < pad) return finish(ERANGE);
  // The pointer list must start at an aligned address. With 8-byte pointers, a buffer address
  // whose remainder by 8 is 5 gives a pad of (8 - 5) % 8 = 3; for an aligned one the outer
  // remainder turns 8 into 0.
  buffer += pad;
  bufferLength -= pad;
  size_t count = answer->addresses.size();
  // Counts the pointers with their closing null, the name with its terminator and then the address
  // bytes. Two 4-byte addresses and the name "relay" need 3 * 8 + 6 + 8 = 38 bytes with 8-byte
  // pointers.
  size_t needed = (count + 1) * sizeof(char*) + std::strlen(call.text.c_str()) + 1;
  for (const auto& address : answer->addresses) needed += address.size();
  if (bufferLength < needed) {
    *result = nullptr;
    *lookupError = NETDB_INTERNAL;
    return finish(ERANGE);
  }
  char** list = reinterpret_cast<char**>(buffer);
  // The address bytes start right behind the list's closing null, and `p` moves on past each one
  // until it reaches the place for the name.
  char* p = buffer + (count + 1) * sizeof(char*);
  for (size_t i = 0; i < count; ++i) {
    list[i] = p;
    std::memcpy(p, answer->addresses[i].data(), answer->addresses[i].size());
    p += answer->addresses[i].size();
  }
  list[count] = nullptr;
  std::strcpy(p, call.text.c_str());
  entry->h_name = p;
  // Points at the closing null of the address list, which serves both lists.
  entry->h_aliases = list + count;  // an empty list
  // Type and length come from the answer as given and are not derived from the address bytes, so
  // an answer may state a length that differs from them.
  entry->h_addrtype = answer->addrtype;
  entry->h_length = answer->length;
  entry->h_addr_list = answer->hasList ? list : nullptr;
  *result = entry;
  *lookupError = 0;
  return finish(0);
}

// An injected success leaves the address and the length unwritten, so the caller reads what it had
// put there.
int getsockname(int fd, sockaddr* addr, socklen_t* length) {
  static auto real = Next<int (*)(int, sockaddr*, socklen_t*)>("getsockname");
  Call call("getsockname");
  call.fd = fd;
  return static_cast<int>(Finish(call, TakeInjection("getsockname"), [&] { return real(fd, addr, length); }));
}

int getpeername(int fd, sockaddr* addr, socklen_t* length) {
  static auto real = Next<int (*)(int, sockaddr*, socklen_t*)>("getpeername");
  Call call("getpeername");
  call.fd = fd;
  return static_cast<int>(Finish(call, TakeInjection("getpeername"), [&] { return real(fd, addr, length); }));
}

// The sender's address is not recorded, and an injected result fills in neither the address nor
// the data.
ssize_t recvfrom(int fd, void* buffer, size_t n, int flags, sockaddr* addr, socklen_t* length) {
  static auto real = Next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
  Call call("recvfrom");
  call.fd = fd;
  call.count = static_cast<long>(n);
  call.flags = flags;
  return Finish(call, TakeInjection("recvfrom"), [&] { return real(fd, buffer, n, flags, addr, length); });
}

// Records only the first entry's descriptor and events, which describes a poll on one descriptor
// fully. With a count of 0 `fds` is not read, so it may be null. An injected positive result does
// not set revents.
int poll(pollfd* fds, nfds_t count, int timeout) {
  static auto real = Next<int (*)(pollfd*, nfds_t, int)>("poll");
  Call call("poll");
  call.fd = count > 0 ? fds[0].fd : -1;
  call.events = count > 0 ? fds[0].events : 0;
  call.timeoutMilliseconds = timeout;
  return static_cast<int>(Finish(call, TakeInjection("poll"), [&] { return real(fds, count, timeout); }));
}

int pipe2(int ends[2], int flags) {
  static auto real = Next<int (*)(int*, int)>("pipe2");
  Call call("pipe2");
  call.flags = flags;
  // The two ends exist only after the real call, so the lambda writes them into `call` before
  // Finish records it. After a failure or an injection they keep their defaults, and an injection
  // leaves `ends` unwritten too.
  return static_cast<int>(Finish(call, TakeInjection("pipe2"), [&] {
    int result = real(ends, flags);
    if (result == 0) {
      call.readEnd = ends[0];
      call.writeEnd = ends[1];
    }
    return result;
  }));
}

// `fd` holds the side read from and `output` the side written to. The offsets are passed on but
// not recorded.
ssize_t splice(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t n, unsigned int flags) {
  static auto real = Next<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int)>("splice");
  Call call("splice");
  call.fd = in;
  call.output = out;
  call.count = static_cast<long>(n);
  call.flags = static_cast<int>(flags);
  return Finish(call, TakeInjection("splice"), [&] { return real(in, inOffset, out, outOffset, n, flags); });
}

// Every fcntl command takes one argument or none, an int or a pointer; one long-sized
// argument carries either, as the C library's own wrapper reads it.
int fcntl(int fd, int command, ...) {
  static auto real = Next<int (*)(int, int, ...)>("fcntl");
  va_list arguments;
  va_start(arguments, command);
  long argument = va_arg(arguments, long);
  va_end(arguments);
  Call call("fcntl");
  call.fd = fd;
  call.command = command;
  // The record keeps an int, enough for flags but not for a whole pointer; the real call gets the
  // full long.
  call.argument = static_cast<int>(argument);
  return static_cast<int>(Finish(call, TakeInjection("fcntl"), [&] { return real(fd, command, argument); }));
}

// getaddrinfo answers as InjectAddressInfo describes them; the others come from the system.
int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** answer) {
  static auto real = Next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  auto& state = orvo::test::fake::TheState();
  std::optional<orvo::test::fake::AddressInfoAnswer> injected;
  {
    // Taken off the queue at once, unlike a host answer, since the caller supplies no buffer that
    // could be too small.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.addressAnswers.empty()) {
      injected = state.addressAnswers.front();
      state.addressAnswers.pop_front();
    }
  }
  Call call("getaddrinfo");
  call.text = name != nullptr ? name : "";
  // -1 marks a call without hints, while 0 can be a real value, AF_UNSPEC.
  call.af = hints != nullptr ? hints->ai_family : -1;
  call.type = hints != nullptr ? hints->ai_socktype : -1;
  if (!injected) {
    call.result = real(name, service, hints, answer);
    // With EAI_SYSTEM the reason is in errno, and recording could change it.
    int error = errno;
    orvo::test::fake::Record(call);
    errno = error;
    return static_cast<int>(call.result);
  }
  call.result = injected->code;
  orvo::test::fake::Record(call);
  // A failure leaves *answer unwritten, so the caller must not read or free a list after it.
  if (injected->code != 0) {
    errno = injected->error;
    return injected->code;
  }
  // Built back to front, each entry with its own socket address, as the C library lays them out.
  addrinfo* list = nullptr;
  // Each entry is put in front of the list, so walking backwards restores the given order: for
  // entries A and B, B is made first, then A with ai_next pointing to B.
  for (auto it = injected->entries.rbegin(); it != injected->entries.rend(); ++it) {
    auto* entry = new addrinfo{};
    // Large enough for either family and zeroed, so the port stays 0: `service` is not applied to
    // injected answers.
    auto* address = new sockaddr_storage{};
    address->ss_family = static_cast<sa_family_t>(it->first);
    // AF_INET6 entries must supply at least 16 address bytes; other families are laid out as IPv4
    // and must supply at least 4.
    if (it->first == AF_INET6) {
      std::memcpy(&reinterpret_cast<sockaddr_in6*>(address)->sin6_addr, it->second.data(), 16);
      entry->ai_addrlen = sizeof(sockaddr_in6);
    } else {
      std::memcpy(&reinterpret_cast<sockaddr_in*>(address)->sin_addr, it->second.data(), 4);
      entry->ai_addrlen = sizeof(sockaddr_in);
    }
    entry->ai_family = it->first;
    entry->ai_socktype = SOCK_STREAM;
    entry->ai_addr = reinterpret_cast<sockaddr*>(address);
    entry->ai_next = list;
    list = entry;
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Registers the head of the list, the pointer a caller passes to freeaddrinfo, so that it can
    // be told from a list the system made.
    state.addressLists.insert(list);
  }
  *answer = list;
  // Set after the allocations, which could change errno, so an answer can come with a chosen errno
  // even on success.
  errno = injected->error;
  return 0;
}

void freeaddrinfo(addrinfo* list) {
  static auto real = Next<void (*)(addrinfo*)>("freeaddrinfo");
  auto& state = orvo::test::fake::TheState();
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // erase both answers the question and ends the registration. The distinction matters because
    // these lists come from new and the system's do not, so each must be released by its own side.
    ours = state.addressLists.erase(list) != 0;
  }
  Call call("freeaddrinfo");
  // 1 for a list the fake made, 0 for one from the system.
  call.result = ours;
  orvo::test::fake::Record(call);
  if (!ours) {
    real(list);
    return;
  }
  while (list != nullptr) {
    // Read before the entry is deleted, since the link is part of it.
    addrinfo* next = list->ai_next;
    // Cast back to the type it was allocated as, which delete requires.
    delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
    delete list;
    list = next;
  }
}

// Datagram batches, gathered writes and file sends.

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static auto real = Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  Call call("sendmsg");
  call.fd = fd;
  call.flags = flags;
  // The message is read before the injection is taken, so it must be valid even when the result is
  // injected.
  call.iovecCount = static_cast<int>(message->msg_iovlen);
  // `count` becomes the total over all the pieces: 1000 and 200 bytes give 1200.
  for (size_t i = 0; i < message->msg_iovlen; ++i) call.count += static_cast<long>(message->msg_iov[i].iov_len);
  for (const cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(c))) {
    // Finds the size at which the kernel is asked to split the payload into datagrams. It is
    // copied with memcpy because the control data need not be aligned for a uint16_t; without this
    // message segmentSize keeps its default.
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      call.segmentSize = segment;
    }
  }
  return Finish(call, TakeInjection("sendmsg"), [&] { return real(fd, message, flags); });
}

// An injected result n >= 0 sends the first n messages for real, so that their receivers see them.
int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  static auto real = Next<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
  Call call("sendmmsg");
  call.fd = fd;
  // The number of messages asked for, even when an injection lets fewer through.
  call.count = count;
  call.flags = flags;
  auto injection = TakeInjection("sendmmsg");
  // With 8 messages and an injected 3, the system gets the first 3 and its own result is returned,
  // normally 3, so the caller sees a partial batch. For 0 the system is not called at all.
  if (injection && injection->result >= 0 && injection->result <= static_cast<long>(count)) {
    const unsigned int first = static_cast<unsigned int>(injection->result);
    return static_cast<int>(
        Finish(call, std::nullopt, [&] { return first == 0 ? 0 : real(fd, messages, first, flags); }));
  }
  // Reached without an injection, or with a result that is negative or above `count`; such a
  // result is returned as it is and nothing is sent.
  return static_cast<int>(Finish(call, injection, [&] { return real(fd, messages, count, flags); }));
}

// An injected count fills in no messages, so their lengths and buffers stay as the caller left
// them.
int recvmmsg(int fd, mmsghdr* messages, unsigned int count, int flags, timespec* timeout) {
  static auto real = Next<int (*)(int, mmsghdr*, unsigned int, int, timespec*)>("recvmmsg");
  Call call("recvmmsg");
  call.fd = fd;
  call.count = count;
  call.flags = flags;
  return static_cast<int>(
      Finish(call, TakeInjection("recvmmsg"), [&] { return real(fd, messages, count, flags, timeout); }));
}

ssize_t sendfile(int out, int in, off_t* offset, size_t n) {
  static auto real = Next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  Call call("sendfile");
  call.fd = out;
  call.file = in;
  // Read before the call, because a real sendfile advances *offset. -1 means a null pointer, where
  // the file's own position is used. An injected result moves neither.
  call.fileOffset = offset != nullptr ? static_cast<long>(*offset) : -1;
  call.count = static_cast<long>(n);
  return Finish(call, TakeInjection("sendfile"), [&] { return real(out, in, offset, n); });
}

// An injected result leaves the buffer unwritten and returns without touching the file.
ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  static auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  Call call("pread");
  call.fd = fd;
  call.fileOffset = static_cast<long>(offset);
  call.count = static_cast<long>(n);
  return Finish(call, TakeInjection("pread"), [&] { return real(fd, buffer, n, offset); });
}

// Also serves reads from descriptors that are not files, such as an eventfd; an injected result
// leaves the counter of one unchanged.
ssize_t read(int fd, void* buffer, size_t n) {
  static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  Call call("read");
  call.fd = fd;
  call.count = static_cast<long>(n);
  return Finish(call, TakeInjection("read"), [&] { return real(fd, buffer, n); });
}

// The Poller's epoll instance and wake counter.

int epoll_create1(int flags) {
  static auto real = Next<int (*)(int)>("epoll_create1");
  Call call("epoll_create1");
  call.flags = flags;
  return static_cast<int>(Finish(call, TakeInjection("epoll_create1"), [&] { return real(flags); }));
}

// `fd` is the epoll instance and `target` the descriptor it is told about. The event may be null,
// as for EPOLL_CTL_DEL, and the interest is then 0.
int epoll_ctl(int epoll, int operation, int fd, epoll_event* event) {
  static auto real = Next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  Call call("epoll_ctl");
  call.fd = epoll;
  call.operation = operation;
  call.target = fd;
  call.interest = event != nullptr ? static_cast<int>(event->events) : 0;
  return static_cast<int>(Finish(call, TakeInjection("epoll_ctl"), [&] { return real(epoll, operation, fd, event); }));
}

// An injected positive result leaves `events` unwritten, so the caller would read whatever the
// array held before. An injected 0 acts as a timeout without waiting.
int epoll_wait(int epoll, epoll_event* events, int maxEvents, int timeout) {
  static auto real = Next<int (*)(int, epoll_event*, int, int)>("epoll_wait");
  Call call("epoll_wait");
  call.fd = epoll;
  call.maxEvents = maxEvents;
  call.timeoutMilliseconds = timeout;
  return static_cast<int>(
      Finish(call, TakeInjection("epoll_wait"), [&] { return real(epoll, events, maxEvents, timeout); }));
}

// An injected result creates no counter, so a made-up descriptor leads to nothing the later read
// or epoll_ctl could use.
int eventfd(unsigned int initial, int flags) {
  static auto real = Next<int (*)(unsigned int, int)>("eventfd");
  Call call("eventfd");
  call.initialCount = static_cast<int>(initial);
  call.flags = flags;
  return static_cast<int>(Finish(call, TakeInjection("eventfd"), [&] { return real(initial, flags); }));
}

}  // extern "C"
#pragma GCC visibility pop
