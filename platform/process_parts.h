// Pieces of the process runner shared by its POSIX and Windows versions.
// Included only by the platform layer.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace holt {

// Standard error kept in memory, optionally bounded to its head and tail.
class keptText {
 public:
  explicit keptText(size_t limit) : limit_(limit), half_(limit / 2) {}

  void append(const char* data, size_t n);
  std::string take();

 private:
  void shrinkTail();

  size_t limit_;
  size_t half_;
  bool cut_ = false;
  std::string head_;
  std::string tail_;
};

// The checks made before anything is started: a program name, and no NUL
// byte in it or in an argument.
Status checkArguments(const std::string& program, const std::vector<std::string>& args);

}  // namespace holt
