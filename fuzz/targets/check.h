// Property checks for the fuzz targets: a broken property aborts with a
// message, which libFuzzer reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace holt::fuzz {

[[noreturn]] inline void propertyFailed(const char* cond, std::string_view detail, const char* file,
                                        int line) {
  std::fprintf(stderr, "\n%s:%d: property failed: %s\n", file, line, cond);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace holt::fuzz

#define FUZZ_CHECK(cond, detail)                                                    \
  do {                                                                              \
    if (!(cond)) ::holt::fuzz::propertyFailed(#cond, (detail), __FILE__, __LINE__); \
  } while (0)
