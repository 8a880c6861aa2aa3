// Datagram batches against the raw system calls doing the same work: one sender thread and one
// receiver thread on separate cores move 1 M numbered datagrams over loopback, and the
// receiver counts by their numbers what never arrived.
//
// The sender stays at most a window of datagrams ahead of what the receiver has taken, so
// that a 4 MiB receive buffer never overflows and every figure is one of delivered
// datagrams; the "lost" counter says whether any did not arrive.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <jnSocket/DatagramBatch>
#include <jnSocket/Socket>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

// An even count, so that two destinations get exactly 500000 datagrams each and the shares in
// Receive add up to the whole.
constexpr uint64_t kDatagrams = 1000000;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
constexpr size_t kSlot = 2048;        // the room of one received datagram (DatagramBatch's default)
constexpr size_t kCoalesced = 65536;  // the room of one coalesced receive

// A control message buffer for one int (UDP_GRO) or uint16_t (UDP_SEGMENT).
union Control {
  // Sized for the larger of the two values. The cmsghdr member is there to give the bytes the
  // alignment that the CMSG macros rely on.
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr alignment;
};

// kRawSegmentCopy copies each datagram in from the program's own buffer, as Add does.
enum class SendKind { kWriteBatch, kRawSegment, kRawSegmentCopy, kRawSendmmsg, kWriteTo };
enum class ReceiveKind { kReadBatch, kRawRecvmmsg, kRead };

struct Workload {
  SendKind send;
  ReceiveKind receive;
  size_t size;       // bytes per datagram, the sequence number in the first 8
  int batch;         // datagrams per sending call (WriteTo: 1)
  int destinations;  // 1, or 2 in turn (no run to segment)
  bool coalescing;   // UDP_GRO on the receivers
  int receiveRoom;   // datagrams per receiving batch, and plain receives per recvmmsg
};

// The number travels in host byte order, since both ends are on the same machine, and memcpy
// avoids any need for alignment. The datagram must have room for 8 bytes.
void PutSequence(unsigned char* data, uint64_t sequence) { std::memcpy(data, &sequence, sizeof sequence); }

// What the receiver has seen, by sequence number: each destination gets every
// `destinations`-th number, in order.
struct Tally {
  // Counts every datagram seen, in order or not. The release in Saw pairs with the acquire in
  // Send.
  std::atomic<uint64_t> taken{0};  // read by the sender for its window
  uint64_t outOfOrder = 0;

  void Saw(const unsigned char* data, ssize_t size, uint64_t& next, int stride) {
    uint64_t sequence = 0;
    // A datagram too short to carry a number is treated as number 0.
    if (size >= 8) std::memcpy(&sequence, data, sizeof sequence);
    if (sequence != next) ++outOfOrder;
    // Expectation restarts from the number that came, so one gap counts once: with stride 2,
    // getting 5 where 3 was due adds one and then expects 7.
    next = sequence + static_cast<uint64_t>(stride);
    taken.fetch_add(1, std::memory_order_release);
  }
};

