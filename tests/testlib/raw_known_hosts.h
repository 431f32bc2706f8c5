// Known-hosts lines of any text, for the tests, fuzz targets and benchmarks
// of the file's own rules (append-only, one copy of a line, the last line
// mended). Commands make their lines from checked records only
// (makeKnownHostsLine); this is the one other maker, and only test code
// includes it.
#pragma once

#include <string>
#include <string_view>

#include "openssh/knownhosts.h"

namespace holt {

struct knownHostsLineForTests {
  static knownHostsLine make(std::string_view text) { return knownHostsLine(std::string(text)); }
};

inline knownHostsLine rawLine(std::string_view text) { return knownHostsLineForTests::make(text); }

}  // namespace holt
