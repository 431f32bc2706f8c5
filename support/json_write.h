// A small JSON writer for request bodies, manager replies, `holt status
// --json` and config.json.
//
// objectWriter's output is compact; layoutWriter's is laid out for people
// to read. Strings are escaped the way JSON requires, and in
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
  // null when there is no value.
  void textOrNull(std::string_view key, const std::optional<std::string_view>& value);
  // An array of objects, each written by its own writer; [] when empty.
  void objectList(std::string_view key, std::vector<objectWriter>& items);

  // Appends {"key":value,...} to out.
  void appendTo(std::string& out);
  std::string str();

 private:
  // Keys are the writer's own literals; values are already encoded.
  std::vector<std::pair<std::string_view, std::string>> members_;
};

// Writes one object laid out for people to read and edit (config.json):
// one member a line, indented by two spaces a level, "key": value with a
// space after the colon, members in the order they are written, one
// newline after the last brace. The outermost object is open from the
// start.
class layoutWriter {
 public:
  void text(std::string_view key, std::string_view value);
  void integer(std::string_view key, int64_t value);
  // A member whose value is an object; its members follow until closeObject.
  void openObject(std::string_view key);
  void closeObject();
  // Closes the outermost object and returns the text.
  std::string finish();

 private:
  void key(std::string_view k);
  void indent(size_t depth);
  std::string out_ = "{";
  size_t depth_ = 1;   // objects open
  bool empty_ = true;  // the innermost open object has no member yet
};

}  // namespace holt::json

namespace holt {

// One JSON string value, quotes included, by the rules above.
std::string jsonQuote(std::string_view s);

}  // namespace holt
