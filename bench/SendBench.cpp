// Gathered writes and SendFile against the raw system calls doing the same work on the same
// kind of loopback pair: a request and a response of header and body, and a 200 MB file.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <jnSocket/Socket>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

// Switches off Nagle's algorithm. With it on, a small second send waits until the first is
// acknowledged, so the body in kTwoSends could be held back behind the header and the exchange
// would measure that delay.
void NoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Receives exactly `n` bytes; false when the peer closed or failed first.
bool ReceiveExactly(int fd, char* buffer, size_t n) {
  // TCP keeps no message boundaries, so one recv may return only part of the data; the loop goes
  // on at buffer + got. With n = 0 it returns true without calling recv.
  for (size_t got = 0; got < n;) {
    ::ssize_t r = ::recv(fd, buffer + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// 1. Request and response, TCP_NODELAY on both ends: the client sends a 64-byte request and
// waits for the answer, a 200-byte header and a 4 KiB body, which the server sends in one
// gathered WriteAll, one raw writev, or two raw sends. One iteration is one exchange.

constexpr size_t kRequest = 64;
constexpr size_t kHeader = 200;
constexpr size_t kBody = 4096;

enum class AnswerKind { kGatheredWriteAll, kWritev, kTwoSends };

// Sends one answer of 200 + 4096 = 4296 bytes. It runs on the worker thread of Exchange and
// reports failure by throwing, which Exchange turns into its failed flag.
void Answer(AnswerKind kind, Socket& server, const char* header, const char* body) {
  const int fd = server.GetHandle();
  switch (kind) {
    case AnswerKind::kGatheredWriteAll:
      server.WriteAll({{header, kHeader}, {body, kBody}});
      break;
    case AnswerKind::kWritev: {
      // iovec has a non-const pointer because readv uses the same struct; writev only reads
      // through it, so the casts don't lead to a write into the const vectors.
      iovec parts[2] = {{const_cast<char*>(header), kHeader}, {const_cast<char*>(body), kBody}};
      // A short write counts as failure and isn't resumed. The client reads each answer whole
      // before it sends the next request, so at most one answer of 4296 bytes is in flight.
      if (::writev(fd, parts, 2) != static_cast<::ssize_t>(kHeader + kBody)) throw std::runtime_error("writev");
      break;
    }
    case AnswerKind::kTwoSends:
      SendAll(fd, header, kHeader);
      SendAll(fd, body, kBody);
      break;
  }
}

// The benchmark thread plays the client and a Worker the server, over one connection kept for the
// whole run. Each iteration sends a request and blocks until the full answer is in, so requests
// never overlap.
void Exchange(benchmark::State& state, AnswerKind kind) {
  RawPair pair;
  NoDelay(pair.client.Get());
  NoDelay(pair.server.Get());
  // The Socket takes over the server's descriptor from the pair, while the client's stays with the
  // pair. Both outlive the worker's loop because Wait comes before the end of the function.
  Socket server(pair.server.Release());
  const int client = pair.client.Get();
  const std::vector<char> header(kHeader, 'h'), body(kBody, 'b');
  std::atomic<bool> failed{false};
  Worker answering;
  // The loop ends when ReceiveExactly sees the client's end of stream. Exceptions are caught
  // inside the thread function and passed on as a flag.
  answering.Start([&] {
    char request[kRequest];
    try {
      while (ReceiveExactly(server.GetHandle(), request, kRequest)) Answer(kind, server, header.data(), body.data());
    } catch (...) {
      failed = true;
    }
  });
  char request[kRequest] = {};
  std::vector<char> response(kHeader + kBody);
  for (auto _ : state) {
    SendAll(client, request, kRequest);
    // Leaves the loop rather than the function, so that the shutdown and the Wait below still run
    // and the worker isn't left using these locals.
    if (!ReceiveExactly(client, response.data(), response.size())) {
      state.SkipWithError("exchange incomplete");
      break;
    }
  }
  ::shutdown(client, SHUT_WR);
  // Needs the shutdown before it: that ends the request stream and lets the worker's loop finish.
  // Without it both sides would wait for each other. The failed flag is final only after this
  // call.
  answering.Wait();
  if (failed) state.SkipWithError("the server failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---------------------------------------------------------------------------------------
// 2. A 200 MB file from the page cache into a connection whose peer discards the bytes:
// SendFile, raw sendfile, and the copy a program makes without it (64 KiB pread + WriteAll).

constexpr size_t kFileSize = kCachedFileSize;
constexpr size_t kCopyBuffer = 64 * 1024;

enum class FileKind { kSendFile, kRawSendfile, kReadAndWriteAll };

// CachedFile, open for reading, once.
int CachedFileHandle() {
  // If open fails, the exception leaves the static uninitialised and the next call tries again.
  // The descriptor stays open for the rest of the process and is shared by the three file cases.
  static const int fd = [] {
    int file = ::open(CachedFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) throw std::runtime_error("open");
    return file;
  }();
  return fd;
}

// Sends the whole file from offset 0 in one of three ways. The two raw reads use explicit offsets,
// so they leave the shared descriptor's own position alone and each run starts at the beginning.
void SendTheFile(FileKind kind, Socket& out, int file) {
  switch (kind) {
    case FileKind::kSendFile:
      if (out.SendFile(file, 0, -1) != static_cast<ssize_t>(kFileSize)) throw std::runtime_error("SendFile");
      break;
    case FileKind::kRawSendfile: {
      // sendfile reads from this offset and advances it by what it sent. One call may send less
      // than asked, so the loop repeats with the remainder.
      off_t position = 0;
      while (static_cast<size_t>(position) < kFileSize) {
        ::ssize_t n = ::sendfile(out.GetHandle(), file, &position, kFileSize - static_cast<size_t>(position));
        // A result of 0 means the file ended before kFileSize; without this check the loop would
        // never end.
        if (n <= 0) throw std::runtime_error("sendfile");
      }
      break;
    }
    case FileKind::kReadAndWriteAll: {
      static octet_t buffer[kCopyBuffer];
      for (off_t position = 0;;) {
        ::ssize_t n = ::pread(file, buffer, sizeof buffer, position);
        // The end of the file and a read error both stop the copy without throwing. A transfer cut
        // short still shows in File, where the received count then differs from kFileSize.
        if (n <= 0) break;
        out.WriteAll(buffer, n);
        position += n;
      }
      break;
    }
  }
}

// Makes a fresh connection per iteration but starts the clock only after that, so connection setup
// isn't counted. The benchmark thread sends while the Worker discards.
void File(benchmark::State& state, FileKind kind) {
  const int file = CachedFileHandle();
  Worker sink;
  for (auto _ : state) {
    RawPair pair;
    Socket out(pair.client.Release());
    const int sinkFd = pair.server.Get();
    // A plain variable is enough, because the worker writes it and this thread reads it only after
    // sink.Wait().
    size_t received = 0;
    bool failed = false;
    const Clock::time_point start = Clock::now();
    // The limit is one byte above the file size. At exactly kFileSize the sink could stop without
    // noticing surplus data; this way an extra byte makes the count differ from the expected one.
    sink.Start([&] { received = Discard(sinkFd, kFileSize + 1); });
    try {
      SendTheFile(kind, out, file);
    } catch (...) {
      // Held back until the sink is done: letting the exception go on here would destroy received
      // while the worker may still write to it.
      failed = true;
    }
    // Ends the stream so that the sink, which would take one more byte, sees the end and returns.
    out.ShutDown(SHUT_WR);
    sink.Wait();
    // Taken after the Wait, so the time runs until the last byte is discarded and not just until
    // it has entered the socket buffer.
    state.SetIterationTime(Seconds(start));
    if (received != kFileSize || failed) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// ---------------------------------------------------------------------------------------
// 3. Small fragments: is copying them into one buffer cheaper than handing them over as they
// are? Each iteration sends 64 messages of `fragments` fragments of `size` bytes (the
// benchmark's two arguments) and reads them back on the same thread (the socket buffers hold
// a whole round, so no call waits for the other side).

constexpr int kMessages = 64;

enum class FragmentKind { kGatheredWriteAll, kWritev, kSendmsg, kCopyAndSend };

// The connection, the buffers and the descriptions of the fragments are set up once, before the
// timed loop. The four kinds send the same bytes and differ only in the calls that hand them over.
void Fragments(benchmark::State& state, FragmentKind kind) {
  const int kFragments = static_cast<int>(state.range(0));
  const size_t kFragment = static_cast<size_t>(state.range(1));
  RawPair pair;
  Socket sender(pair.client.Release());
  const int rawSender = sender.GetHandle(), receiver = pair.server.Get();
  // Eight unused bytes follow each fragment, so that neighbours aren't contiguous in memory. For
  // 16 fragments of 32 bytes the stride is 40: the pool takes 640 bytes and fragment 3 starts at
  // 120.
  std::vector<char> pool(kFragments * (kFragment + 8), 'x');
  // buffers and vector describe the same fragments, once in the library's type and once in the
  // system's, and must stay in step.
  std::vector<ConstBuffer> buffers(kFragments);
  std::vector<iovec> vector(kFragments);
  for (int i = 0; i < kFragments; ++i) {
    buffers[i] = ConstBuffer{pool.data() + i * (kFragment + 8), static_cast<ssize_t>(kFragment)};
    vector[i] = iovec{pool.data() + i * (kFragment + 8), kFragment};
  }
  const size_t kMessage = kFragments * kFragment;
  // in holds a full round: 64 messages of 16 x 32 = 512 bytes make 32,768 bytes, and the largest
  // shape, 2 x 8192, makes 1 MiB.
  std::vector<char> in(kMessages * kMessage), joined(kMessage);
  // Points into the storage of vector, which must not be resized from here on.
  msghdr message{};
  message.msg_iov = vector.data();
  message.msg_iovlen = vector.size();
  for (auto _ : state) {
    for (int m = 0; m < kMessages; ++m) {
      switch (kind) {
        case FragmentKind::kGatheredWriteAll:
          sender.WriteAll(buffers.data(), kFragments);
          break;
        case FragmentKind::kWritev:
          if (::writev(rawSender, vector.data(), kFragments) != static_cast<::ssize_t>(kMessage)) {
            state.SkipWithError("writev");
          }
          break;
        case FragmentKind::kSendmsg:
          // sendmsg takes flags, which writev doesn't: MSG_NOSIGNAL turns a closed peer into an
          // EPIPE error instead of a SIGPIPE.
          if (::sendmsg(rawSender, &message, MSG_NOSIGNAL) != static_cast<::ssize_t>(kMessage)) {
            state.SkipWithError("sendmsg");
          }
          break;
        case FragmentKind::kCopyAndSend:
          // Packs the fragments without their gaps: with 32-byte fragments, number 3 moves from
          // pool offset 120 to offset 96 in joined.
          for (int i = 0; i < kFragments; ++i) std::memcpy(&joined[i * kFragment], vector[i].iov_base, kFragment);
          SendAll(rawSender, joined.data(), kMessage);
          break;
      }
    }
    // Reads back the whole round, which leaves the connection empty for the next iteration.
    if (!ReceiveExactly(receiver, in.data(), in.size())) {
      state.SkipWithError("transfer incomplete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// ---------------------------------------------------------------------------------------

void Register() {
  const struct {
    const char* name;
    AnswerKind kind;
  } exchanges[] = {
      {"Exchange/GatheredWriteAll", AnswerKind::kGatheredWriteAll},
      {"Exchange/Writev", AnswerKind::kWritev},
      {"Exchange/TwoSends", AnswerKind::kTwoSends},
  };
  for (const auto& exchange : exchanges) {
    benchmark::RegisterBenchmark(exchange.name, Exchange, exchange.kind)->Iterations(20000);
  }
  AddComparison({"gathered WriteAll vs raw writev", "Exchange/GatheredWriteAll", "Exchange/Writev",
                 Measure::kItemsPerSecond, 1, 0.97});
  AddComparison({"gathered WriteAll vs two raw sends", "Exchange/GatheredWriteAll", "Exchange/TwoSends",
                 Measure::kItemsPerSecond, 1, 1.5});

  const struct {
    std::string name;
    FragmentKind kind;
  } fragments[] = {
      {"Fragments/GatheredWriteAll", FragmentKind::kGatheredWriteAll},
      {"Fragments/Writev", FragmentKind::kWritev},
      {"Fragments/Sendmsg", FragmentKind::kSendmsg},
      {"Fragments/CopyAndSend", FragmentKind::kCopyAndSend},
  };
  const std::vector<std::pair<int, int>> shapes = {{16, 32}, {4, 256}, {2, 2048}, {2, 8192}};
  auto shapeName = [](const std::pair<int, int>& shape) {
    return "/" + std::to_string(shape.first) + "x" + std::to_string(shape.second);
  };
  for (const auto& fragment : fragments) {
    for (const auto& shape : shapes) {
      benchmark::RegisterBenchmark((fragment.name + shapeName(shape)).c_str(), Fragments, fragment.kind)
          ->Args({shape.first, shape.second})
          ->Iterations(2000);
    }
  }
  for (const auto& shape : shapes) {
    const std::string suffix = shapeName(shape);
    const std::string shapeText = std::to_string(shape.first) + " x " + std::to_string(shape.second) + " B";
    const double round = static_cast<double>(kMessages * shape.first * shape.second);
    AddComparison({"gathered WriteAll vs raw writev, " + shapeText, "Fragments/GatheredWriteAll" + suffix,
                   "Fragments/Writev" + suffix, Measure::kBytesPerSecond, round, 0.97});
    AddComparison({"raw sendmsg vs raw writev, " + shapeText, "Fragments/Sendmsg" + suffix, "Fragments/Writev" + suffix,
                   Measure::kBytesPerSecond, round, 0});
    AddComparison({"copy + one send vs raw writev, " + shapeText, "Fragments/CopyAndSend" + suffix,
                   "Fragments/Writev" + suffix, Measure::kBytesPerSecond, round, 0});
  }

  const struct {
    const char* name;
    FileKind kind;
  } files[] = {
      {"File/SendFile", FileKind::kSendFile},
      {"File/RawSendfile", FileKind::kRawSendfile},
      {"File/ReadAndWriteAll", FileKind::kReadAndWriteAll},
  };
  for (const auto& file : files) {
    RegisterTimedRounds(file.name, 1, File, file.kind);
  }
  const double total = static_cast<double>(kFileSize);
  AddComparison(
      {"SendFile vs raw sendfile", "File/SendFile", "File/RawSendfile", Measure::kBytesPerSecond, total, 0.95});
  AddComparison({"SendFile vs 64 KiB pread + WriteAll", "File/SendFile", "File/ReadAndWriteAll",
                 Measure::kBytesPerSecond, total, 1.8});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
