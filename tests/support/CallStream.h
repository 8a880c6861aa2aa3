// An xostream that records which of its puts each write went to.
#ifndef JNSOCKET_TESTS_CALLSTREAM_H
#define JNSOCKET_TESTS_CALLSTREAM_H

#include <string>
#include <vector>

#include <jnUtils/xostream>

namespace orvo::test {

// Each write is one entry: "s:<text>" for put(const char*, n), "i:<value>" for put(int),
// "c:<char>" for put(char).
class CallStream : public xostream {
 public:
  xostream& put(const char* s, ssize_t n) override {
    calls.push_back("s:" + std::string(s, static_cast<size_t>(n)));
    return *this;
  }
  xostream& put(int v) override {
    calls.push_back("i:" + std::to_string(v));
    return *this;
  }
  xostream& put(char c) override {
    calls.push_back(std::string("c:") + c);
    return *this;
  }
  std::vector<std::string> calls;
};

}  // namespace orvo::test

#endif
