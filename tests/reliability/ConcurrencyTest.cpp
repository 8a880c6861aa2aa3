// The library used from several threads at once, as far as it allows: one thread reading and
// one writing the same Socket, racing first calls into the socket layer, and the assertion
// handler and trace sink replaced while other threads report through them. Meant to run
// under ThreadSanitizer too (the tsan preset); assertions stay on the main thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Poller>
#include <jnSocket/Socket>
#include <jnSocket/TcpSettings>

#include "support/CheckRecorder.h"
#include "support/Loopback.h"

namespace orvo::test {
namespace {

using Clock = std::chrono::steady_clock;

class ConcurrencyTest : public CheckedTest {};

octet_t StreamByte(uint64_t offset) { return static_cast<octet_t>((offset * 131) ^ (offset >> 9)); }

TEST_F(ConcurrencyTest, OneThreadReadsWhileAnotherWritesTheSameSocket) {
  TcpPair pair;
  pair.client.SetWriteTimeout(10000);  // an echo that gave up fails the writer instead of hanging it
  std::atomic<bool> failed{false};

  // The peer sends back everything it gets, and ends its side when the writer has ended its.
  std::thread echo([&] {
    std::vector<unsigned char> chunk(65536);
    for (;;) {
      ::ssize_t n = ::recv(pair.server.Get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      try {
        SendAll(pair.server.Get(), chunk.data(), static_cast<size_t>(n));
      } catch (...) {
        failed = true;
        break;
      }
    }
    ::shutdown(pair.server.Get(), SHUT_WR);
  });

  uint64_t written = 0;
  std::thread writer([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    octet_t chunk[8192];
    try {
      for (uint64_t i = 0; Clock::now() < deadline && written < (uint64_t{1} << 30); ++i) {
        ssize_t size = 1 + static_cast<ssize_t>((i * 2654435761u) % sizeof chunk);
        for (ssize_t j = 0; j < size; ++j) chunk[j] = StreamByte(written + static_cast<uint64_t>(j));
        pair.client.Write(chunk, size);
        written += static_cast<uint64_t>(size);
      }
    } catch (...) {
      failed = true;
    }
    pair.client.ShutDown(SHUT_WR);
  });

  uint64_t read = 0;
  uint64_t mismatches = 0;
  std::thread reader([&] {
    octet_t chunk[8192];
    try {
      for (;;) {
        ssize_t n = pair.client.Read(chunk, sizeof chunk);
        if (n == 0) break;
        for (ssize_t j = 0; j < n; ++j) mismatches += chunk[j] != StreamByte(read + static_cast<uint64_t>(j));
        read += static_cast<uint64_t>(n);
      }
    } catch (...) {
      failed = true;
    }
  });

  writer.join();
  reader.join();
  echo.join();
  EXPECT_FALSE(failed);
  EXPECT_GT(written, 0u);
  EXPECT_EQ(read, written);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(recorder.Checks().empty());
}

// Starts `count` threads that wait for one another and then run `work(i)` at the same moment.
void RunAtOnce(int count, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (ready < count && Clock::now() < deadline) std::this_thread::yield();
      work(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Each test runs in a process of its own under CTest, so these are the process's first calls.
TEST_F(ConcurrencyTest, FirstCreateAndInitFromManyThreadsAtOnce) {
  const int kThreads = 16;
  std::atomic<int> opened{0};
  std::atomic<bool> failed{false};
  RunAtOnce(kThreads, [&](int i) {
    try {
      if (i % 2 == 0) Init_jnSocket();
      Socket s(-1);
      s.Create(AF_INET, i % 3 == 0 ? SOCK_DGRAM : SOCK_STREAM, 0);
      opened += s.IsOpen();
      s.Close();
    } catch (...) {
      failed = true;
    }
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(opened, kThreads);
  EXPECT_TRUE(recorder.Checks().empty());
}

// True when the machine's host name is listed in /etc/hosts, so that looking it up stays on the machine.
bool HostNameIsListedLocally(std::string& name) {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return false;
  name = buffer;
  std::ifstream hosts("/etc/hosts");
  std::string line;
  for (int lines = 0; lines < 10000 && std::getline(hosts, line); ++lines) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, word;
    if (!(words >> address)) continue;
    while (words >> word) {
      if (word == name) return true;
    }
  }
  return false;
}

TEST_F(ConcurrencyTest, FirstLocalAddressLookupsFromManyThreadsAtOnce) {
  std::string name;
  if (!HostNameIsListedLocally(name)) {
    GTEST_SKIP() << "the host name '" << name << "' is not in /etc/hosts; looking it up would leave the machine";
  }
  const int kThreads = 12;
  std::vector<uint32> addresses(kThreads, 0);
  std::atomic<bool> failed{false};
  RunAtOnce(kThreads, [&](int i) {
    try {
      if (i % 3 == 0) {
        Socket s(-1);
        s.Create(AF_INET, SOCK_STREAM, 0);
      }
      addresses[static_cast<size_t>(i)] = GetLocalIPAddress().GetUint32();
    } catch (...) {
      failed = true;
    }
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(recorder.Checks().empty());
  for (uint32 address : addresses) EXPECT_EQ(address, addresses[0]);
  EXPECT_EQ(recorder.Traces(), std::vector<std::string>(kThreads, "Local host name = " + name + "\n"));
}

// Two handlers and two sinks, each counting what reaches it and what is not the expected report.
std::atomic<int> g_handled[2];
std::atomic<int> g_traced[2];
std::atomic<int> g_unexpected{0};

template <int N>
void CountingHandler(const char* expression, const char*, int) {
  ++g_handled[N];
  if (std::strcmp(expression, "hSocket != (SOCKET)(~0)") != 0) ++g_unexpected;
}

template <int N>
void CountingSink(const char* text, ssize_t length) {
  ++g_traced[N];
  if (std::string(text, static_cast<size_t>(length)) != "Disabling nagle failed\n") ++g_unexpected;
}

TEST_F(ConcurrencyTest, HandlerAndSinkReplacedWhileOtherThreadsReport) {
  for (int n = 0; n < 2; ++n) g_handled[n] = g_traced[n] = 0;
  const OrvoAssertionHandler previousHandler = SetOrvoAssertionHandler(&CountingHandler<0>);
  const TraceSink previousSink = SetTraceSink(&CountingSink<0>);

  // On the invalid handle, each Apply reports one check failure and writes one trace line.
  const int kThreads = 4;
  const int kReports = 10000;
  std::atomic<int> running{kThreads};
  std::atomic<int> answeredFalse{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const TcpSettings settings;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      for (int i = 0; i < kReports && Clock::now() < deadline; ++i) answeredFalse += !settings.Apply(-1);
      --running;
    });
  }
  for (int swaps = 0; running > 0 && swaps < 1000000; ++swaps) {
    SetOrvoAssertionHandler(swaps % 2 ? &CountingHandler<0> : &CountingHandler<1>);
    SetTraceSink(swaps % 3 ? &CountingSink<0> : &CountingSink<1>);
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  SetOrvoAssertionHandler(previousHandler);
  SetTraceSink(previousSink);

  EXPECT_EQ(answeredFalse, kThreads * kReports);
  EXPECT_EQ(g_handled[0] + g_handled[1], kThreads * kReports);
  EXPECT_EQ(g_traced[0] + g_traced[1], kThreads * kReports);
  EXPECT_EQ(g_unexpected, 0);
}

// One thread waits while others add, modify and remove sockets and wake it: the rule of the
// Poller's header.
TEST_F(ConcurrencyTest, PollerTakesAddModifyRemoveAndWakeFromOtherThreadsDuringWait) {
  const int kThreads = 2;
  const int kPairsPerThread = 4;
  Poller poller;
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (int i = 0; i < kThreads * kPairsPerThread; ++i) {
    pairs.push_back(std::make_unique<TcpPair>());
    SendAll(pairs.back()->server.Get(), "x", 1);  // stays unread: readable whenever registered
  }
  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; !stop.load() && round < 100000; ++round) {
        for (int k = 0; k < kPairsPerThread; ++k) {
          Socket& socket = pairs[t * kPairsPerThread + k]->client;
          poller.Add(socket, Poller::kReadable, &socket);
          poller.Modify(socket, Poller::kReadable | Poller::kWritable);
          poller.Modify(socket, Poller::kReadable, &socket);
        }
        std::this_thread::yield();
        for (int k = 0; k < kPairsPerThread; ++k) poller.Remove(pairs[t * kPairsPerThread + k]->client);
        ++changes;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      poller.Wake();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  long reported = 0, wakes = 0, mismatched = 0;
  Poller::Event events[16];
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  for (int i = 0; i < 1000000 && Clock::now() < deadline; ++i) {
    const int n = poller.Wait(events, 16, 100);
    if (n == 0) ++wakes;
    for (int k = 0; k < n; ++k) {
      ++reported;
      mismatched += events[k].context != events[k].socket;
    }
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GT(changes.load(), 0);
  EXPECT_GT(reported, 0);
  EXPECT_GT(wakes, 0);
  EXPECT_EQ(mismatched, 0) << "every event carries its own socket's context";
}

}  // namespace
}  // namespace orvo::test
