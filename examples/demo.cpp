// demo: a short tour of jnSocket over loopback. It walks the client and server roads on ports the
// system chose, relays one socket into another, answers UDP datagrams, applies TcpSettings, reads
// addresses from text, asks for the local address and lets a Read and a Connect time out, checking
// every byte. Exit status 0 when all arrived intact and every failure came as expected; otherwise 1,
// after a line naming each step that failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>
#include <jnUtils/OrvoAssert>
#include <jnUtils/StringExt>
#include <jnUtils/StringStream>
#include <jnUtils/Tracer>

namespace {

// One alarm, armed once in main, covers the whole run. The limit is for all steps together, not
// for each one, so a new step with long waits uses up time the others need.
const unsigned kWatchdogSeconds = 20;

// Filled by Fail and read by main at the end to pick the exit status. No lock guards it, so the
// helper threads leave their error in a string, which the main thread hands to Fail after joining
// them.
std::vector<std::string> g_failedSteps;
// The step under way, for the watchdog's message.
const char* volatile g_step = "start-up";

// Records a failure without stopping anything. It returns void so that a step can write "return
// Fail(...)" to report and leave in one statement, while main still goes on to the next step.
void Fail(const std::string& step) {
  std::printf("  FAILED: %s\n", step.c_str());
  g_failedSteps.push_back(step);
}

// The demo's assertion policy: the "0" report before each SocketException stays quiet (the demo
// catches the exception and says what failed); any other failed check is printed and fails the run.
void RecordCheck(const char* expression, const char* file, int line) {
  if (std::strcmp(expression, orvo::kSocketFailureCheck) == 0) return;
  // Printing and growing the vector may change errno, and the code that ran the check may still
  // need it, so it is put back before returning.
  int savedErrno = errno;
  Fail(std::string("check \"") + expression + "\" at " + file + ", line " + std::to_string(line));
  errno = savedErrno;
}

// Library trace lines appear in the transcript, indented.
void PrintTrace(const char* text, orvo::ssize_t length) {
  int savedErrno = errno;
  // The precision bounds the print to length bytes, so the text need not end in a zero byte. No
  // newline is added here.
  std::printf("  trace: %.*s", static_cast<int>(length), text);
  errno = savedErrno;
}

// Runs as a signal handler and may interrupt a printf or an allocation halfway. It therefore keeps
// to write, strlen and _exit and stays away from stdio, std::string and Fail. g_step must point to
// text that outlives the step, which the string literals assigned to it do.
void OnWatchdog(int) {
  const char* parts[] = {"\ndemo: FAILED: step \"", g_step, "\" did not finish within the time limit\n"};
  for (const char* part : parts) {
    ssize_t ignored = ::write(STDERR_FILENO, part, std::strlen(part));
    (void)ignored;
  }
  // Ends the process without flushing stdio or running destructors, either of which could wait on
  // a lock the interrupted code holds.
  _exit(1);
}

std::string Text(const orvo::IPAddress& address) {
  orvo::StringStream text;
  text << address;
  return std::string(text.str().data(), static_cast<size_t>(text.str().size()));
}

// The reason for the library failure just caught on this thread.
std::string Reason() { return std::string(": ") + orvo::SocketErrorText(orvo::LastSocketError()).c_str(); }

// The reason for a failed raw system call.
std::string SystemReason() { return std::string(": ") + std::strerror(errno); }

// Uses the steady clock, so setting the system time during a wait does not distort the result. The
// cast drops the fraction: 199.9 ms counts as 199.
long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// FNV-1a, 64 bits: enough to tell a damaged or reordered stream from the one that was sent.
unsigned long long Checksum(const std::vector<orvo::octet_t>& bytes) {
  unsigned long long hash = 14695981039346656037ull;
  // The xor comes before the multiplication, and the product wraps modulo 2^64 by design. Because
  // each byte passes through the hash so far, order matters. An empty vector yields the starting
  // value, printed as cbf29ce484222325.
  for (orvo::octet_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

// Makes repeatable test bytes: the same size and seed give the same bytes, so a step can compare
// without storing a reference. The steps use different seeds, so data from one does not pass for
// data of another.
std::vector<orvo::octet_t> Payload(size_t size, unsigned seed) {
  std::vector<orvo::octet_t> bytes(size);
  unsigned state = seed;
  for (auto& b : bytes) {
    // Unsigned arithmetic wraps, which this generator relies on. From seed 1 the first state is
    // 1664525 + 1013904223 = 1015568748, whose top byte is 60.
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
    // one merely alternates between 0 and 1.
    b = static_cast<orvo::octet_t>(state >> 24);
  }
  return bytes;
}

bool CompareBytes(const char* step, const std::vector<orvo::octet_t>& sent, const std::vector<orvo::octet_t>& got) {
  std::printf("  %s: sent %zu bytes (checksum %016llx), received %zu bytes (checksum %016llx)\n", step, sent.size(),
              Checksum(sent), got.size(), Checksum(got));
  // The full comparison decides, length included. The checksums above are there for whoever reads
  // the transcript.
  if (got == sent) return true;
  Fail(std::string(step) + ": the bytes received differ from the bytes sent");
  return false;
}

const orvo::IPAddress kLoopback(127, 0, 0, 1);

// Binds to 127.0.0.1 port 0, which lets the system choose a free port, and returns that port.
int BindAnyPort(orvo::Socket& socket) {
  socket.Bind(kLoopback, 0);
  return socket.GetLocalPort();
}

// Reads `socket` through a SocketToInputStreamAdapter until the peer closes.
std::vector<orvo::octet_t> ReadUntilClosed(orvo::Socket& socket) {
  orvo::SocketToInputStreamAdapter input(&socket);
  std::vector<orvo::octet_t> received;
  orvo::octet_t buffer[16384];
  for (;;) {
    // TCP keeps no message boundaries, so a read may bring fewer bytes than the buffer holds. Just
    // the n bytes reported are appended, and 0 marks the end of the stream. A failure leaves as a
    // SocketException, and the bytes gathered so far are dropped with it.
    orvo::ssize_t n = input.ReadStream(buffer, sizeof buffer);
    if (n == 0) return received;
    received.insert(received.end(), buffer, buffer + n);
  }
}

// A client that connects, sends `payload` through a SocketToOutputStreamAdapter and closes.
void RunClient(int port, const std::vector<orvo::octet_t>* payload, std::string* error) {
  // This is the body of a thread, where an escaping exception would end the program, so a failure
  // goes into *error instead. The caller owns payload and error, must keep both alive until the
  // join, and may read *error after it.
  try {
    orvo::Socket client(-1);
    client.Create(AF_INET, SOCK_STREAM, 0);
    client.Connect(kLoopback, port);
    orvo::SocketToOutputStreamAdapter output(&client);
    const size_t kChunk = 65536;
    for (size_t offset = 0; offset < payload->size(); offset += kChunk) {
      // The last chunk is cut to what remains. 1048576 bytes go out as 16 full chunks; 524365
      // bytes as 8 full chunks and one of 77. An empty payload writes nothing.
      output.WriteStream(payload->data() + offset,
                         static_cast<orvo::ssize_t>(std::min(kChunk, payload->size() - offset)));
    }
    // Closing is what ends the stream for the receiver: ReadUntilClosed, or the relay's copy, goes
    // on waiting until then.
    client.Close();
  } catch (const orvo::SocketException&) {
    *error = "client" + Reason();
  }
}

void ParseAddresses() {
  g_step = "address text";
  std::printf("\n[1] Reading addresses from text\n");
  struct Row {
    const char* text;
    bool ok;
    const char* address;
  };
  // Leading zeros do not mean octal here: 010 is read as 10. A part above 255, a missing part and
  // a trailing space are each refused.
  const Row rows[] = {{"192.168.1.20", true, "192.168.1.20"},
                      {"010.000.000.001", true, "10.0.0.1"},
                      {"10.0.0.256", false, ""},
                      {"1.2.3", false, ""},
                      {"127.0.0.1 ", false, ""}};
  for (const Row& row : rows) {
    orvo::uint32 value = 0;
    bool ok = orvo::StringToIPAddress(orvo::xstring(row.text), value);
    std::printf("  StringToIPAddress(\"%s\") -> %s%s\n", row.text, ok ? "true, " : "false",
                ok ? Text(orvo::IPAddress(value)).c_str() : "");
    // The expected address is compared just for rows that parse, so the empty text in the refused
    // rows plays no part.
    if (ok != row.ok || (ok && Text(orvo::IPAddress(value)) != row.address)) {
      Fail(std::string("StringToIPAddress(\"") + row.text + "\")");
    }
  }

  const char endpoint[] = "10.1.2.3:8080/index";
  orvo::SubString cursor(endpoint, endpoint + std::strlen(endpoint));
  orvo::IPAddress address(0u);
  int port = 0;
  // Both scans advance the same cursor, so the order matters: the address, then the colon, then
  // the number. The cursor is tested for remaining text before it is dereferenced, and a failed
  // part stops the chain. Here the address stops at ":", the number at "/", and "/index" is left.
  bool ok =
      orvo::ScanIpAddress(cursor, address) && cursor && *cursor == ':' && (++cursor, orvo::ScanNumber(cursor, port));
  std::string rest(cursor.m_p1, cursor.m_p2);
  std::printf("  ScanIpAddress + ScanNumber on \"%s\" -> %s, port %d, left \"%s\"\n", endpoint, Text(address).c_str(),
              port, rest.c_str());
  if (!ok || Text(address) != "10.1.2.3" || port != 8080 || rest != "/index") Fail("ScanIpAddress/ScanNumber");

  const char* forms[][2] = {{"127.0.0.1", "127.0.0.1"}, {"0x7f.1", "127.0.0.1"}, {"not an address", "255.255.255.255"}};
  for (const auto& form : forms) {
    // The braces matter: with parentheses the compiler would read this line as the declaration of
    // a function named parsed.
    orvo::IPAddress parsed{orvo::xstring(form[0])};
    std::printf("  IPAddress(\"%s\") (inet_addr) -> %s\n", form[0], Text(parsed).c_str());
    if (Text(parsed) != form[1]) Fail(std::string("IPAddress(\"") + form[0] + "\")");
  }
}

void ClientAndServer() {
  g_step = "client and server";
  std::printf("\n[2] A TCP server and a client on 127.0.0.1\n");
  try {
    orvo::Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    int port = BindAnyPort(listener);
    listener.Listen(SOMAXCONN);
    std::printf("  server: created, bound to 127.0.0.1 port 0, which the system made %d; listening\n", port);

    const std::vector<orvo::octet_t> payload = Payload(1 << 20, 1);
    std::string clientError;
    std::thread client(RunClient, port, &payload, &clientError);
    std::unique_ptr<orvo::Socket> connection(listener.Accept());
    if (!connection) {
      client.join();
      return Fail("server: accept failed" + Reason());
    }
    const orvo::IPAddress peer = connection->GetPeerAddress();
    std::printf("  server: accepted a connection from %s:%d\n", Text(peer).c_str(), connection->GetPeerPort());
    if (peer != kLoopback) Fail("server: the peer's address is " + Text(peer) + ", not 127.0.0.1");
    std::printf("  client: created, connected, sending %zu bytes through SocketToOutputStreamAdapter, closing\n",
                payload.size());
    std::vector<orvo::octet_t> received = ReadUntilClosed(*connection);
    client.join();
    if (!clientError.empty()) return Fail(clientError);
    std::printf("  server: read through SocketToInputStreamAdapter until it returned 0\n");
    CompareBytes("client -> server", payload, received);
  } catch (const orvo::SocketException&) {
    Fail("client and server" + Reason());
  }
}

// Relays one client's connection into another connection through `relay`, which copies `in` into
// `out` until the client closes, and checks that the far end of `out` got every byte.
void RelayOnce(const char* how, const std::function<void(orvo::Socket& in, orvo::Socket& out)>& relay) {
  try {
    orvo::Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    int port = BindAnyPort(listener);
    listener.Listen(SOMAXCONN);

    // First the outgoing leg, so that the first accepted connection is its far end.
    orvo::Socket out(-1);
    out.Create(AF_INET, SOCK_STREAM, 0);
    out.Connect(kLoopback, port);
    std::unique_ptr<orvo::Socket> sink(listener.Accept());
    if (!sink) return Fail("relay: accept of the outgoing leg failed" + Reason());
    std::vector<orvo::octet_t> received;
    std::string sinkError;
    std::thread reader([&] {
      try {
        received = ReadUntilClosed(*sink);
      } catch (const orvo::SocketException&) {
        sinkError = "relay sink" + Reason();
      }
    });

    const std::vector<orvo::octet_t> payload = Payload((512 << 10) + 77, 2);
    std::string clientError;
    std::thread client(RunClient, port, &payload, &clientError);
    std::unique_ptr<orvo::Socket> in(listener.Accept());
    if (in) {
      try {
        relay(*in, out);
      } catch (const orvo::SocketException&) {
        Fail(std::string("relay: copying with ") + how + Reason());
      }
    } else {
      Fail("relay: accept of the incoming leg failed" + Reason());
    }
    out.Close();
    client.join();
    reader.join();
    if (!clientError.empty()) return Fail(clientError);
    if (!sinkError.empty()) return Fail(sinkError);
    std::printf("  client -> relay -> sink, the relay %s\n", how);
    CompareBytes("relayed", payload, received);
  } catch (const orvo::SocketException&) {
    Fail("relay" + Reason());
  }
}

void Relay() {
  g_step = "relay";
  std::printf(
      "\n[3] A relay: one connection copied into another, by Socket::Write(IInputStream*) and by RelaySocket\n");
  RelayOnce("reading through SocketToInputStreamAdapter", [](orvo::Socket& in, orvo::Socket& out) {
    orvo::SocketToInputStreamAdapter source(&in);
    out.Write(&source);  // 1400 bytes at a time until the client closes
  });
  RelayOnce("splicing with RelaySocket", [](orvo::Socket& in, orvo::Socket& out) {
    const orvo::ssize_t moved = orvo::RelaySocket(in, out);  // until the client closes, without a copy
    std::printf("  RelaySocket moved %lld bytes\n", static_cast<long long>(moved));
  });
}

// Receives one datagram on `socket` into `received` with ReadFrom, the sender's address and port
// poisoned beforehand so that a ReadFrom that does not fill them in cannot pass.
void ReceiveFrom(orvo::Socket& socket, std::vector<orvo::octet_t>& received, orvo::IPAddress& from, int& fromPort) {
  // One ReadFrom takes one datagram, and whatever does not fit the buffer is lost. 16384 leaves
  // room for the largest sent here, 9000 bytes; the vector is then cut to the size that arrived.
  received.assign(16384, 0);
  from = orvo::IPAddress(0u);
  fromPort = -1;
  orvo::ssize_t n = socket.ReadFrom(received.data(), static_cast<orvo::ssize_t>(received.size()), from, fromPort);
  received.resize(static_cast<size_t>(n));
}

void Datagrams() {
  g_step = "udp";
  std::printf("\n[4] UDP: a client sends datagrams with WriteTo; the server learns who sent each through ReadFrom\n");
  std::printf("    and answers with WriteTo to that address and port\n");
  try {
    orvo::Socket server(-1);
    server.Create(AF_INET, SOCK_DGRAM, 0);
    server.SetReadTimeout(2000);  // a lost datagram fails the step instead of stopping the demo
    const int serverPort = BindAnyPort(server);
    orvo::Socket client(-1);
    client.Create(AF_INET, SOCK_DGRAM, 0);
    client.SetReadTimeout(2000);
    std::printf("  server: bound to 127.0.0.1 port 0, which the system made %d\n", serverPort);
    const size_t sizes[] = {1, 1400, 9000};
    for (size_t i = 0; i < 3; ++i) {
      const std::string number = std::to_string(i + 1);
      const std::vector<orvo::octet_t> datagram = Payload(sizes[i], 10 + static_cast<unsigned>(i));
      // Sending and receiving can share one thread, because the kernel queues the datagram at the
      // server's socket until ReadFrom asks for it.
      client.WriteTo(datagram.data(), static_cast<orvo::ssize_t>(datagram.size()), kLoopback, serverPort);
      // The first WriteTo bound the client to a port the system chose.
      const int clientPort = client.GetLocalPort();

      std::vector<orvo::octet_t> received;
      orvo::IPAddress from(0u);
      int fromPort = -1;
      ReceiveFrom(server, received, from, fromPort);
      CompareBytes(("datagram " + number + " to the server").c_str(), datagram, received);
      std::printf("  server: ReadFrom says it came from %s:%d; answering there\n", Text(from).c_str(), fromPort);
      if (from != kLoopback || fromPort != clientPort) {
        Fail("udp: ReadFrom gave " + Text(from) + ":" + std::to_string(fromPort) +
             ", the client is 127.0.0.1:" + std::to_string(clientPort));
        // Without a correct sender address the answer would go elsewhere, and the client would sit
        // out its read timeout, so the round ends here.
        continue;
      }
      server.WriteTo(received.data(), static_cast<orvo::ssize_t>(received.size()), from, fromPort);

      std::vector<orvo::octet_t> reply;
      ReceiveFrom(client, reply, from, fromPort);
      // Compared with the original datagram, not with what the server received, so damage on
      // either leg shows.
      CompareBytes(("answer " + number + " to the client").c_str(), datagram, reply);
      if (from != kLoopback || fromPort != serverPort) {
        Fail("udp: the answer came from " + Text(from) + ":" + std::to_string(fromPort) + ", not the server");
      }
    }
  } catch (const orvo::SocketException&) {
    Fail("udp" + Reason());
  }
}

void ApplySettings() {
  g_step = "tcp settings";
  std::printf("\n[5] TcpSettings applied to a handle\n");
  SOCKET handle = ::socket(AF_INET, SOCK_STREAM, 0);
  if (handle < 0) return Fail("tcp settings: socket" + SystemReason());
  orvo::TcpSettings settings;
  settings.sendBufSize = 65536;
  settings.recBufSize = 65536;
  settings.enableNagle = false;
  std::printf(
      "  asking for 65536-byte buffers and no Nagle delay (Linux keeps twice the size asked for, "
      "and TcpSettings traces the difference)\n");
  bool applied = settings.Apply(handle);
  int sendSize = 0;
  int receiveSize = 0;
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  // Reads the values back from the kernel instead of relying on Apply's result. The chain stops at
  // the first failure, leaving later values at 0 and read false.
  bool read = orvo::GetSendBufSize(handle, sendSize) && orvo::GetRecvBufSize(handle, receiveSize) &&
              ::getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0;
  std::printf("  Apply -> %s; send buffer %d, receive buffer %d, TCP_NODELAY %d\n", applied ? "true" : "false",
              sendSize, receiveSize, noDelay);
  // The sizes are tested as minimums because Linux reports the doubled figure: 131072 for the
  // 65536 asked for.
  if (!applied || !read || noDelay == 0 || sendSize < 65536 || receiveSize < 65536) Fail("tcp settings");
  ::close(handle);
}

// True when `name` is listed in /etc/hosts, so that looking it up never asks a name server.
bool ListedInHostsFile(const std::string& name) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  // The line count bounds the work on an oversized file. If the file cannot be opened, getline
  // fails at once and the name counts as not listed.
  for (int lines = 0; lines < 100000 && std::getline(hosts, line); ++lines) {
    // Drops a trailing comment. Without a "#", find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    words >> word;  // the address
    while (words >> word) {
      // The match is exact, including case. A name listed in another case counts as absent, which
      // skips the lookup rather than risking a query.
      if (word == name) return true;
    }
  }
  return false;
}

// Informational: the address is printed but not compared with anything, and neither a skipped
// lookup nor a SocketException fails the run. A failing gethostname does.
void LocalAddress() {
  g_step = "local address";
  std::printf("\n[6] The local address\n");
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return Fail("local address: gethostname" + SystemReason());
  if (!ListedInHostsFile(name)) {
    std::printf(
        "  skipped: the host name \"%s\" is not listed in /etc/hosts, and the demo does not ask a name "
        "server about it\n",
        name);
    return;
  }
  try {
    orvo::IPAddress local = orvo::GetLocalIPAddress();
    std::printf("  GetLocalIPAddress -> %s\n", Text(local).c_str());
  } catch (const orvo::SocketException&) {
    std::printf("  the host name \"%s\" has no IPv4 address, so GetLocalIPAddress threw SocketException\n", name);
  }
}

// Prints how a failure that should be a timeout went: the time it took and its reason. A reason
// other than `expected`, or a time far from `limitMilliseconds`, fails `step`.
void ReportTimeout(const std::string& step, int limitMilliseconds, int expected, long long elapsed) {
  const int reason = orvo::LastSocketError();
  std::printf("  %s: SocketException after %lld ms: %s\n", step.c_str(), elapsed,
              orvo::SocketErrorText(reason).c_str());
  if (reason != expected) {
    Fail(step + ": the reason is " + orvo::SocketErrorText(reason).c_str() + ", not " +
         orvo::SocketErrorText(expected).c_str());
  } else if (elapsed < limitMilliseconds / 2 || elapsed > limitMilliseconds + 1000) {
    // With a limit of 200 ms, anything from 100 to 1200 ms passes. The wide upper margin allows
    // for a busy machine.
    Fail(step + ": gave up after " + std::to_string(elapsed) + " ms, with a limit of " +
         std::to_string(limitMilliseconds) + " ms");
  }
}

void Timeouts() {
  g_step = "timeouts";
  const int kLimit = 200;
  std::printf("\n[7] Timeouts: a listener with a backlog of 1 that never accepts, and clients with %d ms limits\n",
              kLimit);
  // Bounds the attempts, since how many connections fit beyond the requested backlog is up to the
  // kernel.
  const int kMaxClients = 8;
  try {
    orvo::Socket listener(-1);
    listener.Create(AF_INET, SOCK_STREAM, 0);
    const int port = BindAnyPort(listener);
    listener.Listen(1);
    std::printf("  server: bound to 127.0.0.1:%d, listening with a backlog of 1, never accepting\n", port);

    // The kernel completes a few connections into the backlog; once it is full, it drops the next
    // handshake, and that Connect times out.
    std::vector<std::unique_ptr<orvo::Socket>> waiting;
    bool timedOut = false;
    for (int i = 1; i <= kMaxClients && !timedOut; ++i) {
      auto client = std::make_unique<orvo::Socket>(-1);
      client->Create(AF_INET, SOCK_STREAM, 0);
      const auto start = std::chrono::steady_clock::now();
      try {
        client->Connect(kLoopback, port, kLimit);
      } catch (const orvo::SocketException&) {
        // Set for any SocketException, so the loop ends either way; ReportTimeout then decides
        // whether the reason really was a timeout.
        timedOut = true;
        ReportTimeout("client " + std::to_string(i) + ": Connect with a " + std::to_string(kLimit) + " ms limit",
                      kLimit, ETIMEDOUT, MillisecondsSince(start));
        // Skips the lines below, which report and keep a client that did connect.
        break;
      }
      std::printf("  client %d: connected in %lld ms; the connection waits in the backlog\n", i,
                  MillisecondsSince(start));
      waiting.push_back(std::move(client));
    }
    if (!timedOut) {
      Fail("timed Connect: " + std::to_string(kMaxClients) + " connections fitted a backlog of 1; none timed out");
    }

    // Empty when the very first Connect failed; front() on an empty vector would be undefined.
    if (waiting.empty()) return Fail("timed Read: no connection to read from");
    // This client is connected although nobody accepted it, so its Read waits for data instead of
    // failing at once. The reference stays valid because waiting is no longer changed.
    orvo::Socket& first = *waiting.front();
    first.SetReadTimeout(kLimit);
    std::printf("  client 1: a %d ms read timeout, then Read on a connection nobody sends on\n", kLimit);
    orvo::octet_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    try {
      orvo::ssize_t n = first.Read(&byte, 1);
      // Any return is a failure here, including 0, which would mean that the peer had closed.
      Fail("timed Read: returned " + std::to_string(n) + " after " + std::to_string(MillisecondsSince(start)) +
           " ms instead of timing out");
    } catch (const orvo::SocketException&) {
      // An expired read limit shows up as EAGAIN, whereas the timed Connect above gives ETIMEDOUT.
      ReportTimeout("client 1: Read", kLimit, EAGAIN, MillisecondsSince(start));
    }
  } catch (const orvo::SocketException&) {
    Fail("timeouts" + Reason());
  }
}

}  // namespace

int main() {
  // Line buffering puts finished lines out at once even into a pipe, so the transcript survives
  // the watchdog's _exit, which does not flush. It has to be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Both hooks are installed before the first step, so that failed checks and trace lines from the
  // steps reach the transcript.
  orvo::SetOrvoAssertionHandler(&RecordCheck);
  orvo::SetTraceSink(&PrintTrace);
  ::signal(SIGALRM, OnWatchdog);
  ::alarm(kWatchdogSeconds);

  std::printf("jnSocket demo: everything stays on 127.0.0.1\n");
  ParseAddresses();
  ClientAndServer();
  Relay();
  Datagrams();
  ApplySettings();
  LocalAddress();
  Timeouts();

  // The steps return nothing; this list alone decides the exit status.
  if (g_failedSteps.empty()) {
    std::printf("\ndemo: all bytes arrived intact; every step passed\n");
    return 0;
  }
  std::fprintf(stderr, "\ndemo: FAILED: %zu step(s):\n", g_failedSteps.size());
  for (const std::string& step : g_failedSteps) std::fprintf(stderr, "  %s\n", step.c_str());
  return 1;
}
