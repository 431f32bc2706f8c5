// The option parser over arbitrary argument lists: the input is split at
// NUL bytes into arguments. Checks the fixed error texts, that positional
// arguments are exactly the tail of the list, and that the values set are
// those a replay of the accepted options gives.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "support/flags.h"
#include "support/text.h"

using namespace holt;
using holt::fuzz::startsWith;

namespace {

std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> out;
  if (in.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t z = in.find('\0', start);
    if (z == std::string_view::npos) {
      out.emplace_back(in.substr(start));
      return out;
    }
    out.emplace_back(in.substr(start, z - start));
    start = z + 1;
  }
}

bool knownError(const std::string& e) {
  for (const char* prefix :
       {"bad flag syntax: ", "flag provided but not defined: -", "invalid boolean value \"",
        "flag needs an argument: -", "invalid value \""}) {
    if (startsWith(e, prefix)) return true;
  }
  return e == "flag: help requested";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> argv = splitArgs(holt::fuzz::bytes(data, size));

  flagSet set("fuzz");
  std::string& name = set.String("name", "default", "a text");
  std::string& empty = set.String("e", "", "a short text");
  int64_t& port = set.Int("port", 22, "an integer");
  int64_t& n = set.Int("n", -1, "a short integer");
  bool& yes = set.Bool("yes", false, "a switch");
  bool& v = set.Bool("v", true, "a short switch on by default");

  auto st = set.parse(std::span<const std::string>(argv));
  if (!st) {
    FUZZ_CHECK(knownError(st.error().text), st.error().text);
    return 0;
  }

  // The positional arguments are a tail of the list, taken whole; what was
  // consumed before them holds no positional argument except a final "--".
  const auto& rest = set.args();
  FUZZ_CHECK(rest.size() <= argv.size(), "more arguments than given");
  const size_t consumed = argv.size() - rest.size();
  for (size_t i = 0; i < rest.size(); ++i) FUZZ_CHECK(rest[i] == argv[consumed + i], rest[i]);
  if (consumed > 0 && argv[consumed - 1] != "--") {
    // Stopped at a positional argument (or the end): it is not an option.
    if (!rest.empty()) {
      FUZZ_CHECK(rest[0].empty() || rest[0][0] != '-' || rest[0] == "-", rest[0]);
    }
  }

  // Replay the accepted prefix: each option word sets its flag, text and
  // integer options without "=" take the next argument whole.
  std::string wantName = "default", wantEmpty;
  int64_t wantPort = 22, wantN = -1;
  bool wantYes = false, wantV = true;
  size_t i = 0;
  while (i < consumed) {
    std::string_view a = argv[i++];
    if (a == "--") {
      FUZZ_CHECK(i == consumed, "options after --");
      break;
    }
    FUZZ_CHECK(a.size() > 1 && a[0] == '-', std::string(a));
    a.remove_prefix(a.size() > 2 && a[1] == '-' ? 2 : 1);
    std::string_view flagName = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      flagName = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    const bool isBool = flagName == "yes" || flagName == "v";
    if (!isBool && !hasValue) {
      FUZZ_CHECK(i < consumed, "option without its value accepted");
      value = argv[i++];
    }
    if (flagName == "name") {
      wantName = value;
    } else if (flagName == "e") {
      wantEmpty = value;
    } else if (flagName == "port" || flagName == "n") {
      auto r = parseInt64(value);
      FUZZ_CHECK(r.has_value(), std::string(value));
      (flagName == "port" ? wantPort : wantN) = *r;
    } else if (isBool) {
      bool b = true;
      if (hasValue) {
        if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
            value == "True") {
          b = true;
        } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                   value == "FALSE" || value == "False") {
          b = false;
        } else {
          FUZZ_CHECK(false, "boolean value accepted: " + std::string(value));
        }
      }
      (flagName == "yes" ? wantYes : wantV) = b;
    } else {
      FUZZ_CHECK(false, "unknown option accepted: " + std::string(flagName));
    }
  }
  FUZZ_CHECK(name == wantName, name);
  FUZZ_CHECK(empty == wantEmpty, empty);
  FUZZ_CHECK(port == wantPort, itoa(port));
  FUZZ_CHECK(n == wantN, itoa(n));
  FUZZ_CHECK(yes == wantYes && v == wantV, "booleans");

  // parseInt64 agrees with the decimal text of what it read.
  for (const auto& a : argv) {
    auto r = parseInt64(a);
    if (r) {
      auto back = parseInt64(itoa(*r));
      FUZZ_CHECK(back && *back == *r, a);
    } else {
      FUZZ_CHECK(r.error().text == "parse error" || r.error().text == "value out of range",
                 r.error().text);
    }
  }
  return 0;
}
