#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include <jnSocket/DatagramBatch>
#include <jnSocket/Socket>

#include "SocketInternal.h"
#include "SystemCalls.h"

namespace orvo {

namespace {

// The largest UDP payload over IPv4: 65535 less the IP and UDP headers.
constexpr ssize_t kMaxDatagramSize = 65507;
// Room for one coalesced receive, which never carries more than kMaxDatagramSize bytes.
constexpr ssize_t kCoalescedRoom = 65536;
// sendmmsg and recvmmsg take at most this many messages per call (UIO_MAXIOV).
constexpr int kMaxMessagesPerCall = 1024;
// The segments one UDP_SEGMENT send may carry: 64 in every kernel that has it, 128 since 6.9.
constexpr int kSafeSegmentLimit = 64;
constexpr int kMaxSegmentLimit = 128;

std::atomic<int>& SegmentLimit() {
  static std::atomic<int> limit{sys::KernelVersion() >= 6009 ? kMaxSegmentLimit : kSafeSegmentLimit};
  return limit;
}

// Every SetReceiveCoalescing moves it on, so that each batch asks the system again.
std::atomic<unsigned> s_coalescingGeneration{0};

// A control message buffer for one int (UDP_GRO) or uint16_t (UDP_SEGMENT), aligned as the
// system reads it.
union ControlBuffer {
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr alignment;
};

// One message of a batch: its own address slot and its one buffer, every other field zero.
inline void SetOneBufferMessage(msghdr& header, sockaddr_in& address, iovec& buffer) {
  header = msghdr{};
  header.msg_name = &address;
  header.msg_namelen = sizeof address;
  header.msg_iov = &buffer;
  header.msg_iovlen = 1;
}

}  // namespace

using DatagramRecord = DatagramBatch::Datagram;

// One coalesced or plain receive of the last ReadBatch, as recvmmsg left it.
struct ReceivedEntry {
  const octet_t* data;
  ssize_t length;
  ssize_t segment;  // the system's segment size for a coalesced receive, else 0
  IPAddress address;
  SOCKET_PORT port;
  bool cut;  // the system cut the receive to the room given
};

struct DatagramBatch::Room {
  // Added datagrams lie packed, one after the other, so that a run is one piece to send; the
  // first `added` bytes are taken. Received ones lie apart, in `incoming`: a plain receive
  // puts datagram i at i * maxDatagramSize, a coalesced one receive e at e * kCoalescedRoom.
  std::unique_ptr<octet_t[]> outgoing;
  size_t added = 0;
  std::unique_ptr<octet_t[]> incoming;
  int coalescedEntries = 0;
  // The datagrams, in raw room with each constructed in place: Datagram has no default
  // constructor, and a std::vector of a public type would export its instantiations.
  std::unique_ptr<unsigned char[]> datagramRoom;
  DatagramRecord* datagrams = nullptr;
  std::vector<mmsghdr> messages;
  std::vector<iovec> vectors;
  std::vector<sockaddr_in> addresses;
  std::vector<ControlBuffer> controls;
  std::vector<ReceivedEntry> received;
  int receivedEntries = 0;
  int heldEntry = 0;       // the entry the next held datagram comes from
  ssize_t heldOffset = 0;  // and where it starts in that entry
  // The socket the held datagrams came from: its handle, and its cookie (0 where the system
  // gives none), which a socket that later gets the same handle number does not share.
  SOCKET heldSocket = kInvalidSocket;
  std::uint64_t heldCookie = 0;
  // Whether coalescing was on for `coalescingSocket` when the generation was `coalescingGeneration`.
  SOCKET coalescingSocket = kInvalidSocket;
  unsigned coalescingGeneration = 0;
  bool coalescing = false;
};

// What Socket::WriteBatch and ReadBatch reach of a batch: its room, its counts and its limits.
// Each is reached through the batch itself, as the batch's own members reach it, so that the
// view inlines to the same loads and stores and costs nothing.
class DatagramBatch::LibraryView {
 public:
  explicit LibraryView(DatagramBatch& batch) : m_batch(batch) {}
  Room& TheRoom() const { return *m_batch.m_room; }
  int& Count() const { return m_batch.m_count; }
  int& CountSent() const { return m_batch.m_countSent; }
  int& Pending() const { return m_batch.m_pending; }
  int MaxDatagrams() const { return m_batch.m_maxDatagrams; }
  ssize_t MaxDatagramSize() const { return m_batch.m_maxDatagramSize; }

