/*
 * Sends numbered datagrams over loopback and collects them on a background thread for comparison.
 * A collector is bound on construction; Start launches the receiving thread, and Wait joins it
 * before handing over the result. That join is what makes the unlocked vector readable, so the
 * order matters.
 */
#include "support/Datagrams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvo::test {

// The index fills the first four bytes, low byte first, and a pattern fills the rest: index 258
// with size 6 gives 2, 1, 0, 0, 91, 98. Shorter sizes cut the index off.
std::vector<unsigned char> DatagramBytes(int index, size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(index * 31 + i * 7 + 1);
  for (size_t i = 0; i < size && i < sizeof index; ++i) bytes[i] = static_cast<unsigned char>(index >> (8 * i));
  return bytes;
}

std::ostream& operator<<(std::ostream& os, const ReceivedDatagram& datagram) {
  int number = 0;
  for (size_t i = 0; i < datagram.bytes.size() && i < sizeof number; ++i) number |= datagram.bytes[i] << (8 * i);
  return os << "{" << datagram.bytes.size() << " bytes, number " << number << ", from " << std::hex << datagram.address
            << std::dec << ":" << datagram.port << "}";
}

DatagramCollector::DatagramCollector() : socket(RawSocket(SOCK_DGRAM)) {
  int size = 4 * 1024 * 1024;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sa = LoopbackAddress(0);
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind failed");
  port = LocalPort(socket.Get());
}

DatagramCollector::~DatagramCollector() {
  if (m_thread.joinable()) m_thread.join();
}

// Wait must come between two calls, because assigning over a joinable thread terminates the
// program.
void DatagramCollector::Start(size_t count) {
  m_received.clear();
  m_thread = std::thread([this, count] {
    // Larger than any UDP payload over IPv4, so nothing is truncated.
    std::vector<unsigned char> buffer(65536);
    while (m_received.size() < count) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ::ssize_t n =
          ::recvfrom(socket.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) return;  // the timeout: the test sees what is missing
      // An empty datagram (n of 0) is recorded and counts too.
      ReceivedDatagram datagram;
      datagram.bytes.assign(buffer.begin(), buffer.begin() + n);
      datagram.address = from.sin_addr.s_addr;
      datagram.port = ntohs(from.sin_port);
      m_received.push_back(std::move(datagram));
    }
  });
}

std::vector<ReceivedDatagram> DatagramCollector::Wait() {
  if (m_thread.joinable()) m_thread.join();
  return m_received;
}

// Call after Wait, or the thread competes for the data. A datagram found here is consumed, and
// errors other than an empty queue also give false.
bool DatagramCollector::NothingMore() const {
  unsigned char byte;
  return ::recv(socket.Get(), &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The kernel cuts one joined buffer at the first datagram's size: 1000, 1000 and 300 bytes leave
// as 2300 with segment 1000. The list must not be empty, and only the last may be shorter. Returns
// sendmsg's result, -1 on failure.
long SendSegmented(int fd, int port, const std::vector<std::vector<unsigned char>>& datagrams) {
  std::vector<unsigned char> all;
  for (const auto& d : datagrams) all.insert(all.end(), d.begin(), d.end());
  sockaddr_in sa = LoopbackAddress(port);
  iovec vector{all.data(), all.size()};
  // The cmsghdr member gives the byte array the alignment that the control header needs.
  union {
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
    cmsghdr alignment;
  } control{};
  msghdr message{};
  message.msg_name = &sa;
  message.msg_namelen = sizeof sa;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(datagrams.front().size());
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  return ::sendmsg(fd, &message, 0);
}

void SendDatagram(int fd, int port, const std::vector<unsigned char>& bytes) {
  sockaddr_in sa = LoopbackAddress(port);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) !=
      static_cast<::ssize_t>(bytes.size())) {
    throw std::runtime_error("sendto failed");
  }
}

}  // namespace orvo::test
