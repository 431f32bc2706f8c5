// Shared set-up for the enrolment, inventory, export and doctor tests: a
// routed fake manager and what it was asked (the logged-in home directory
// and the server records are in testlib).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "manager/records.h"
#include "testlib/testlib.h"

namespace holt::test {

// Answers "METHOD TARGET" from a table; anything else gets 404.
inline fakeManager::handler routes(std::map<std::string, reply> table) {
  return [table = std::move(table)](const recordedRequest& r) -> reply {
    auto it = table.find(r.method + " " + r.target);
    if (it == table.end()) return {404, R"({"error":"no route"})"};
    return it->second;
  };
}

inline std::vector<std::string> requestLines(const fakeManager& m) {
  std::vector<std::string> out;
  for (const auto& r : m.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

inline std::string header(const recordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

}  // namespace holt::test
