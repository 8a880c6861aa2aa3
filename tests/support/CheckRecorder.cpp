/*
 * Redirects the process-wide assertion handler and trace sink into one static record for as long
 * as a recorder lives, then puts the previous ones back. The callbacks are plain functions without
 * a context argument, so they reach the record through a function-local static, and its mutex lets
 * threads under test report while a test reads.
 */
#include "support/CheckRecorder.h"

#include <mutex>

namespace orvo::test {

namespace {

struct Record {
  std::mutex mutex;
  std::vector<std::string> checks;
  std::vector<std::string> files;
  std::vector<std::string> traces;
};

Record& TheRecord() {
  static Record record;
  return record;
}

void RecordCheck(const char* expression, const char* file, int) {
  Record& r = TheRecord();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.checks.emplace_back(expression);
  r.files.emplace_back(file);
}

void RecordTrace(const char* text, ssize_t length) {
  Record& r = TheRecord();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.traces.emplace_back(text, static_cast<size_t>(length));
}

}  // namespace

// Clearing drops what an earlier recorder left, since the record outlives each of them.
CheckRecorder::CheckRecorder()
    : m_previousHandler(SetOrvoAssertionHandler(&RecordCheck)), m_previousSink(SetTraceSink(&RecordTrace)) {
  Clear();
}

CheckRecorder::~CheckRecorder() {
  SetOrvoAssertionHandler(m_previousHandler);
  SetTraceSink(m_previousSink);
}

// The copy is made before the lock is released, so later failures don't alter it.
std::vector<std::string> CheckRecorder::Checks() const {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  return TheRecord().checks;
}

std::vector<std::string> CheckRecorder::CheckFiles() const {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  return TheRecord().files;
}

std::vector<std::string> CheckRecorder::Traces() const {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  return TheRecord().traces;
}

void CheckRecorder::Clear() {
  std::lock_guard<std::mutex> lock(TheRecord().mutex);
  TheRecord().checks.clear();
  TheRecord().files.clear();
  TheRecord().traces.clear();
}

}  // namespace orvo::test
