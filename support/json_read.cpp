#include "support/json_read.h"

#include <charconv>
#include <limits>

#include <simdjson.h>

namespace holt::json {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// One parser per thread, kept so that its buffers are reused by later calls.
simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

Result<element> parse(std::string_view body) {
  bool blank = true;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  }
  if (blank) return fail("json: unexpected end of JSON input");
  element root;
  auto err = threadParser().parse(body.data(), body.size()).get(root);
  if (err) return fail(std::string("json: ") + simdjson::error_message(err));
  return root;
}

std::string_view jsonTypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "name" or "tags[2]" for error texts.
std::string quotedName(std::string_view key) {
  std::string s = "\"";
  s.append(key);
  s += '"';
  return s;
}

std::unexpected<Error> typeError(element_type got, std::string_view where,
                                 std::string_view want) {
  std::string text = "json: cannot decode ";
  text.append(jsonTypeName(got));
  text += " into ";
  text.append(where);
  text += " of type ";
  text.append(want);
  return fail(std::move(text));
}

std::string numberText(element v) {
  char buf[40];
  std::to_chars_result r{};
  switch (v.type()) {
    case element_type::INT64: r = std::to_chars(buf, buf + sizeof buf, int64_t(v.get_int64().value_unsafe())); break;
    case element_type::UINT64: r = std::to_chars(buf, buf + sizeof buf, uint64_t(v.get_uint64().value_unsafe())); break;
    default: {
      double d = v.get_double().value_unsafe();
      r = std::to_chars(buf, buf + sizeof buf, d);
      std::string s(buf, r.ptr);
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
  }
  return std::string(buf, r.ptr);
}

Status readText(element v, std::string_view where, std::string& out) {
  if (v.type() == element_type::NULL_VALUE) return {};
  std::string_view s;
  if (v.type() != element_type::STRING || v.get_string().get(s)) {
    return typeError(v.type(), where, "string");
  }
  out.assign(s.data(), s.size());
  return {};
}

// The integer of v: an int64 or a uint64 value; anything else fails.
template <class T>
Result<T> readInteger(element v, std::string_view where, std::string_view typeName) {
  auto t = v.type();
  if (t != element_type::INT64 && t != element_type::UINT64 && t != element_type::DOUBLE) {
    return typeError(t, where, typeName);
  }
  if (t == element_type::DOUBLE) {
    return fail("json: number " + numberText(v) + " is not an integer for " + std::string(where));
  }
  auto outOfRange = [&] {
    return fail("json: number " + numberText(v) + " is out of range for " + std::string(where) +
                " of type " + std::string(typeName));
  };
  if (t == element_type::INT64) {
    int64_t n = v.get_int64().value_unsafe();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return outOfRange();
    }
    return static_cast<T>(n);
  }
  uint64_t n = v.get_uint64().value_unsafe();
  if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return outOfRange();
  return static_cast<T>(n);
}

Status readTextList(element v, std::string_view key, std::vector<std::string>& out) {
  if (v.type() == element_type::NULL_VALUE) {
    out.clear();
    return {};
  }
  if (v.type() != element_type::ARRAY) return typeError(v.type(), quotedName(key), "list of strings");
  auto arr = v.get_array().value_unsafe();
  std::vector<std::string> list;
  list.reserve(arr.size());
  size_t index = 0;
  for (element item : arr) {
    std::string s;
    if (item.type() != element_type::STRING) {
      std::string where = "\"";
      where.append(key);
      where += '[';
      where += std::to_string(index);
      where += "]\"";
      return typeError(item.type(), where, "string");
    }
    std::string_view sv = item.get_string().value_unsafe();
    list.emplace_back(sv);
    ++index;
  }
  out = std::move(list);
  return {};
}

Status readFields(element v, std::string_view typeName, std::span<const field> fields);