// The receiving side: `sockets` read in turn, each until it has its share or a receive times out.
void Receive(const Workload& w, std::vector<Socket>& sockets, Tally& tally) {
  // The second allowed CPU, while Transfer pins the sender to the first. With a single allowed CPU
  // the index finds none, and the thread stays unpinned.
  PinTo(AllowedCpu(1));
  const int n = static_cast<int>(sockets.size());
  std::vector<uint64_t> next(static_cast<size_t>(n)),
      share(static_cast<size_t>(n), kDatagrams / static_cast<uint64_t>(n));
  std::vector<uint64_t> got(static_cast<size_t>(n), 0);
  // Socket i starts at number i because Send deals the numbers out in turn. This holds across
  // calls only while the batch size is a multiple of the number of destinations, as 32 and 64 are
  // for two.
  for (int i = 0; i < n; ++i) next[static_cast<size_t>(i)] = static_cast<uint64_t>(i);
  DatagramBatch batch(w.receiveRoom, kSlot);
  const size_t room = w.coalescing ? kCoalesced : kSlot;
  // As many coalesced receives per call as the receiving batch makes room for.
  const int entries = w.coalescing ? std::max(1, static_cast<int>(w.receiveRoom * kSlot / kCoalesced)) : w.receiveRoom;
  // Both layouts take the same memory: a room of 256 datagrams gives 256 slots of 2048 bytes, or 8
  // coalesced ones of 65536, which is 512 KiB either way.
  std::vector<unsigned char> buffers(static_cast<size_t>(entries) * room);
  std::vector<mmsghdr> messages(static_cast<size_t>(entries));
  std::vector<iovec> vectors(static_cast<size_t>(entries));
  std::vector<Control> controls(static_cast<size_t>(entries));
  try {
    for (bool more = true; more;) {
      more = false;
      for (int s = 0; s < n; ++s) {
        const size_t i = static_cast<size_t>(s);
        // A socket that has its share is skipped, because one more receive on it would wait for
        // data that is not coming. The loop ends after a pass in which all sockets were skipped.
        if (got[i] >= share[i]) continue;
        more = true;
        Socket& socket = sockets[i];
        switch (w.receive) {
          case ReceiveKind::kReadBatch: {
            const int count = socket.ReadBatch(batch);
            for (int k = 0; k < count; ++k) {
              const DatagramBatch::Datagram d = batch[k];
              tally.Saw(d.data, d.size, next[i], n);
            }
            got[i] += static_cast<uint64_t>(count);
            break;
          }
          case ReceiveKind::kRawRecvmmsg: {
            for (size_t k = 0; k < static_cast<size_t>(entries); ++k) {
              vectors[k] = iovec{buffers.data() + k * room, room};
              // The headers are rebuilt before each call because recvmmsg writes into them:
              // msg_controllen comes back as the length actually used, and reusing it would leave
              // no room for the next control message.
              messages[k] = mmsghdr{};
              messages[k].msg_hdr.msg_iov = &vectors[k];
              messages[k].msg_hdr.msg_iovlen = 1;
              messages[k].msg_hdr.msg_control = controls[k].bytes;
              messages[k].msg_hdr.msg_controllen = sizeof controls[k].bytes;
            }
            // MSG_WAITFORONE blocks for the first message only and then takes what is already
            // queued, so a partly filled batch is returned instead of waited on.
            const int count = ::recvmmsg(socket.GetHandle(), messages.data(), static_cast<unsigned>(entries),
                                         MSG_WAITFORONE, nullptr);
            // A timeout arrives here as an error. Returning leaves the tally short, and Transfer
            // reports the difference as lost.
            if (count < 0) return;
            for (size_t k = 0; k < static_cast<size_t>(count); ++k) {
              const ssize_t length = messages[k].msg_len;
              // Without a UDP_GRO control message the buffer holds one datagram, so the segment is
              // the whole length.
              ssize_t segment = length;
              msghdr& header = messages[k].msg_hdr;
              for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                  int value = 0;
                  std::memcpy(&value, CMSG_DATA(c), sizeof value);
                  segment = value;
                }
              }
              // A coalesced length of 3500 with segment 1400 is seen as datagrams at 0, 1400 and
              // 2800, the last of 700 bytes. The test for offset 0 lets an empty datagram count
              // once, and the break below keeps a zero segment from looping forever.
              for (ssize_t offset = 0; offset < length || offset == 0; offset += segment) {
                tally.Saw(buffers.data() + k * room + static_cast<size_t>(offset), std::min(segment, length - offset),
                          next[i], n);
                ++got[i];
                if (segment == 0) break;
              }
            }
            break;
          }
          case ReceiveKind::kRead: {
            const ssize_t size = socket.Read(buffers.data(), static_cast<ssize_t>(room));
            tally.Saw(buffers.data(), size, next[i], n);
            // One Read is counted as one datagram, so this kind belongs with workloads that have
            // coalescing off.
            ++got[i];
            break;
          }
        }
      }
    }
  } catch (const SocketException&) {
    // A receive timed out: what did not come counts as lost.
  }
}

