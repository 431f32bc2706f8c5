// holt version, holt --version.
#include "commands/version.h"

#include <iostream>

#include "commands/commands.h"

namespace holt {

std::string versionLine() {
  std::string line = "holt ";
  line += projectVersion();
  // An empty description adds no parentheses, so the line is then "holt 0.4.0" and not "holt 0.4.0
  // ()".
  if (!gitDescription().empty()) {
    line += " (";
    line += gitDescription();
    line += ")";
  }
  return line;
}

Status commandVersion(args_t) {
  std::cout << versionLine() << '\n' << std::flush;
  return {};
}

}  // namespace holt
