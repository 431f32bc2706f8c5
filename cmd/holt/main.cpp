/*
 * Passes the words after the program name to the command shell and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/holt/shell.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  holt::prepareConsole();
  // With argc 0 there is no program name to skip, and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return holt::runShell(args, std::cout, std::cerr);
}
