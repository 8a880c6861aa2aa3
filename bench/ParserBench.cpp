// The address text parsers against inet_pton, inet_aton and inet_addr, over one fixed
// table of valid and invalid texts.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jnSocket/Socket>
#include <jnUtils/SubString>

#include "BenchSupport.h"

namespace orvo::bench {
namespace {

// About 1000 texts of at most 15 characters (so that building an xstring of one never
// allocates), two thirds of them valid dotted quads, shuffled from a fixed seed.
std::vector<std::string> MakeTexts() {
  std::mt19937 random(20240607);
  auto octet = [&] { return std::to_string(random() % 256); };
  auto quad = [&] { return octet() + "." + octet() + "." + octet() + "." + octet(); };
  const char* invalid[] = {"",           "1.2.3",    "1.2.3.4.5",    "256.1.2.3", "10.0.x.1", "1..2.3",  "10.0.0.1:80",
                           "localhost",  " 1.2.3.4", "1.2.3.4 ",     "-1.2.3.4",  "1.2.3.",   "a.b.c.d", "300.300.1.1",
                           "0x7f.0.0.1", "1.2.3.4.", "999999999999", "...."};
  std::vector<std::string> texts;
  for (int i = 0; i < 680; ++i) texts.push_back(quad());
  // Goes round the 18 invalid texts: 320 = 17 * 18 + 14, so the first 14 occur 18 times and the
  // last four 17 times.
  for (int i = 0; i < 320; ++i) texts.push_back(invalid[i % (sizeof invalid / sizeof invalid[0])]);
  // Without the shuffle the 680 valid texts would stand in one run ahead of the invalid ones, an
  // order that branch prediction can learn.
  std::shuffle(texts.begin(), texts.end(), random);
  return texts;
}

// Built on the first call and shared from then on, so the cases that read it parse the same texts
// in the same order.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = MakeTexts();
  return texts;
}

// The same texts as Texts(), index for index, converted once. Cases that loop over this table
// leave the cost of building an xstring out of their time.
const std::vector<xstring>& XTexts() {
  static const std::vector<xstring> texts = [] {
    std::vector<xstring> result;
    for (const std::string& t : Texts()) result.emplace_back(t.data(), static_cast<ssize_t>(t.size()));
    return result;
  }();
  return texts;
}

// One iteration is a pass over the whole table, so it counts as 1000 items. Texts().size() also
// holds for the cases that loop over XTexts(), because the two tables have the same length.
void Finish(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Texts().size()));
}

// Both the result and the parsed address go through DoNotOptimize; otherwise the compiler could
// drop work whose outcome nobody reads. The other cases follow the same pattern.
void ScanIpAddressTable(benchmark::State& state) {
  const auto& texts = Texts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      SubString s(t.data(), t.data() + t.size());
      IPAddress address(0u);
      benchmark::DoNotOptimize(ScanIpAddress(s, address));
      benchmark::DoNotOptimize(address);
    }
  }
  Finish(state);
}

void StringToIPAddressTable(benchmark::State& state) {
  // Fetched before the timed loop, so that a first call, which converts the table, isn't measured.
  const auto& texts = XTexts();
  for (auto _ : state) {
    for (const xstring& t : texts) {
      uint32 value = 0;
      benchmark::DoNotOptimize(StringToIPAddress(t, value));
      benchmark::DoNotOptimize(value);
    }
  }
  Finish(state);
}

void InetPtonTable(benchmark::State& state) {
  const auto& texts = Texts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      // Left unset on purpose of the call: inet_pton writes it only for a valid text.
      in_addr value;
      benchmark::DoNotOptimize(::inet_pton(AF_INET, t.c_str(), &value));
      benchmark::DoNotOptimize(value);
    }
  }
  Finish(state);
}

void InetAtonTable(benchmark::State& state) {
  const auto& texts = Texts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      in_addr value;
      benchmark::DoNotOptimize(::inet_aton(t.c_str(), &value));
      benchmark::DoNotOptimize(value);
    }
  }
  Finish(state);
}

