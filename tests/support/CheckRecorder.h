// A fixture that records check failures and trace lines instead of printing them.
#ifndef JNSOCKET_TESTS_CHECKRECORDER_H
#define JNSOCKET_TESTS_CHECKRECORDER_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnUtils/OrvoAssert>
#include <jnUtils/Tracer>

namespace orvo::test {

// While alive, check failures are recorded (and the handler returns, as the default one
// does) and trace lines are captured. The previous handler and sink come back afterwards.
class CheckRecorder {
 public:
  CheckRecorder();
  ~CheckRecorder();
  CheckRecorder(const CheckRecorder&) = delete;
  CheckRecorder& operator=(const CheckRecorder&) = delete;

  // Expression texts of the failed checks, in order.
  std::vector<std::string> Checks() const;
  // Files of the failed checks, in order.
  std::vector<std::string> CheckFiles() const;
  // Trace lines, each as the writer wrote it.
  std::vector<std::string> Traces() const;
  void Clear();

 private:
  OrvoAssertionHandler m_previousHandler;
  TraceSink m_previousSink;
};

// The text of the check that every Socket operation makes first: that the socket is open.
inline constexpr char kOpenCheck[] = "m_socket != (SOCKET)(~0)";

// A test fixture holding a CheckRecorder.
class CheckedTest : public ::testing::Test {
 protected:
  CheckRecorder recorder;
};

}  // namespace orvo::test

#endif
