// jncat against socat moving a 200 MB file from the page cache into the same loopback receiver,
// which discards the bytes in the kernel: `jncat 127.0.0.1 PORT < FILE` against
// `socat -b 1048576 -u FILE:... TCP:127.0.0.1:PORT`. Each run is one process from start to exit.
//
// jncat is taken from $JNCAT, else from the folder of this program (a build with the tools);
// socat from $PATH. A missing one skips its benchmark with an error.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <jnSocket/Socket>

#include "BenchSupport.h"

extern char** environ;

namespace orvo::bench {
namespace {

constexpr size_t kFileSize = kCachedFileSize;

std::string s_programFolder;

std::string Jncat() {
  const char* fromEnvironment = std::getenv("JNCAT");
  return fromEnvironment ? fromEnvironment : s_programFolder + "/jncat";
}

// Accepts one connection and discards what arrives until the peer ends; the count.
size_t AcceptAndDiscard(int listener) {
  Fd connection(::accept(listener, nullptr, nullptr));
  return Discard(connection.Get(), SIZE_MAX);
}

enum class Sender { kJncat, kSocat };

// Runs the sender with the file as it wants it; its exit status, or -1 when it could not start.
int RunSender(Sender sender, int port) {
  const std::string file = CachedFile();
  const std::string portText = std::to_string(port);
  std::vector<std::string> args;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (sender == Sender::kJncat) {
    args = {Jncat(), "127.0.0.1", portText};
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    args = {"socat", "-b", "1048576", "-u", "FILE:" + file, "TCP:127.0.0.1:" + portText};
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = sender == Sender::kJncat ? ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                                               : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Send(benchmark::State& state, Sender sender) {
  CachedFile();
  for (auto _ : state) {
    Listener listener;
    size_t received = 0;
    std::thread receiver([&] { received = AcceptAndDiscard(listener.socket.Get()); });
    const Clock::time_point start = Clock::now();
    const int status = RunSender(sender, listener.port);
    if (status != 0) {
      // The receiver still waits for a connection: give it one that ends at once.
      Fd unblock(::socket(AF_INET, SOCK_STREAM, 0));
      const sockaddr_in address = LoopbackAddress(listener.port);
      ::connect(unblock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    receiver.join();
    state.SetIterationTime(Seconds(start));
    if (status != 0 || received != kFileSize) {
      state.SkipWithError("the sender failed or the file did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void Register() {
  RegisterTimedRounds("File/jncat", 1, Send, Sender::kJncat);
  RegisterTimedRounds("File/socat", 1, Send, Sender::kSocat);
  AddComparison({"jncat < FILE vs socat -b 1048576 -u FILE:", "File/jncat", "File/socat", Measure::kBytesPerSecond,
                 static_cast<double>(kFileSize), 1.5});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const size_t slash = self.rfind('/');
  orvo::bench::s_programFolder = slash == std::string::npos ? "." : self.substr(0, slash);
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
