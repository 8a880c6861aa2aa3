// Scripted fakes of IInputStream and IDuplexStream: they give results from a list, fill read
// buffers with a known byte pattern and record every call with its arguments.
#ifndef JNSOCKET_TESTS_SCRIPTEDSTREAMS_H
#define JNSOCKET_TESTS_SCRIPTEDSTREAMS_H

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

// An exception of a type the library knows nothing about; `tag` tells one throw from another.
struct ForeignError {
  int tag;
};

// One scripted step: a result to give, or (when `raise` is set) an exception to throw.
template <typename Result>
struct ScriptStep {
  // Implicit, so that a script reads as a plain list of results.
  ScriptStep(Result r) : result(r) {}
  Result result{};
  std::function<void()> raise;
};

template <typename Result>
ScriptStep<Result> Throwing(std::function<void()> raise) {
  ScriptStep<Result> step(Result{});
  step.raise = std::move(raise);
  return step;
}

// Fills `count` bytes at `buffer` with the pattern from `*offset` on, and moves the offset.
inline void FillPattern(void* buffer, ssize_t count, uint64_t* offset, std::vector<octet_t>* given) {
  octet_t* p = static_cast<octet_t*>(buffer);
  for (ssize_t i = 0; i < count; ++i) {
    p[i] = PatternByte((*offset)++);
    given->push_back(p[i]);
  }
}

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
  ScriptedInputStream(std::initializer_list<ScriptStep<ssize_t>> script) : m_script(script) {}
  void Add(ScriptStep<ssize_t> step) { m_script.push_back(std::move(step)); }

  ssize_t ReadStream(void* buffer, ssize_t numBytes) override {
    m_reads.push_back({buffer, numBytes});
    if (m_script.empty()) return 0;
    ScriptStep<ssize_t> step = std::move(m_script.front());
    m_script.pop_front();
    if (step.raise) step.raise();
    if (step.result > 0 && step.result <= numBytes) FillPattern(buffer, step.result, &m_offset, &m_given);
    return step.result;
  }

  const std::vector<ReadCall>& Reads() const { return m_reads; }
  size_t ReadCount() const { return m_reads.size(); }
  const std::vector<octet_t>& Given() const { return m_given; }

 private:
  std::deque<ScriptStep<ssize_t>> m_script;
  std::vector<ReadCall> m_reads;
  std::vector<octet_t> m_given;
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

  ScriptedDuplexStream() = default;
  ~ScriptedDuplexStream() = default;

  std::deque<ScriptStep<ssize_t>> readScript;
  std::deque<ScriptStep<bool>> writeScript;
  std::deque<ScriptStep<bool>> flushScript;

  void DestroyDuplexStream() override { Note(DuplexCall(kDestroy)); }
  void CloseDuplexStream() override { Note(DuplexCall(kClose)); }
  ssize_t ReadDuplexStream(octet_t* buffer, ssize_t numBytes) override {
    Note(DuplexCall(kRead, buffer, numBytes));
    ssize_t result = Next(&readScript, ssize_t{0});
    if (result > 0 && result <= numBytes) FillPattern(buffer, result, &m_offset, &m_given);
    return result;
  }
  bool WriteDuplexStream(const octet_t* buffer, ssize_t numBytes) override {
    DuplexCall call(kWrite, buffer, numBytes);
    if (buffer != nullptr && numBytes > 0) call.bytes.assign(buffer, buffer + numBytes);
    Note(std::move(call));
    return Next(&writeScript, true);
  }
  bool FlushDuplexStream() override {
    Note(DuplexCall(kFlush));
    return Next(&flushScript, true);
  }
  void IndicateNoMoreToWrite() override { Note(DuplexCall(kIndicateNoMoreToWrite)); }
  void BlockUntilAllDataSent() override { Note(DuplexCall(kBlockUntilAllDataSent)); }

  const std::vector<DuplexCall>& Calls() const { return m_calls; }
  size_t CallCount() const { return m_calls.size(); }
  size_t Count(Operation operation) const { return m_counts[operation]; }
  // The calls of one operation, in order.
  std::vector<DuplexCall> CallsOf(Operation operation) const {
    std::vector<DuplexCall> calls;
    for (const DuplexCall& call : m_calls) {
      if (call.operation == operation) calls.push_back(call);
    }
    return calls;
  }
  // Everything offered to WriteDuplexStream, in order.
  std::vector<octet_t> Written() const {
    std::vector<octet_t> bytes;
    for (const DuplexCall& call : m_calls) bytes.insert(bytes.end(), call.bytes.begin(), call.bytes.end());
    return bytes;
  }
  // The bytes the reads handed out so far.
  const std::vector<octet_t>& Given() const { return m_given; }

 private:
  void Note(DuplexCall call) {
    ++m_counts[call.operation];
    m_calls.push_back(std::move(call));
  }
  template <typename Result>
  static Result Next(std::deque<ScriptStep<Result>>* script, Result whenUsedUp) {
    if (script->empty()) return whenUsedUp;
    ScriptStep<Result> step = std::move(script->front());
    script->pop_front();
    if (step.raise) step.raise();
    return step.result;
  }

  std::vector<DuplexCall> m_calls;
  size_t m_counts[kOperationCount] = {};
  std::vector<octet_t> m_given;
  uint64_t m_offset = 0;
};

}  // namespace orvo::test

#endif
