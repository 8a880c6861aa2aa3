// A fake of the C library's socket and host functions, for the test programs that link it.
//
// Such a program defines the functions of kFakedFunctions (SystemCallFake.cpp) itself, so that
// the calls from libjnSocket.so, and the test's own raw calls, land here: they are recorded while
// a Recording is alive, a result injected for the function is given instead of calling the
// system, and everything else is forwarded to the real function (dlsym(RTLD_NEXT)). Injections
// are consumed one call at a time, in order; one left unconsumed fails the test (see FakeTest).
//
// Threads: calls may come from any thread (a relay's sender and receiver, say). Each is recorded,
// and takes its function's next injection, under one lock; which of two threads calling the same
// function takes an injection is not fixed, so inject only for a function one thread calls.
// Recordings and injections are armed, read and reset from the test's own thread.
#ifndef JNSOCKET_TESTS_SYSTEMCALLFAKE_H
#define JNSOCKET_TESTS_SYSTEMCALLFAKE_H

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/CheckRecorder.h"

namespace orvo::test::fake {

// One call as the fake saw it. Each function fills in the fields of its own arguments (named
// below beside the fields); the others keep their defaults.
struct Call {
  explicit Call(std::string name = {}) : function(std::move(name)) {}
  std::string function;
  int fd = -1;  // the descriptor the call was made on (socket, pipe2: none; splice: its input)

  int af = 0;  // socket: its three arguments; getaddrinfo: the hints' family and socket type
  int type = 0;
  int protocol = 0;

  int level = 0;  // setsockopt, getsockopt
  int option = 0;
  int optionValue = 0;    // setsockopt: the int passed (when the length is that of an int)
  long optionLength = 0;  // setsockopt: the length passed; getsockopt: the room passed in (-1: none)

  int backlog = 0;                // listen
  int how = 0;                    // shutdown
  bool peerAddressAsked = false;  // accept: an address buffer was passed
  bool peerLengthAsked = false;   // accept: a length was passed
  int command = 0;                // fcntl
  int argument = 0;               // fcntl: its argument, as an int
  int readEnd = -1;               // pipe2: the ends it made, when it succeeded
  int writeEnd = -1;
  int output = -1;              // splice: the descriptor it writes to
  int events = 0;               // poll: the events of its first entry
  int timeoutMilliseconds = 0;  // poll

  int iovecCount = 0;   // sendmsg: the buffers passed
  int file = -1;        // sendfile: the file it reads
  long fileOffset = 0;  // sendfile, pread: the file offset passed (-1: none)
  int segmentSize = 0;  // sendmsg: the UDP_SEGMENT size asked for (0: none)

  int operation = 0;     // epoll_ctl: EPOLL_CTL_ADD, _MOD or _DEL (fd: the epoll handle)
  int target = -1;       // epoll_ctl: the handle registered
  int interest = 0;      // epoll_ctl: the events asked for
  int maxEvents = 0;     // epoll_wait (fd: the epoll handle; its timeout in timeoutMilliseconds)
  int initialCount = 0;  // eventfd

  long count = 0;                      // recv, recvfrom, send, sendto, splice, sendmsg: the byte count;
                                       // sendmmsg, recvmmsg: the messages offered; gethostname,
                                       // gethostbyname_r: the buffer's length
  int flags = 0;                       // recv, recvfrom, send, sendto, splice, pipe2, sendmsg, sendmmsg, recvmmsg
  std::vector<unsigned char> address;  // connect, bind, sendto: the socket address bytes
  std::string text;                    // gethostbyname_r, getaddrinfo: the name looked up
  long result = 0;                     // what the call returned
};

std::ostream& operator<<(std::ostream& os, const Call& call);

// Records the fake's calls from its construction (forgetting earlier ones) until Stop, its
// destruction or Reset, whichever comes first. One at a time: a second one while another
// records fails the test and takes over.
class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The calls recorded so far, in order.
  std::vector<Call> Calls() const;
  // Stops recording and returns the calls.
  std::vector<Call> Stop();

