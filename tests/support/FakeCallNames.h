// The short names the fake-driven Socket test programs share: byte and text lists, and the
// fake's recorded call with its filter. Include it instead of the fake's own header.
#pragma once

#include <string>
#include <vector>

#include "support/SystemCallFake.h"

namespace orvo::test {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;
using fake::Call;
using fake::CallsTo;

}  // namespace orvo::test
