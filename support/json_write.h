// A small JSON writer for request bodies, manager replies and config.json.
//
// Output is compact. Strings are escaped the way JSON requires, and in
// addition "<", ">" and "&" become \u003c, \u003e and \u0026, U+2028 and
// U+2029 become \u2028 and \u2029, and every byte that is not part of a
// valid UTF-8 sequence becomes U+FFFD. Object members are written in the
// byte order of their keys, whatever order they were added in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holt::json {

// Appends s as a quoted JSON string.
void appendQuoted(std::string& out, std::string_view s);

// Collects the members of one object and writes them sorted by key.
class objectWriter {
 public:
  void text(std::string_view key, std::string_view value);
  void integer(std::string_view key, int64_t value);
  void unsignedInteger(std::string_view key, uint64_t value);
  void boolean(std::string_view key, bool value);
  // Left out when it has no value.
  void optionalInteger(std::string_view key, const std::optional<int64_t>& value);
  // Always an array, [] when empty.
  void textList(std::string_view key, const std::vector<std::string>& values);

  // Appends {"key":value,...} to out.
  void appendTo(std::string& out);
  std::string str();

 private:
  // Keys are the writer's own literals; values are already encoded.
  std::vector<std::pair<std::string_view, std::string>> members_;
};

}  // namespace holt::json

namespace holt {

// One JSON string value, quotes included, by the rules above.
std::string jsonQuote(std::string_view s);

}  // namespace holt
