// Scripted fakes of IInputStream and IDuplexStream: they give results from a list, fill read
// buffers with a known byte pattern and record every call with its arguments.
#ifndef JNSOCKET_TESTS_SCRIPTEDSTREAMS_H
#define JNSOCKET_TESTS_SCRIPTEDSTREAMS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include <jnSocket/DuplexStream>
#include <jnUtils/StreamInterfaces>

namespace orvo::test {

// The byte a scripted stream gives at `offset` of its output, counted from its first byte.
inline octet_t PatternByte(uint64_t offset) {
  uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull;
  return static_cast<octet_t>(x >> 56);
}

// The first `count` bytes of the pattern.
inline std::vector<octet_t> PatternBytes(uint64_t count) {
  std::vector<octet_t> bytes(count);
  for (uint64_t i = 0; i < count; ++i) bytes[i] = PatternByte(i);
  return bytes;
}

// An exception of a type the library knows nothing about; `tag` tells one throw from another.
struct ForeignError {
  int tag;
};

// One scripted step: a result to give, an exception to throw (`raise`, see Throwing), or bytes
// to give over as many reads as they take (see Supply).
template <typename Result>
struct ScriptStep {
  // Implicit, so that a script reads as a plain list of results.
  ScriptStep(Result r) : result(r) {}
  Result result{};
  std::function<void()> raise;
  bool supplies = false;
  uint64_t left = 0;  // when `supplies`: the bytes still to give
};

template <typename Result>
ScriptStep<Result> Throwing(std::function<void()> raise) {
  ScriptStep<Result> step(Result{});
  step.raise = std::move(raise);
  return step;
}

// A read step that gives `total` bytes in as many reads as they take, each read as many as it
// asks for (or as are left); the script goes on after the last of them.
inline ScriptStep<ssize_t> Supply(uint64_t total) {
  ScriptStep<ssize_t> step(0);
  step.supplies = true;
  step.left = total;
  return step;
}

// What a scripted stream keeps of its calls. kCountsOnly keeps the numbers alone, so that the
// stream allocates nothing of its own while it is used (for allocation counts).
enum class Record { kEveryCall, kCountsOnly };

namespace detail {

// Fills `count` bytes at `buffer` with the pattern from `*offset` on, and moves the offset.
inline void FillPattern(void* buffer, ssize_t count, uint64_t* offset) {
  octet_t* p = static_cast<octet_t*>(buffer);
  for (ssize_t i = 0; i < count; ++i) p[i] = PatternByte((*offset)++);
}

// The result of the next step (`whenUsedUp` once the script is used up), after its exception.
template <typename Result>
Result NextResult(std::deque<ScriptStep<Result>>* script, Result whenUsedUp) {
  if (script->empty()) return whenUsedUp;
  ScriptStep<Result> step = std::move(script->front());
  script->pop_front();
  if (step.raise) step.raise();
  return step.result;
}

// One read of at most `numBytes` into `buffer`: the count the script gives (0 once used up).
// A positive count no larger than the request fills that many bytes of the pattern.
inline ssize_t NextRead(std::deque<ScriptStep<ssize_t>>* script, void* buffer, ssize_t numBytes, uint64_t* offset) {
  ssize_t result = 0;
  if (!script->empty() && script->front().supplies) {
    ScriptStep<ssize_t>& step = script->front();
    result = numBytes < 0 ? 0 : static_cast<ssize_t>(std::min<uint64_t>(step.left, static_cast<uint64_t>(numBytes)));
    step.left -= static_cast<uint64_t>(result);
    if (step.left == 0) script->pop_front();
  } else {
    result = NextResult(script, ssize_t{0});
  }
  if (result > 0 && result <= numBytes) FillPattern(buffer, result, offset);
  return result;
}

}  // namespace detail

// An input stream whose reads give the scripted counts in turn (0 once the script is used up).
// A positive count no larger than the request fills that many bytes at the start of the
// caller's buffer with the pattern; the bytes handed out so far are in Given().
class ScriptedInputStream final : public IInputStream {
 public:
  struct ReadCall {
    const void* buffer;
    ssize_t numBytes;
  };

  ScriptedInputStream() = default;
  ScriptedInputStream(std::initializer_list<ScriptStep<ssize_t>> script, Record record = Record::kEveryCall)
      : m_script(script), m_record(record) {}
  void Add(ScriptStep<ssize_t> step) { m_script.push_back(std::move(step)); }
  // Goes on with the pattern from `offset`, as a stream that has given that many bytes already.
  void SkipTo(uint64_t offset) { m_offset = offset; }