// The sending side, on the benchmark's thread.
void Send(const Workload& w, Socket& socket, const int* ports, const Tally& tally, uint64_t window) {
  const int batchSize = w.batch;
  DatagramBatch batch(batchSize, static_cast<ssize_t>(w.size));
  std::vector<unsigned char> source(w.size, 0x5a);
  std::vector<unsigned char> buffers(static_cast<size_t>(batchSize) * w.size, 0x5a);
  std::vector<mmsghdr> messages(static_cast<size_t>(batchSize));
  std::vector<iovec> vectors(static_cast<size_t>(batchSize));
  std::vector<sockaddr_in> addresses(static_cast<size_t>(batchSize));
  // The headers for sendmmsg are built once, as only the numbers inside the buffers change between
  // batches. Entry k points at slot k, and the addresses alternate when there are two
  // destinations.
  for (size_t k = 0; k < static_cast<size_t>(batchSize); ++k) {
    vectors[k] = iovec{buffers.data() + k * w.size, w.size};
    addresses[k] = LoopbackAddress(ports[k % static_cast<size_t>(w.destinations)]);
    messages[k].msg_hdr.msg_name = &addresses[k];
    messages[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages[k].msg_hdr.msg_iov = &vectors[k];
    messages[k].msg_hdr.msg_iovlen = 1;
  }
  // One segmented send carries as many whole datagrams as fit in 65507 bytes, at most 128.
  const int perSegmentedSend = std::min<int>(128, static_cast<int>(65507 / w.size));
  const SOCKET handle = socket.GetHandle();
  for (uint64_t first = 0; first < kDatagrams; first += static_cast<uint64_t>(batchSize)) {
    // The last batch may be short: with 92 per batch, 10869 full ones carry 999948 datagrams and
    // 52 remain.
    const int count = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(batchSize), kDatagrams - first));
    // Holds the batch back until all of it fits in the window. With a window of 748, the batch of
    // 92 starting at 736 would reach 828, so it waits until 80 have been taken.
    while (first + static_cast<uint64_t>(count) > tally.taken.load(std::memory_order_acquire) + window) {
      std::this_thread::yield();
    }
    switch (w.send) {
      case SendKind::kWriteBatch:
        batch.Clear();
        for (int k = 0; k < count; ++k) {
          PutSequence(source.data(), first + static_cast<uint64_t>(k));
          batch.Add(source.data(), static_cast<ssize_t>(w.size), Loopback(),
                    ports[static_cast<size_t>(k % w.destinations)]);
        }
        socket.WriteBatch(batch);
        break;
      case SendKind::kRawSegment:
      case SendKind::kRawSegmentCopy:
        for (int k = 0; k < count; ++k) {
          unsigned char* place = &buffers[static_cast<size_t>(k) * w.size];
          if (w.send == SendKind::kRawSegmentCopy) {
            PutSequence(source.data(), first + static_cast<uint64_t>(k));
            std::memcpy(place, source.data(), w.size);
          } else {
            // Only the 8 bytes of the number are written, straight into the send buffer. The
            // filler stays from the set-up, which is the copy that kRawSegmentCopy pays for and
            // this kind does not.
            PutSequence(place, first + static_cast<uint64_t>(k));
          }
        }
        // At 1400 bytes, 65507 / 1400 allows 46 datagrams per send, so a batch of 92 takes two
        // calls. At 64 bytes the cap of 128 applies and a batch of 128 takes one.
        for (int k = 0; k < count; k += perSegmentedSend) {
          const int run = std::min(perSegmentedSend, count - k);
          Control control{};
          iovec vector{&buffers[static_cast<size_t>(k) * w.size], static_cast<size_t>(run) * w.size};
          msghdr message{};
          // The whole run goes to a single address, so the segmented kinds need a workload with
          // one destination.
          message.msg_name = &addresses[0];
          message.msg_namelen = sizeof(sockaddr_in);
          message.msg_iov = &vector;
          message.msg_iovlen = 1;
          message.msg_control = control.bytes;
          // The length covers just the uint16_t, although the buffer has room for an int. It must
          // be set before CMSG_FIRSTHDR, which returns null when the length is too small for a
          // header.
          message.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
          cmsghdr* header = CMSG_FIRSTHDR(&message);
          header->cmsg_level = SOL_UDP;
          header->cmsg_type = UDP_SEGMENT;
          header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          // The kernel cuts the run into datagrams of this size. As the run is a whole multiple of
          // it, no datagram comes out shorter.
          const uint16_t segment = static_cast<uint16_t>(w.size);
          std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
          if (::sendmsg(handle, &message, MSG_NOSIGNAL) < 0) return;
        }
        break;
      case SendKind::kRawSendmmsg:
        for (int k = 0; k < count; ++k)
          PutSequence(&buffers[static_cast<size_t>(k) * w.size], first + static_cast<uint64_t>(k));
        // sendmmsg may accept fewer messages than offered, so the next call starts at the first
        // one not sent.
        for (int k = 0; k < count;) {
          const int sent =
              ::sendmmsg(handle, &messages[static_cast<size_t>(k)], static_cast<unsigned>(count - k), MSG_NOSIGNAL);
          if (sent <= 0) return;
          k += sent;
        }
        break;
      case SendKind::kWriteTo:
        // The batch size is 1 for this kind, so `first` is itself the datagram's number and also
        // picks the destination.
        PutSequence(source.data(), first);
        socket.WriteTo(source.data(), static_cast<ssize_t>(w.size), Loopback(),
                       ports[first % static_cast<uint64_t>(w.destinations)]);
        break;
    }
  }
}

