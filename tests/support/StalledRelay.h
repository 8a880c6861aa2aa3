// A relay whose sink stalls again and again, resumed after each stall until the stream ends:
// what a caller of RelaySocket does under a write timeout or with a non-blocking sink.
#ifndef JNSOCKET_TESTS_STALLEDRELAY_H
#define JNSOCKET_TESTS_STALLEDRELAY_H

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/Loopback.h"

namespace orvo::test {

// What RelayWithStalls saw.
struct StalledRelayOutcome {
  std::vector<unsigned char> received;
  bool ended = false;  // a RelaySocket call reached the end of the stream
  int stalls = 0;      // RelaySocket calls that ended in EAGAIN
  int otherError = 0;  // the reason of a failure that was not EAGAIN, which ends the loop
};

// Sends `data` into `in.far`, relays `in.near` into `out.near` with RelaySocket, calling it again
// after each EAGAIN once `to` is writable, and reads at `out.far` with a pause of 400 ms after
// each 2 MiB. The relay's side of each connection and the reader get buffers of 64 KiB, so each
// pause stalls the relay. `prepare` runs on the two Sockets first, `beforeEach` before each call.
// Bounded at 60 s.
inline StalledRelayOutcome RelayWithStalls(const std::vector<unsigned char>& data,
                                           const std::function<void(Socket& from, Socket& to)>& prepare,
                                           const std::function<void()>& beforeEach = {}) {
  RawPair in, out;
  const int small = 1 << 16;
  ::setsockopt(in.near.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(out.near.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(out.far.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Socket from(in.near.Release());
  Socket to(out.near.Release());
  prepare(from, to);
  StalledRelayOutcome outcome;
  std::thread receiver([&] {
    unsigned char chunk[1u << 16];
    size_t sincePause = 0;
    for (int round = 0; round < 100000; ++round) {
      if (sincePause >= (2u << 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sincePause = 0;
      }
      ::ssize_t got = ::recv(out.far.Get(), chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      outcome.received.insert(outcome.received.end(), chunk, chunk + got);
      sincePause += static_cast<size_t>(got);
    }
  });
  std::thread sender([&] {
    timeval patient{10, 0};
    ::setsockopt(in.far.Get(), SOL_SOCKET, SO_SNDTIMEO, &patient, sizeof patient);
    try {
      SendAll(in.far.Get(), data.data(), data.size());
    } catch (...) {
    }
    ::shutdown(in.far.Get(), SHUT_WR);
  });
  const auto start = std::chrono::steady_clock::now();
  while (!outcome.ended && outcome.otherError == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    if (beforeEach) beforeEach();
    try {
      RelaySocket(from, to);
      outcome.ended = true;
    } catch (const SocketException&) {
      if (LastSocketError() != EAGAIN) outcome.otherError = LastSocketError();
      ++outcome.stalls;
      to.WaitWritable(2000);
    }
  }
  from.Close();  // a sender still at work fails and ends
  sender.join();
  to.ShutDown(SHUT_WR);
  receiver.join();
  return outcome;
}

}  // namespace orvo::test

#endif