 private:
  DatagramBatch& m_batch;
};

DatagramBatch::DatagramBatch(int maxDatagrams, ssize_t maxDatagramSize)
    : m_maxDatagrams(maxDatagrams), m_maxDatagramSize(maxDatagramSize) {
  JNSOCKET_REQUIRE(maxDatagrams > 0, "maxDatagrams > 0", EINVAL);
  JNSOCKET_REQUIRE(maxDatagramSize >= 1, "maxDatagramSize >= 1", EINVAL);
  JNSOCKET_REQUIRE(maxDatagramSize <= kMaxDatagramSize, "maxDatagramSize <= 65507", EINVAL);
  const size_t count = static_cast<size_t>(maxDatagrams);
  const size_t slotBytes = count * static_cast<size_t>(maxDatagramSize);
  m_room = std::make_unique<Room>();
  Room& room = *m_room;
  room.outgoing.reset(new octet_t[slotBytes]);
  // As much room again for receiving, in pieces that each hold the largest coalesced receive.
  const size_t pieces = std::max<size_t>(1, (slotBytes + kCoalescedRoom - 1) / kCoalescedRoom);
  room.coalescedEntries = static_cast<int>(std::min(pieces, count));
  room.incoming.reset(new octet_t[pieces * kCoalescedRoom]);
  static_assert(std::is_trivially_destructible<DatagramRecord>::value, "nothing to destroy");
  static_assert(alignof(DatagramRecord) <= alignof(std::max_align_t), "new[] aligns it");
  room.datagramRoom.reset(new unsigned char[count * sizeof(DatagramRecord)]);
  room.datagrams = reinterpret_cast<DatagramRecord*>(room.datagramRoom.get());
  for (size_t k = 0; k < count; ++k) new (&room.datagrams[k]) DatagramRecord{nullptr, 0, IPAddress(0u), 0, false};
  m_datagrams = room.datagrams;
  room.messages.assign(count, mmsghdr{});
  room.vectors.assign(count, iovec{});
  room.addresses.assign(count, sockaddr_in{});
  room.controls.assign(count, ControlBuffer{});
  room.received.assign(count, ReceivedEntry{nullptr, 0, 0, IPAddress(0u), 0, false});
}

DatagramBatch::~DatagramBatch() = default;

namespace {

void DropHeld(DatagramBatch::Room& room, int& pending) {
  pending = 0;
  room.receivedEntries = 0;
  room.heldEntry = 0;
  room.heldOffset = 0;
}

}  // namespace

bool DatagramBatch::Add(const octet_t* data, ssize_t size, IPAddress address, SOCKET_PORT port) {
  if (!JNSOCKET_CHECK(size >= 0, "size >= 0")) return false;
  if (!JNSOCKET_CHECK(data != nullptr || size == 0, "data != __null || size == 0")) return false;
  if (m_count >= m_maxDatagrams || size > m_maxDatagramSize) return false;
  Room& room = *m_room;
  m_countSent = 0;
  // At most Count() datagrams of at most maxDatagramSize bytes lie before it: there is room.
  octet_t* slot = room.outgoing.get() + room.added;
  if (size > 0) std::memcpy(slot, data, static_cast<size_t>(size));
  room.added += static_cast<size_t>(size);
  DatagramRecord& record = room.datagrams[static_cast<size_t>(m_count)];
  record.data = slot;
  record.size = size;
  record.address = address;
  record.port = port;
  record.truncated = false;
  ++m_count;
  return true;
}

void DatagramBatch::Clear() {
  m_count = 0;
  m_countSent = 0;
  m_room->added = 0;
  DropHeld(*m_room, m_pending);
}

DatagramBatch::Datagram DatagramBatch::OutsideTheBatch() const {
  JNSOCKET_CHECK(false, "index >= 0 && index < Count()");
  return Datagram{nullptr, 0, IPAddress(0u), 0, false};
}

namespace {

bool SameDestination(const DatagramRecord& a, const DatagramRecord& b) {
  return a.address == b.address && static_cast<uint16_t>(a.port) == static_cast<uint16_t>(b.port);
}

// One past the last datagram of the run that starts at `first`: datagrams to one destination,
// all of the first one's size but the last, which may be shorter but not empty (the system
// would take an empty last segment for none), within `limit` datagrams and kMaxDatagramSize
// bytes.
int RunEnd(const DatagramRecord* datagrams, int first, int count, int limit) {
  const DatagramRecord& head = datagrams[static_cast<size_t>(first)];
  const ssize_t segment = head.size;
  if (segment == 0) return first + 1;  // a segment size of 0 asks for no segmentation
  ssize_t total = segment;
  int end = first + 1;
  while (end < count && end - first < limit) {
    const DatagramRecord& next = datagrams[static_cast<size_t>(end)];
    if (!SameDestination(next, head) || next.size > segment || next.size == 0 || total + next.size > kMaxDatagramSize) {
      break;
    }
    total += next.size;
    ++end;
    if (next.size < segment) break;
  }
  return end;
}

// Sends datagrams [first, end) with sendmmsg, going on after partial results.
void SendPlain(SOCKET socket, DatagramBatch::Room& room, int first, int end, int& countSent) {
  for (size_t k = static_cast<size_t>(first); k < static_cast<size_t>(end); ++k) {
    const DatagramRecord& datagram = room.datagrams[k];
    room.addresses[k] = MakeSocketAddress(datagram.address, datagram.port);
    // The system only reads the bytes; iovec has no pointer to const.
    room.vectors[k].iov_base = const_cast<octet_t*>(datagram.data);
    room.vectors[k].iov_len = static_cast<size_t>(datagram.size);
    SetOneBufferMessage(room.messages[k].msg_hdr, room.addresses[k], room.vectors[k]);
  }
  while (first < end) {
    const int count = std::min(end - first, kMaxMessagesPerCall);
    const int sent =
        sys::SendMessages(socket, &room.messages[static_cast<size_t>(first)], static_cast<unsigned>(count));
    // A call that moves nothing without saying why must not spin.
    if (sent <= 0) ThrowSocketError(sent < 0 ? errno : EAGAIN);
    countSent += sent;
    first += sent;
  }
}

// Sends the run [first, end) as one UDP_SEGMENT send; false when the system refuses to
// segment it.
bool SendRun(SOCKET socket, DatagramBatch::Room& room, int first, int end) {
  // Datagrams that lie one after the other (as Add packs them) go as one piece.
  iovec pieces[kMaxSegmentLimit];
  size_t count = 0;
  for (size_t k = static_cast<size_t>(first); k < static_cast<size_t>(end); ++k) {
    const DatagramRecord& datagram = room.datagrams[k];
    // The system only reads the bytes; iovec has no pointer to const.
    octet_t* data = const_cast<octet_t*>(datagram.data);
    if (count > 0 && static_cast<octet_t*>(pieces[count - 1].iov_base) + pieces[count - 1].iov_len == data) {
      pieces[count - 1].iov_len += static_cast<size_t>(datagram.size);
    } else {
      pieces[count++] = iovec{data, static_cast<size_t>(datagram.size)};
    }
  }
  const DatagramRecord& head = room.datagrams[static_cast<size_t>(first)];
  sockaddr_in destination = MakeSocketAddress(head.address, head.port);
  ControlBuffer control{};
  msghdr message{};
  message.msg_name = &destination;
  message.msg_namelen = sizeof destination;
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  message.msg_control = control.bytes;
  message.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(head.size);
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  if (sys::SendMessage(socket, message) >= 0) return true;
  const int error = errno;
  if (error != EIO && error != EINVAL && error != ENOPROTOOPT) ThrowSocketException();
  // A kernel before 6.9 (or without the change) takes at most 64 segments: ask for no more.
  if (error == EINVAL && end - first > kSafeSegmentLimit) SegmentLimit().store(kSafeSegmentLimit);
  return false;
}

}  // namespace

int Socket::WriteBatch(DatagramBatch& batch) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  const DatagramBatch::LibraryView view(batch);
  DatagramBatch::Room& room = view.TheRoom();
  const int count = view.Count();
  view.CountSent() = 0;
  const int limit = SegmentLimit().load(std::memory_order_relaxed);
  int plainFirst = 0;
  int first = 0;
  while (first < count) {
    const int end = RunEnd(room.datagrams, first, count, limit);
    if (end - first < 2) {
      ++first;
      continue;
    }
    // In order: the datagrams before the run go first.
    SendPlain(m_socket, room, plainFirst, first, view.CountSent());
    if (!SendRun(m_socket, room, first, end))
      SendPlain(m_socket, room, first, end, view.CountSent());
    else
      view.CountSent() += end - first;
    first = plainFirst = end;
  }
  SendPlain(m_socket, room, plainFirst, count, view.CountSent());
  return count;
}