// The text constructor as a caller with a C string uses it: build the xstring, construct.
void TextConstructorTable(benchmark::State& state) {
  const auto& texts = Texts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      // The temporary xstring is built inside the loop and so belongs to the measured time.
      // Nothing here catches exceptions, so the constructor has to take the invalid third of the
      // table without throwing.
      IPAddress address{xstring(t.c_str())};
      benchmark::DoNotOptimize(address);
    }
  }
  Finish(state);
}

// Building the same xstring, then inet_addr on its text.
void InetAddrWithXstringTable(benchmark::State& state) {
  const auto& texts = Texts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      xstring s(t.c_str());
      // inet_addr reads up to a terminating zero, and the xstring has to outlive the call. An
      // invalid text gives INADDR_NONE, the same value as 255.255.255.255.
      in_addr_t value = ::inet_addr(s.data());
      benchmark::DoNotOptimize(value);
    }
  }
  Finish(state);
}

// The text constructor on xstrings built beforehand, against inet_addr alone.
void PrebuiltTextConstructorTable(benchmark::State& state) {
  const auto& texts = XTexts();
  for (auto _ : state) {
    for (const xstring& t : texts) {
      IPAddress address(t);
      benchmark::DoNotOptimize(address);
    }
  }
  Finish(state);
}

void InetAddrTable(benchmark::State& state) {
  const auto& texts = Texts();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      in_addr_t value = ::inet_addr(t.c_str());
      benchmark::DoNotOptimize(value);
    }
  }
  Finish(state);
}

void Register() {
  // The name is also the key by which the comparisons below refer to a case, so a renamed entry
  // must be renamed there too.
  struct Entry {
    const char* name;
    void (*function)(benchmark::State&);
  };
  const Entry entries[] = {
      {"Parse/ScanIpAddress", ScanIpAddressTable},
      {"Parse/StringToIPAddress", StringToIPAddressTable},
      {"Parse/inet_pton", InetPtonTable},
      {"Parse/inet_aton", InetAtonTable},
      {"Parse/IPAddressText", TextConstructorTable},
      {"Parse/inet_addr+xstring", InetAddrWithXstringTable},
      {"Parse/IPAddressPrebuilt", PrebuiltTextConstructorTable},
      {"Parse/inet_addr", InetAddrTable},
  };
  for (const Entry& e : entries)
    benchmark::RegisterBenchmark(e.name, e.function)->MinTime(0.2)->Unit(benchmark::kMicrosecond);
  // Items in one iteration, 1000. This call also builds the table during registration, before a
  // benchmark runs.
  double n = static_cast<double>(Texts().size());
  AddComparison(
      {"ScanIpAddress vs inet_pton", "Parse/ScanIpAddress", "Parse/inet_pton", Measure::kNanosPerItem, n, 0.65});
  AddComparison(
      {"StringToIPAddress vs inet_pton", "Parse/StringToIPAddress", "Parse/inet_pton", Measure::kNanosPerItem, n, 1.0});
  AddComparison({"IPAddress(xstring(t)) vs same+inet_addr", "Parse/IPAddressText", "Parse/inet_addr+xstring",
                 Measure::kNanosPerItem, n, 1.05});
  AddComparison({"IPAddress(prebuilt) vs inet_addr", "Parse/IPAddressPrebuilt", "Parse/inet_addr",
                 Measure::kNanosPerItem, n, 1.05});
  // The two indented comparisons reuse cases registered above and add no benchmark of their own.
  AddComparison(
      {"  ScanIpAddress vs inet_aton", "Parse/ScanIpAddress", "Parse/inet_aton", Measure::kNanosPerItem, n, 0});
  AddComparison({"  inet_aton vs inet_pton", "Parse/inet_aton", "Parse/inet_pton", Measure::kNanosPerItem, n, 0});
}

}  // namespace
}  // namespace orvo::bench

int main(int argc, char** argv) {
  // Registration comes first, since the run works on the benchmarks and comparisons that it adds.
  orvo::bench::Register();
  return orvo::bench::RunBenchmarksAndPrintRatios(argc, argv);
}
