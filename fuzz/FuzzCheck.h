// What the fuzz targets share: a property check that stops the run, and hooks that turn any
// check failure or trace line of the library into a finding.
#ifndef JNSOCKET_FUZZ_FUZZCHECK_H
#define JNSOCKET_FUZZ_FUZZCHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jnUtils/OrvoAssert>
#include <jnUtils/Tracer>
#include <jnUtils/xstring>

// Aborts with the property's text when it does not hold; libFuzzer and the replay main both
// treat the abort as a finding.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

namespace orvo::fuzz {

// The parsers report bad text only through their results: a check failure or a trace line
// from them is a finding too.
inline void InstallStrictHooks() {
  static const bool installed = [] {
    SetOrvoAssertionHandler([](const char* expression, const char* file, int line) {
      std::fprintf(stderr, "unexpected check failure: %s, file %s, line %d\n", expression, file, line);
      std::abort();
    });
    SetTraceSink([](const char* text, ssize_t length) {
      std::fprintf(stderr, "unexpected trace line: %.*s\n", static_cast<int>(length), text);
      std::abort();
    });
    return true;
  }();
  (void)installed;
}

// The input twice, for a parser and its model: a std::string (terminated, for the system's
// parsers) and an xstring of exactly the same bytes, NULs included.
struct TextInput {
  TextInput(const uint8_t* data, size_t size)
      : text(reinterpret_cast<const char*>(data), size), input(text.data(), static_cast<ssize_t>(text.size())) {}
  // The parser under test left the bytes it was given as they were.
  bool Unchanged() const {
    return input.size() == static_cast<ssize_t>(text.size()) &&
           std::memcmp(input.data(), text.data(), text.size()) == 0;
  }
  const std::string text;
  const xstring input;
};

}  // namespace orvo::fuzz

#endif  // JNSOCKET_FUZZ_FUZZCHECK_H