 private:
  long m_id;
};

// The next call of `function` returns `result` with errno set to `error`, without calling the
// system; for sendmmsg, a `result` n >= 0 sends the first n messages for real and returns what
// the system returned. For getsockopt, a 0 result also writes `optionValue` into the caller's int. A function
// the fake does not define fails the test at once (and throws std::invalid_argument).
void Inject(const std::string& function, long result, int error = 0, int optionValue = 0);

// The next `calls` calls of `function` reach the system, ahead of the injections queued after
// this, so that a later call of the same function can be made to fail. Names as for Inject.
void PassThrough(const std::string& function, int calls = 1);

// After the next call of `function` has its result (the system's or an injected one), and before
// that result goes back to the caller, `hook` runs on the calling thread: what another thread could
// do in between, made certain. Its own calls go through the fake as any others; errno is set back
// after it. Names as for Inject, but gethostbyname_r takes no hook. One left unrun fails the test
// as an injection does.
void AfterNextCall(const std::string& function, std::function<void()> hook);

// One scripted result, a row's worth of a fault table: the next call of `function` returns
// `result` with errno `error` (getsockopt with result 0 also writes `optionValue`), or, with
// `passThrough`, reaches the system, so that the result queued behind it meets a later call.
struct Scripted {
  const char* function;
  long result = -1;
  int error = 0;
  int optionValue = 0;
  bool passThrough = false;
};

// The next call of `function` fails: -1 with `error`.
inline Scripted Fail(const char* function, int error) { return {function, -1, error}; }
// The next call of `function` reaches the system.
inline Scripted Pass(const char* function) { return {function, 0, 0, 0, true}; }

// Queues each of `script` with Inject or PassThrough, in order.
void Script(const std::vector<Scripted>& script);

// The next gethostname call copies `name` into the caller's buffer (cut to the buffer's length,
// with a NUL only if there is room for one) and returns 0.
void InjectHostName(const std::string& name);

// The answer of the next gethostbyname_r call(s), laid out in the caller's buffer.
struct HostAnswer {
  bool found = true;  // false: no answer (HOST_NOT_FOUND)
  int addrtype = 2;   // AF_INET
  int length = 4;
  bool hasList = true;                                // false: h_addr_list is null
  std::vector<std::vector<unsigned char>> addresses;  // the entries, in order
  size_t minBuffer = 0;            // buffers smaller than this get ERANGE (the answer stays for the retry)
  std::function<void()> onLookup;  // runs when the lookup is made
};
void InjectHostLookup(const HostAnswer& answer);

// The answer of the next getaddrinfo call: `code` (0 for an answer, else an EAI_* value) with
// errno `error`; for an answer, one entry per item of `entries`, in order, each a family and the
// address's bytes (4 for AF_INET, 16 for AF_INET6). The list is the fake's own: freeaddrinfo
// gives it back, and OutstandingAddressInfo counts the lists not given back yet.
struct AddressInfoAnswer {
  int code = 0;
  int error = 0;
  std::vector<std::pair<int, std::vector<unsigned char>>> entries;
};
void InjectAddressInfo(const AddressInfoAnswer& answer);
int OutstandingAddressInfo();

// Drops the injections (InjectHostName, InjectHostLookup and InjectAddressInfo ones too) and the
// AfterNextCall hooks that no call has taken yet, and returns their functions' names, in order of
// function and then of injection, the hooks' after all the others.
std::vector<std::string> TakeUnconsumed();

// Drops all injections and ends any recording; injections left unconsumed fail the test, named.
void Reset();

// A fixture: check recorder plus a fake that starts empty and is Reset after each test, so that
// a test leaving an injection unconsumed fails.
class FakeTest : public CheckedTest {
 protected:
  FakeTest();
  void TearDown() override;
};

// The calls of `calls` to `function`, in order.
std::vector<Call> CallsTo(const std::vector<Call>& calls, const std::string& function);

// The functions of `calls`, in order.
std::vector<std::string> Names(const std::vector<Call>& calls);

}  // namespace orvo::test::fake

#endif
