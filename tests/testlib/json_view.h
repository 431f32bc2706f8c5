// Reading JSON in tests (replies, config.json, a script's output) with
// simdjson: a parsed document and the values along a path of member names
// and array positions. A missing member, a position past the end, a value
// of another type or a text that is not JSON give the fallback a reader
// asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace holt::test {

class jsonView {
 public:
  // Parses `text`; what is not JSON reads as nothing.
  static jsonView parse(std::string_view text);

  // The member or element; nothing when there is none.
  jsonView operator[](std::string_view key) const;
  jsonView operator[](size_t index) const;
  bool contains(std::string_view key) const;
  bool exists() const { return node_ != nullptr; }
  bool isObject() const;
  bool isArray() const;
  // The elements of an array or the members of an object; 0 for anything
  // else.
  size_t size() const;
  // The elements of an array in order; none for anything else.
  std::vector<jsonView> items() const;

  std::string value(std::string_view key, std::string_view fallback) const;
  std::string value(std::string_view key, const char* fallback) const {
    return value(key, std::string_view(fallback));
  }
  bool value(std::string_view key, bool fallback) const;
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) int64_t
      value(std::string_view key, T fallback)
  const { return integer(key, static_cast<int64_t>(fallback)); }

  // The value as compact JSON, for messages ("<nothing>" when absent).
  std::string dump() const;

  // A value and the parsed document it lives in.
  struct node;

 private:
  int64_t integer(std::string_view key, int64_t fallback) const;

  std::shared_ptr<const node> node_;  // none: nothing there
};

}  // namespace holt::test
