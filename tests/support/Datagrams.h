// Datagram traffic for the batch tests: numbered datagrams, raw receivers that collect what
// arrives with its sender, and a raw segmented sender.
#ifndef JNSOCKET_TESTS_DATAGRAMS_H
#define JNSOCKET_TESTS_DATAGRAMS_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace orvo::test {

// The bytes of datagram `index`, `size` long: its number first (where it fits), so that a
// lost, repeated or reordered one shows, then bytes that depend on both.
std::vector<unsigned char> DatagramBytes(int index, size_t size);

struct ReceivedDatagram {
  std::vector<unsigned char> bytes;
  uint32_t address = 0;  // as IPAddress::m_addr holds it
  int port = 0;
  bool operator==(const ReceivedDatagram& other) const {
    return bytes == other.bytes && address == other.address && port == other.port;
  }
};
std::ostream& operator<<(std::ostream& os, const ReceivedDatagram& datagram);

// A raw UDP socket on 127.0.0.1 (port chosen by the system, 4 MiB receive buffer, 2 s receive
// timeout) that collects datagrams on a thread of its own.
class DatagramCollector {
 public:
  DatagramCollector();
  ~DatagramCollector();
  DatagramCollector(const DatagramCollector&) = delete;
  DatagramCollector& operator=(const DatagramCollector&) = delete;

  // Receives until `count` datagrams have come or none comes for 2 s.
  void Start(size_t count);
  // What came, in order of arrival.
  std::vector<ReceivedDatagram> Wait();
  // True when no further datagram waits on the socket (none came twice or unasked for).
  bool NothingMore() const;

  Fd socket;
  int port = 0;

 private:
  std::thread m_thread;
  std::vector<ReceivedDatagram> m_received;
};

// Sends `datagrams` from raw UDP socket `fd` to 127.0.0.1:`port` in one UDP_SEGMENT send with
// the first one's size as the segment size; returns what sendmsg returned.
long SendSegmented(int fd, int port, const std::vector<std::vector<unsigned char>>& datagrams);

// Sends one datagram with a raw sendto.
void SendDatagram(int fd, int port, const std::vector<unsigned char>& bytes);

}  // namespace orvo::test

#endif
