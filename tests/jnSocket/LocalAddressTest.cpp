#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/Socket>

#include "support/CheckRecorder.h"

namespace orvo::test {
namespace {

// The IPv4 addresses that /etc/hosts gives for `name` (host names compare without case).
std::vector<in_addr_t> HostsFileAddresses(const std::string& name) {
  std::vector<in_addr_t> addresses;
  std::ifstream file("/etc/hosts");
  std::string line;
  for (int lineCount = 0; lineCount < 100000 && std::getline(file, line); ++lineCount) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address;
    if (!(words >> address)) continue;
    in_addr parsed;
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
    std::string alias;
    while (words >> alias) {
      if (::strcasecmp(alias.c_str(), name.c_str()) == 0) {
        addresses.push_back(parsed.s_addr);
        break;
      }
    }
  }
  return addresses;
}

class LocalAddressTest : public CheckedTest {};

// A real lookup of this machine's name. It runs only when /etc/hosts answers for the name,
// so no query can leave the machine.
TEST_F(LocalAddressTest, GivesTheFirstAddressOfThisMachinesName) {
  char hostname[261] = {};
  ASSERT_EQ(::gethostname(hostname, sizeof hostname - 1), 0);
  const std::string name = hostname;
  const std::vector<in_addr_t> listed = HostsFileAddresses(name);
  if (listed.empty()) {
    GTEST_SKIP() << "the host name \"" << name
                 << "\" has no IPv4 address in /etc/hosts; looking it up could send a query off this machine";
  }

  // The test's own lookup of the same name.
  hostent entry;
  hostent* h = nullptr;
  char buffer[16384];
  int lookupError = 0;
  ASSERT_EQ(::gethostbyname_r(name.c_str(), &entry, buffer, sizeof buffer, &h, &lookupError), 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->h_addrtype, AF_INET);
  ASSERT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  in_addr_t expected;
  std::memcpy(&expected, h->h_addr_list[0], sizeof expected);

  const IPAddress address = GetLocalIPAddress();
  EXPECT_EQ(address.m_addr, expected);
  EXPECT_NE(std::find(listed.begin(), listed.end(), address.m_addr), listed.end())
      << "not among the addresses /etc/hosts lists for " << name;
  EXPECT_TRUE(recorder.Checks().empty());
  EXPECT_EQ(recorder.Traces(), std::vector<std::string>{"Local host name = " + name + "\n"});

  // A second call looks the name up again and traces again.
  EXPECT_EQ(GetLocalIPAddress().m_addr, expected);
  EXPECT_EQ(recorder.Traces().size(), 2u);
}

}  // namespace
}  // namespace orvo::test
