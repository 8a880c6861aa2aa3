// Many short connections on loopback from a few threads at once: create, connect, accept,
// write, read back, close. Every byte sent arrives intact and every descriptor is given
// back. JNSOCKET_SOAK_CYCLES sets the number of cycles (10000 unless set), for slow
// runners such as valgrind; the run is bounded in time whatever the number.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds a read waits for a byte the same thread has just sent.
const int kPatience = 2000;

int SoakCycles() {
  const char* text = std::getenv("JNSOCKET_SOAK_CYCLES");
  if (text == nullptr) return 10000;
  const long cycles = std::strtol(text, nullptr, 10);
  return cycles < 1 ? 1 : cycles > 1000000 ? 1000000 : static_cast<int>(cycles);
}

octet_t PayloadByte(int thread, int cycle, ssize_t offset) {
  return static_cast<octet_t>(thread * 61 + cycle * 7 + offset * 31);
}

// Reads exactly `size` bytes from `socket`, fewer only if the peer closes.
ssize_t ReadFully(Socket& socket, octet_t* buffer, ssize_t size) {
  ssize_t have = 0;
  while (have < size) {
    ssize_t n = socket.Read(buffer + have, size - have);
    if (n == 0) break;
    have += n;
  }
  return have;
}

struct Tally {
  int cycles = 0;
  uint64_t written = 0;     // by the client, and echoed back by the server
  uint64_t readServer = 0;  // arrived at the server
  uint64_t readClient = 0;  // arrived back at the client
  uint64_t corrupt = 0;     // bytes that arrived other than they were sent
  std::string failure;
};

class SoakTest : public CheckedTest {};

TEST_F(SoakTest, ShortConnectionsLoseNoByteAndNoDescriptor) {
  const int kThreads = 4;
  const int cycles = SoakCycles();
  const auto deadline = Clock::now() + std::chrono::seconds(50);
  const auto started = Clock::now();
  const int descriptorsBefore = OpenDescriptorCount();

  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Tally& tally = tallies[static_cast<size_t>(t)];
      const int share = cycles / kThreads + (t < cycles % kThreads ? 1 : 0);
      try {
        ListeningSocket listener(64);  // one of its own
        const int port = listener.port;

        octet_t out[4096];
        octet_t in[4096];
        for (int cycle = 0; cycle < share; ++cycle) {
          if (Clock::now() > deadline) {
            tally.failure = "out of time after " + std::to_string(cycle) + " cycles";
            return;
          }
          const ssize_t size = 1 + (cycle * 7919 + t * 104729) % static_cast<ssize_t>(sizeof out);
          for (ssize_t j = 0; j < size; ++j) out[j] = PayloadByte(t, cycle, j);

          Socket client(-1);
          client.Create(AF_INET, SOCK_STREAM, 0);
          client.Connect(Loopback(), port);
          std::unique_ptr<Socket> server(listener.socket.Accept());
          if (server == nullptr) {
            tally.failure = "accept failed";
            return;
          }
          // A byte that never arrives fails the cycle instead of hanging the thread.
          client.SetReadTimeout(kPatience);
          server->SetReadTimeout(kPatience);
          client.Write(out, size);
          tally.written += static_cast<uint64_t>(size);

          const ssize_t atServer = ReadFully(*server, in, size);
          tally.readServer += static_cast<uint64_t>(atServer);
          for (ssize_t j = 0; j < atServer; ++j) tally.corrupt += in[j] != out[j];
          server->Write(in, atServer);

          const ssize_t back = ReadFully(client, in, size);
          tally.readClient += static_cast<uint64_t>(back);
          for (ssize_t j = 0; j < back; ++j) tally.corrupt += in[j] != out[j];

          // Either side may close first.
          if (cycle % 2 == 0) client.Close();
          server.reset();
          ++tally.cycles;
        }
      } catch (const SocketException&) {
        tally.failure = "SocketException, errno " + std::to_string(errno);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  Tally total;
  for (const Tally& tally : tallies) {
    EXPECT_EQ(tally.failure, "");
    total.cycles += tally.cycles;
    total.written += tally.written;
    total.readServer += tally.readServer;
    total.readClient += tally.readClient;
    total.corrupt += tally.corrupt;
  }
  const int descriptorsAfter = OpenDescriptorCount();
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << "soak: " << total.cycles << " cycles on " << kThreads << " threads in " << seconds << " s, "
            << total.written << " bytes each way, descriptors " << descriptorsBefore << " before and "
            << descriptorsAfter << " after\n";

  EXPECT_EQ(total.cycles, cycles);
  EXPECT_EQ(total.readServer, total.written);
  EXPECT_EQ(total.readClient, total.written);
  EXPECT_EQ(total.corrupt, 0u);
  EXPECT_EQ(descriptorsAfter, descriptorsBefore);
  EXPECT_TRUE(recorder.Checks().empty());
}

}  // namespace
}  // namespace orvo::test