  ssize_t ReadStream(void* buffer, ssize_t numBytes) override {
    ++m_readCount;
    if (m_record == Record::kEveryCall) m_reads.push_back({buffer, numBytes});
    return detail::NextRead(&m_script, buffer, numBytes, &m_offset);
  }

  // Every read, in order (none under Record::kCountsOnly).
  const std::vector<ReadCall>& Reads() const { return m_reads; }
  size_t ReadCount() const { return m_readCount; }
  std::vector<octet_t> Given() const { return PatternBytes(m_offset); }

 private:
  std::deque<ScriptStep<ssize_t>> m_script;
  Record m_record = Record::kEveryCall;
  std::vector<ReadCall> m_reads;
  size_t m_readCount = 0;
  uint64_t m_offset = 0;
};

// A duplex stream that records every call. Reads give the scripted counts (0 once used up) and
// fill the buffer like ScriptedInputStream; writes and flushes give the scripted results (true
// once used up); the other operations only count.
class ScriptedDuplexStream final : public IDuplexStream {
 public:
  enum Operation { kDestroy, kClose, kRead, kWrite, kFlush, kIndicateNoMoreToWrite, kBlockUntilAllDataSent };
  static constexpr int kOperationCount = 7;

  struct DuplexCall {
    explicit DuplexCall(Operation op, const void* buf = nullptr, ssize_t count = 0)
        : operation(op), buffer(buf), numBytes(count) {}
    Operation operation;
    const void* buffer = nullptr;  // read and write
    ssize_t numBytes = 0;          // read and write
    std::vector<octet_t> bytes;    // write: the bytes offered
  };

  explicit ScriptedDuplexStream(Record record = Record::kEveryCall) : m_record(record) {}
  ~ScriptedDuplexStream() = default;

  std::deque<ScriptStep<ssize_t>> readScript;
  std::deque<ScriptStep<bool>> writeScript;
  std::deque<ScriptStep<bool>> flushScript;

  void DestroyDuplexStream() override { Note(kDestroy); }
  void CloseDuplexStream() override { Note(kClose); }
  ssize_t ReadDuplexStream(octet_t* buffer, ssize_t numBytes) override {
    Note(kRead, buffer, numBytes);
    return detail::NextRead(&readScript, buffer, numBytes, &m_offset);
  }
  bool WriteDuplexStream(const octet_t* buffer, ssize_t numBytes) override {
    Note(kWrite, buffer, numBytes);
    if (numBytes > 0) m_writtenCount += static_cast<uint64_t>(numBytes);
    return detail::NextResult(&writeScript, true);
  }
  bool FlushDuplexStream() override {
    Note(kFlush);
    return detail::NextResult(&flushScript, true);
  }
  void IndicateNoMoreToWrite() override { Note(kIndicateNoMoreToWrite); }
  void BlockUntilAllDataSent() override { Note(kBlockUntilAllDataSent); }

  // Every call, in order (none under Record::kCountsOnly).
  const std::vector<DuplexCall>& Calls() const { return m_calls; }
  size_t CallCount() const { return m_callCount; }
  size_t Count(Operation operation) const { return m_counts[operation]; }
  // The calls of one operation, in order.
  std::vector<DuplexCall> CallsOf(Operation operation) const {
    std::vector<DuplexCall> calls;
    for (const DuplexCall& call : m_calls) {
      if (call.operation == operation) calls.push_back(call);
    }
    return calls;
  }
  // Everything offered to WriteDuplexStream, in order (nothing under Record::kCountsOnly).
  std::vector<octet_t> Written() const {
    std::vector<octet_t> bytes;
    for (const DuplexCall& call : m_calls) bytes.insert(bytes.end(), call.bytes.begin(), call.bytes.end());
    return bytes;
  }
  // The number of bytes offered to WriteDuplexStream.
  uint64_t WrittenCount() const { return m_writtenCount; }
  // The bytes the reads handed out so far.
  std::vector<octet_t> Given() const { return PatternBytes(m_offset); }

 private:
  void Note(Operation operation, const octet_t* buffer = nullptr, ssize_t numBytes = 0) {
    ++m_counts[operation];
    ++m_callCount;
    if (m_record == Record::kCountsOnly) return;
    DuplexCall call(operation, buffer, numBytes);
    if (operation == kWrite && buffer != nullptr && numBytes > 0) call.bytes.assign(buffer, buffer + numBytes);
    m_calls.push_back(std::move(call));
  }

  Record m_record;
  std::vector<DuplexCall> m_calls;
  size_t m_callCount = 0;
  size_t m_counts[kOperationCount] = {};
  uint64_t m_writtenCount = 0;
  uint64_t m_offset = 0;
};

}  // namespace orvo::test

#endif