namespace {

bool CoalescingOn(DatagramBatch::Room& room, SOCKET socket) {
  const unsigned generation = s_coalescingGeneration.load(std::memory_order_acquire);
  if (room.coalescingSocket != socket || room.coalescingGeneration != generation) {
    int value = 0;
    room.coalescing = sys::GetIntOption(socket, SOL_UDP, UDP_GRO, value) == 0 && value != 0;
    room.coalescingSocket = socket;
    room.coalescingGeneration = generation;
  }
  return room.coalescing;
}

// The segment size that the system reports for a coalesced receive; 0 for a plain one.
ssize_t SegmentSize(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      return segment > 0 ? segment : 0;
    }
  }
  return 0;
}

// The system's cookie for `socket`; 0 when it gives none.
std::uint64_t CookieOf(SOCKET socket) {
  std::uint64_t cookie = 0;
  return sys::SocketCookie(socket, cookie) == 0 ? cookie : 0;
}

// Whether the datagrams that `room` holds came from `socket`.
bool HeldFrom(const DatagramBatch::Room& room, SOCKET socket) {
  return room.heldSocket == socket && CookieOf(socket) == room.heldCookie;
}

// The number of datagrams in a receive of `length` bytes with segment size `segment`.
int DatagramsIn(ssize_t length, ssize_t segment) {
  if (segment == 0 || length <= segment) return 1;
  return static_cast<int>((length + segment - 1) / segment);
}

}  // namespace

