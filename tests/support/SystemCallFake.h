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

struct Call {
  explicit Call(std::string name = {}) : function(std::move(name)) {}
  std::string function;
  int fd = -1;     // the handle the call was made on (socket, pipe2: -1; splice: the input)
  int arg1 = 0;    // socket: af; setsockopt/getsockopt: level; listen: backlog; shutdown: how;
                   // splice: the output; fcntl: the command; pipe2: the read end; poll: events;
                   // sendmsg: the number of buffers; sendfile: the file
  int arg2 = 0;    // socket: type; setsockopt/getsockopt: option name; fcntl: the argument as an int;
                   // pipe2: the write end; poll: the timeout; sendfile, pread: the file offset (-1: none)
  int arg3 = 0;    // socket: protocol; setsockopt: the int value passed; getsockopt: the length passed
  long count = 0;  // setsockopt: option length; recv/send/sendto/splice/sendfile/pread/read: byte count;
                   // sendmsg: the bytes of all buffers; gethostname: length
  int flags = 0;   // recv/send/sendto/sendmsg/splice/pipe2
  std::vector<unsigned char> address;  // connect/bind/sendto: the socket address bytes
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
// system. For getsockopt, a 0 result also writes `optionValue` into the caller's int. A function
// the fake does not define fails the test at once (and throws std::invalid_argument).
void Inject(const std::string& function, long result, int error = 0, int optionValue = 0);

// The next `calls` calls of `function` reach the system, ahead of the injections queued after
// this, so that a later call of the same function can be made to fail. Names as for Inject.
void PassThrough(const std::string& function, int calls = 1);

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

// Drops the injections (InjectHostName, InjectHostLookup and InjectAddressInfo ones too) that no call has taken
// yet, and returns their functions' names, in order of function and then of injection.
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
