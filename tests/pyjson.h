// Reads command output with a real JSON parser: Python's json module.
#pragma once

#include <string>

#include "testlib/testlib.h"

namespace holt::test {

// Parses `doc` (UTF-8, exactly one JSON document with optional white space
// around it) and evaluates the Python expression `expr` on it, bound to d.
// Returns the value as compact JSON with sorted keys and non-ASCII kept,
// or "PARSE ERROR: ..." when `doc` is not one JSON document.
inline std::string pyJSON(const std::string& doc, const std::string& expr) {
  static const std::string script =
      "import json, sys\n"
      "try:\n"
      "    d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "except Exception as e:\n"
      "    print('PARSE ERROR:', e)\n"
      "    sys.exit(0)\n"
      "print(json.dumps(eval(sys.argv[1]), ensure_ascii=False, sort_keys=True,"
      " separators=(',', ':')))\n";
  runOptions opts;
  opts.input = doc;
  auto r = run("python3", {"-c", script, expr}, opts);
  if (r.status != 0) return "python3 failed: " + r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace holt::test