Status readObjectMap(element v, std::string_view key, const objectMap& map) {
  if (v.type() == element_type::NULL_VALUE) {
    map.clear();
    return {};
  }
  if (v.type() != element_type::OBJECT) return typeError(v.type(), quotedName(key), "object");
  simdjson::dom::object obj = v.get_object().value_unsafe();
  for (auto member : obj) {
    if (member.value.type() != element_type::OBJECT &&
        member.value.type() != element_type::NULL_VALUE) {
      std::string name(key);
      name += '.';
      name.append(member.key);
      return typeError(member.value.type(), quotedName(name), "object");
    }
    auto st = readFields(member.value, "object", map.entry(member.key));
    if (!st) return st;
  }
  return {};
}

Status readField(element v, const field& f) {
  std::string where = quotedName(f.key);
  switch (f.to.index()) {
    case 0: return readText(v, where, *std::get<0>(f.to));
    case 1: {
      if (v.type() == element_type::NULL_VALUE) return {};
      auto n = readInteger<int64_t>(v, where, "integer");
      if (!n) return std::unexpected(std::move(n.error()));
      *std::get<1>(f.to) = *n;
      return {};
    }
    case 2: {
      if (v.type() == element_type::NULL_VALUE) return {};
      auto n = readInteger<uint64_t>(v, where, "unsigned integer");
      if (!n) return std::unexpected(std::move(n.error()));
      *std::get<2>(f.to) = *n;
      return {};
    }
    case 3: {
      auto& opt = *std::get<3>(f.to);
      if (v.type() == element_type::NULL_VALUE) {
        opt.reset();
        return {};
      }
      auto n = readInteger<int64_t>(v, where, "integer");
      if (!n) return std::unexpected(std::move(n.error()));
      opt = *n;
      return {};
    }
    case 4: return readTextList(v, f.key, *std::get<4>(f.to));
    default: return readObjectMap(v, f.key, *std::get<5>(f.to));
  }
}

const field* matchField(std::string_view key, std::span<const field> fields) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

Status readFields(element v, std::string_view typeName, std::span<const field> fields) {
  if (v.type() == element_type::NULL_VALUE) return {};
  if (v.type() != element_type::OBJECT) {
    std::string text = "json: cannot decode ";
    text.append(jsonTypeName(v.type()));
    text += " into ";
    text.append(typeName);
    return fail(std::move(text));
  }
  simdjson::dom::object obj = v.get_object().value_unsafe();
  for (auto member : obj) {
    const field* f = matchField(member.key, fields);
    if (f == nullptr) continue;
    auto st = readField(member.value, *f);
    if (!st) return st;
  }
  return {};
}

}  // namespace

Status readObject(std::string_view body, std::string_view typeName,
                  std::span<const field> fields) {
  auto root = parse(body);
  if (!root) return std::unexpected(std::move(root.error()));
  return readFields(*root, typeName, fields);
}

Status readObjectList(std::string_view body, std::string_view typeName,
                      const std::function<void(size_t)>& reserve,
                      const std::function<std::span<const field>()>& next) {
  auto root = parse(body);
  if (!root) return std::unexpected(std::move(root.error()));
  element v = *root;
  if (v.type() == element_type::NULL_VALUE) return {};
  if (v.type() != element_type::ARRAY) {
    std::string text = "json: cannot decode ";
    text.append(jsonTypeName(v.type()));
    text += " into list of ";
    text.append(typeName);
    return fail(std::move(text));
  }
  auto arr = v.get_array().value_unsafe();
  reserve(arr.size());
  for (element item : arr) {
    auto st = readFields(item, typeName, next());
    if (!st) return st;
  }
  return {};
}

Result<std::vector<std::string>> readObjectKeys(std::string_view body) {
  auto root = parse(body);
  if (!root) return std::unexpected(std::move(root.error()));
  element v = *root;
  if (v.type() != element_type::OBJECT) {
    return fail("json: cannot decode " + std::string(jsonTypeName(v.type())) + " into object");
  }
  std::vector<std::string> keys;
  simdjson::dom::object obj = v.get_object().value_unsafe();
  for (auto member : obj) keys.emplace_back(member.key);
  return keys;
}

}  // namespace holt::json