int Socket::ReadBatch(DatagramBatch& batch) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  const DatagramBatch::LibraryView view(batch);
  DatagramBatch::Room& room = view.TheRoom();
  // Handed to another socket, held datagrams would pass for its own; they stay for their socket.
  JNSOCKET_REQUIRE(view.Pending() == 0 || HeldFrom(room, m_socket), "batch.Pending() == 0 || HeldFrom(batch, m_socket)",
                   EINVAL);
  view.Count() = 0;
  view.CountSent() = 0;
  const bool receives = view.Pending() == 0;
  if (receives) {
    room.receivedEntries = 0;
    // With coalescing on, every receive may carry up to kMaxDatagramSize bytes.
    octet_t* base = room.incoming.get();
    size_t roomPerEntry = static_cast<size_t>(view.MaxDatagramSize());
    int entries = view.MaxDatagrams();
    if (view.MaxDatagramSize() < kMaxDatagramSize && CoalescingOn(room, m_socket)) {
      roomPerEntry = kCoalescedRoom;
      entries = room.coalescedEntries;
    }
    entries = std::min(entries, kMaxMessagesPerCall);
    for (size_t k = 0; k < static_cast<size_t>(entries); ++k) {
      room.vectors[k].iov_base = base + k * roomPerEntry;
      room.vectors[k].iov_len = roomPerEntry;
      msghdr& header = room.messages[k].msg_hdr;
      SetOneBufferMessage(header, room.addresses[k], room.vectors[k]);
      header.msg_control = room.controls[k].bytes;
      header.msg_controllen = sizeof room.controls[k].bytes;
    }
    const int received = sys::ReceiveMessages(m_socket, room.messages.data(), static_cast<unsigned>(entries));
    if (received < 0) ThrowSocketException();
    int datagrams = 0;
    for (size_t k = 0; k < static_cast<size_t>(received); ++k) {
      mmsghdr& message = room.messages[k];
      ReceivedEntry& entry = room.received[k];
      entry.data = static_cast<const octet_t*>(room.vectors[k].iov_base);
      entry.length = static_cast<ssize_t>(message.msg_len);
      entry.segment = SegmentSize(message.msg_hdr);
      entry.cut = (message.msg_hdr.msg_flags & MSG_TRUNC) != 0;
      const sockaddr_in& sender = room.addresses[k];
      const bool named = message.msg_hdr.msg_namelen >= sizeof(sockaddr_in) && sender.sin_family == AF_INET;
      entry.address = IPAddress(named ? sender.sin_addr.s_addr : 0u);
      entry.port = named ? ntohs(sender.sin_port) : 0;
      datagrams += DatagramsIn(entry.length, entry.segment);
    }
    room.receivedEntries = received;
    room.heldEntry = 0;
    room.heldOffset = 0;
    view.Pending() = datagrams;
  }
  // Hands over the received datagrams in order, as many as there is room for. Each entry is
  // gone through a segment at a time, in locals, and every record is written field by field.
  const ssize_t maxSize = view.MaxDatagramSize();
  int count = 0;
  int entryIndex = room.heldEntry;
  ssize_t offset = room.heldOffset;
  while (count < view.MaxDatagrams() && entryIndex < room.receivedEntries) {
    const ReceivedEntry& entry = room.received[static_cast<size_t>(entryIndex)];
    const ssize_t step = entry.segment > 0 ? entry.segment : entry.length;
    do {
      const ssize_t piece = std::min(step, entry.length - offset);
      const bool last = offset + piece >= entry.length;
      DatagramRecord& record = room.datagrams[static_cast<size_t>(count)];
      record.data = entry.data + offset;
      record.size = std::min(piece, maxSize);
      record.address = entry.address;
      record.port = entry.port;
      record.truncated = piece > maxSize || (last && entry.cut);
      ++count;
      offset = last ? entry.length : offset + piece;
    } while (offset < entry.length && count < view.MaxDatagrams());
    if (offset >= entry.length) {
      ++entryIndex;
      offset = 0;
    }
  }
  room.heldEntry = entryIndex;
  room.heldOffset = offset;
  view.Count() = count;
  view.Pending() -= count;
  room.added = 0;
  // Asked only when something stays held, so that an ordinary receive costs no more.
  if (receives && view.Pending() > 0) {
    room.heldSocket = m_socket;
    room.heldCookie = CookieOf(m_socket);
  }
  return view.Count();
}

void Socket::SetReceiveCoalescing(bool on) {
  JNSOCKET_REQUIRE_OPEN(m_socket);
  const int result = sys::SetIntOption(m_socket, SOL_UDP, UDP_GRO, on ? 1 : 0);
  // Whatever the outcome, batches ask the system again before their next receive.
  s_coalescingGeneration.fetch_add(1, std::memory_order_acq_rel);
  if (result != 0) ThrowSocketException();
}

}  // namespace orvo