void Transfer(benchmark::State& state, Workload w) {
  PinTo(AllowedCpu(0));
  std::vector<Socket> receivers;
  int ports[2] = {0, 0};
  for (int i = 0; i < w.destinations; ++i) {
    receivers.emplace_back(RawSocketLikeLibrary(SOCK_DGRAM).Release());
    ::setsockopt(receivers.back().GetHandle(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    receivers.back().Bind(Loopback(), 0);
    receivers.back().SetReadTimeout(1000);
    if (w.coalescing) receivers.back().SetReceiveCoalescing(true);
    ports[i] = receivers.back().GetLocalPort();
  }
  Socket sender(RawSocketLikeLibrary(SOCK_DGRAM).Release());
  sender.Bind(Loopback(), 0);
  // What 4 MiB of receive buffer holds with room to spare, in datagrams of this size.
  const uint64_t window = std::clamp<uint64_t>(1024 * 1024 / w.size, 256, 4096);
  // Created once, outside the loop, and declared after the receivers, so that its destructor joins
  // the thread before the sockets go away.
  Worker receiving;
  uint64_t lost = 0, outOfOrder = 0;
  for (auto _ : state) {
    Tally tally;
    const Clock::time_point start = Clock::now();
    // The job holds references to this iteration's locals, so Wait has to return before the tally
    // goes out of scope.
    receiving.Start([&] { Receive(w, receivers, tally); });
    Send(w, sender, ports, tally, window);
    receiving.Wait();
    // The time runs until the receiver is done, not just until the last send, so a receive that
    // times out is part of it.
    state.SetIterationTime(Seconds(start));
    lost += kDatagrams - tally.taken.load();
    // The plain counter can be read here because Wait has synchronized with the receiver through
    // the Worker's mutex.
    outOfOrder += tally.outOfOrder;
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["out_of_order"] = static_cast<double>(outOfOrder);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDatagrams));
  // An error keeps the run out of RatioReporter's seconds, so a round with losses does not enter
  // the ratio table.
  if (lost != 0) state.SkipWithError("datagrams lost");
}

void Register() {
  // The name is what ties a workload to the table: the comparisons below refer to it by the same
  // text, and a name that matches no result drops its line.
  struct Case {
    const char* name;
    Workload workload;
  };
  const Case cases[] = {
      {"Mixed32/Batch", {SendKind::kWriteBatch, ReceiveKind::kReadBatch, 1400, 32, 2, false, 32}},
      {"Mixed32/Raw", {SendKind::kRawSendmmsg, ReceiveKind::kRawRecvmmsg, 1400, 32, 2, false, 32}},
      {"Mixed64/Batch", {SendKind::kWriteBatch, ReceiveKind::kReadBatch, 1400, 64, 2, false, 64}},
      {"Mixed64/Raw", {SendKind::kRawSendmmsg, ReceiveKind::kRawRecvmmsg, 1400, 64, 2, false, 64}},
      {"Plain1400/WriteBatch", {SendKind::kWriteBatch, ReceiveKind::kRawRecvmmsg, 1400, 92, 1, false, 256}},
      {"Plain1400/RawSegment", {SendKind::kRawSegment, ReceiveKind::kRawRecvmmsg, 1400, 92, 1, false, 256}},
      {"Plain1400/RawSegmentCopy", {SendKind::kRawSegmentCopy, ReceiveKind::kRawRecvmmsg, 1400, 92, 1, false, 256}},
      {"Plain1400/WriteTo", {SendKind::kWriteTo, ReceiveKind::kRawRecvmmsg, 1400, 1, 1, false, 256}},
      {"Coalesced1400/Batch", {SendKind::kWriteBatch, ReceiveKind::kReadBatch, 1400, 92, 1, true, 256}},
      {"Coalesced1400/Raw", {SendKind::kRawSegment, ReceiveKind::kRawRecvmmsg, 1400, 92, 1, true, 256}},
      {"Coalesced1400/RawCopy", {SendKind::kRawSegmentCopy, ReceiveKind::kRawRecvmmsg, 1400, 92, 1, true, 256}},
      {"Coalesced1400/WriteToRead", {SendKind::kWriteTo, ReceiveKind::kRead, 1400, 1, 1, false, 256}},
      {"Coalesced64/Batch", {SendKind::kWriteBatch, ReceiveKind::kReadBatch, 64, 128, 1, true, 256}},
      {"Coalesced64/Raw", {SendKind::kRawSegment, ReceiveKind::kRawRecvmmsg, 64, 128, 1, true, 256}},
      {"Coalesced64/RawCopy", {SendKind::kRawSegmentCopy, ReceiveKind::kRawRecvmmsg, 64, 128, 1, true, 256}},
      {"Coalesced64/WriteToRead", {SendKind::kWriteTo, ReceiveKind::kRead, 64, 1, 1, false, 256}},
  };
  for (const Case& c : cases) {
    // Each repetition is one timed round of all the datagrams, which is why the comparisons give n
    // as the work per iteration.
    RegisterTimedRounds(c.name, 1, Transfer, c.workload);
  }
  const double n = static_cast<double>(kDatagrams);
  const Measure items = Measure::kItemsPerSecond;
  // The last value is the lowest acceptable ratio of library rate to raw rate: 0.97 allows the
  // library to be 3% slower.
  AddComparison({"mixed, batch 32 vs sendmmsg/recvmmsg", "Mixed32/Batch", "Mixed32/Raw", items, n, 0.97});
  AddComparison({"mixed, batch 64 vs sendmmsg/recvmmsg", "Mixed64/Batch", "Mixed64/Raw", items, n, 0.97});
  AddComparison({"1400 B WriteBatch vs UDP_SEGMENT", "Plain1400/WriteBatch", "Plain1400/RawSegment", items, n, 0.95});
  AddComparison({"1400 B WriteBatch vs WriteTo", "Plain1400/WriteBatch", "Plain1400/WriteTo", items, n, 2.5});
  AddComparison({"1400 B batches vs SEGMENT+GRO", "Coalesced1400/Batch", "Coalesced1400/Raw", items, n, 0.95});
  // Here the raw side is the library's own one-datagram calls, so the target asks for a speed-up
  // of at least five times.
  AddComparison({"1400 B batches vs WriteTo+Read", "Coalesced1400/Batch", "Coalesced1400/WriteToRead", items, n, 5});
  AddComparison({"64 B batches vs SEGMENT+GRO", "Coalesced64/Batch", "Coalesced64/Raw", items, n, 0.95});
  // For information: against raw senders that copy each datagram in from their own buffer, as Add does.
  AddComparison(
      {"1400 B WriteBatch vs SEGMENT, copy", "Plain1400/WriteBatch", "Plain1400/RawSegmentCopy", items, n, 0});
  AddComparison({"1400 B batches vs S+GRO, copy", "Coalesced1400/Batch", "Coalesced1400/RawCopy", items, n, 0});
  AddComparison({"64 B batches vs S+GRO, copy", "Coalesced64/Batch", "Coalesced64/RawCopy", items, n, 0});
  AddComparison({"64 B batches vs WriteTo+Read", "Coalesced64/Batch", "Coalesced64/WriteToRead", items, n, 20});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  // Registration comes first, since the run sees only benchmarks already registered, and the table
  // only comparisons already added.
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
