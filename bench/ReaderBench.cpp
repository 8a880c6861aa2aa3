// SocketReader::ReadLine against a raw line reader (recv into 64 KiB, then memchr) over the same
// kind of loopback pair: a raw sender streams one million lines of 40 bytes, the reader under test
// takes them a line at a time and adds up their lengths.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <jnSocket/SocketReader>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

constexpr size_t kLines = 1000 * 1000;
constexpr size_t kLineSize = 40;  // 39 characters and "\n"
constexpr size_t kBufferSize = 64 * 1024;

std::vector<char> MakeLines() {
  std::vector<char> text(kLines * kLineSize, 'a');
  for (size_t i = 0; i < kLines; ++i) {
    text[i * kLineSize] = static_cast<char>('0' + i % 10);
    text[i * kLineSize + kLineSize - 1] = '\n';
  }
  return text;
}

struct Tally {
  size_t lines = 0;
  size_t characters = 0;
};

Tally ReadLines(Socket& socket) {
  SocketReader reader(socket, kBufferSize);
  Tally tally;
  SubString line;
  while (reader.ReadLine(line)) {
    ++tally.lines;
    tally.characters += static_cast<size_t>(line.size());
  }
  return tally;
}

// The loop a program would write by hand: receive into 64 KiB, hand out every whole line, move
// the part line left at the end to the front, receive again.
Tally RawReadLines(int fd) {
  static char buffer[kBufferSize];
  size_t begin = 0, end = 0;
  Tally tally;
  for (;;) {
    const auto* newline = static_cast<const char*>(std::memchr(buffer + begin, '\n', end - begin));
    if (newline != nullptr) {
      ++tally.lines;
      tally.characters += static_cast<size_t>(newline - (buffer + begin));
      begin = static_cast<size_t>(newline - buffer) + 1;
      continue;
    }
    std::memmove(buffer, buffer + begin, end - begin);
    end -= begin;
    begin = 0;
    const ::ssize_t n = ::recv(fd, buffer + end, kBufferSize - end, 0);
    if (n <= 0) break;
    end += static_cast<size_t>(n);
  }
  if (end > begin) {
    ++tally.lines;
    tally.characters += end - begin;
  }
  return tally;
}

void Lines(benchmark::State& state, bool library) {
  static const std::vector<char> text = MakeLines();
  Worker sender;
  for (auto _ : state) {
    RawPair pair;
    const int senderFd = pair.client.Get();
    Socket receiver(pair.server.Release());
    std::atomic<bool> failed{false};
    const Clock::time_point start = Clock::now();
    sender.Start([&] {
      try {
        SendAll(senderFd, text.data(), text.size());
        ::shutdown(senderFd, SHUT_WR);
      } catch (...) {
        failed = true;
      }
    });
    Tally tally;
    try {
      tally = library ? ReadLines(receiver) : RawReadLines(receiver.GetHandle());
    } catch (...) {
      failed = true;
    }
    sender.Wait();
    state.SetIterationTime(Seconds(start));
    if (failed || tally.lines != kLines || tally.characters != kLines * (kLineSize - 1)) {
      state.SkipWithError("lines lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
}

void Register() {
  for (bool library : {true, false}) {
    RegisterTimedRounds(library ? "Lines/ReadLine" : "Lines/Raw", 5, Lines, library);
  }
  AddComparison({"ReadLine vs recv 64 KiB + memchr", "Lines/ReadLine", "Lines/Raw", Measure::kItemsPerSecond,
                 static_cast<double>(kLines), 0.9});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
