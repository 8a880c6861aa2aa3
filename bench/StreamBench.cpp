// The duplex pump against a plain loop that copies the same chunks between the same
// in-memory buffers.
#include <algorithm>
#include <cstring>
#include <vector>

#include <jnSocket/DuplexStream>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

constexpr size_t kTotal = 1024 * 1024;
constexpr ssize_t kChunk = 8192;  // what WriteStreamToDuplexStream reads at a time

// Yields the bytes of a buffer, as many as asked for per read.
class MemoryInputStream : public IInputStream {
 public:
  explicit MemoryInputStream(const std::vector<octet_t>& bytes) : m_bytes(bytes) {}
  void Rewind() { m_position = 0; }
  ssize_t ReadStream(void* buffer, ssize_t numBytes) override {
    size_t n = std::min(static_cast<size_t>(numBytes), m_bytes.size() - m_position);
    std::memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    return static_cast<ssize_t>(n);
  }

 private:
  const std::vector<octet_t>& m_bytes;
  size_t m_position = 0;
};

// Reads come from one buffer, writes go into another.
class MemoryDuplexStream : public IDuplexStream {
 public:
  MemoryDuplexStream(const std::vector<octet_t>& source, std::vector<octet_t>& sink) : m_source(source), m_sink(sink) {}
  void Rewind() { m_readPosition = m_writePosition = 0; }
  size_t Written() const { return m_writePosition; }

  void DestroyDuplexStream() override {}
  void CloseDuplexStream() override {}
  ssize_t ReadDuplexStream(octet_t* buffer, ssize_t numBytes) override {
    size_t n = std::min(static_cast<size_t>(numBytes), m_source.size() - m_readPosition);
    std::memcpy(buffer, m_source.data() + m_readPosition, n);
    m_readPosition += n;
    return static_cast<ssize_t>(n);
  }
  bool WriteDuplexStream(const octet_t* buffer, ssize_t numBytes) override {
    std::memcpy(m_sink.data() + m_writePosition, buffer, static_cast<size_t>(numBytes));
    m_writePosition += static_cast<size_t>(numBytes);
    return true;
  }
  bool FlushDuplexStream() override { return true; }
  void IndicateNoMoreToWrite() override {}
  void BlockUntilAllDataSent() override {}

 private:
  const std::vector<octet_t>& m_source;
  std::vector<octet_t>& m_sink;
  size_t m_readPosition = 0;
  size_t m_writePosition = 0;
};

struct Buffers {
  std::vector<octet_t> source = std::vector<octet_t>(kTotal, 0x5a);
  std::vector<octet_t> sink = std::vector<octet_t>(kTotal);
};

// WriteStreamToDuplexStream from a memory input stream into a memory duplex stream.
void PumpLibrary(benchmark::State& state) {
  Buffers buffers;
  MemoryInputStream input(buffers.source);
  MemoryDuplexStream output(buffers.source, buffers.sink);
  for (auto _ : state) {
    input.Rewind();
    output.Rewind();
    if (!WriteStreamToDuplexStream(&output, &input) || output.Written() != kTotal) state.SkipWithError("pump failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The plain loop: each chunk copied from the source into a stack buffer and on into the sink.
void CopyLoop(benchmark::State& state) {
  Buffers buffers;
  octet_t chunk[kChunk];
  for (auto _ : state) {
    for (size_t position = 0; position < kTotal; position += kChunk) {
      size_t n = std::min(static_cast<size_t>(kChunk), kTotal - position);
      std::memcpy(chunk, buffers.source.data() + position, n);
      benchmark::DoNotOptimize(chunk);
      std::memcpy(buffers.sink.data() + position, chunk, n);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void Register() {
  benchmark::RegisterBenchmark("Pump/Library", PumpLibrary)->MinTime(0.2)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Pump/Raw", CopyLoop)->MinTime(0.2)->Unit(benchmark::kMicrosecond);
  AddComparison({"pump 1 MiB in 8 KiB chunks", "Pump/Library", "Pump/Raw", Measure::kBytesPerSecond,
                 static_cast<double>(kTotal), 0.95});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
