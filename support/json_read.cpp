#include "support/json_read.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <simdjson.h>

#include "support/text.h"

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

// "name" or "tags[2]" for error texts.
std::string quotedName(std::string_view key) {
  std::string s = "\"";
  s.append(key);
  s += '"';
  return s;
}

std::unexpected<Error> typeError(element_type got, std::string_view where, std::string_view want) {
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
    case element_type::INT64:
      r = std::to_chars(buf, buf + sizeof buf, int64_t(v.get_int64().value_unsafe()));
      break;
    case element_type::UINT64:
      r = std::to_chars(buf, buf + sizeof buf, uint64_t(v.get_uint64().value_unsafe()));
      break;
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
  if (v.type() != element_type::ARRAY)
    return typeError(v.type(), quotedName(key), "list of strings");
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
    HOLT_TRY(readFields(member.value, "object", map.entry(member.key)));
  }
  return {};
}

Status readField(element v, const field& f) {
  std::string where = quotedName(f.key);
  switch (f.to.index()) {
    case 0: return readText(v, where, *std::get<0>(f.to));
    case 1: {
      if (v.type() == element_type::NULL_VALUE) return {};
      HOLT_TRY_ASSIGN(auto n, readInteger<int64_t>(v, where, "integer"));
      *std::get<1>(f.to) = n;
      return {};
    }
    case 2: {
      if (v.type() == element_type::NULL_VALUE) return {};
      HOLT_TRY_ASSIGN(auto n, readInteger<uint64_t>(v, where, "unsigned integer"));
      *std::get<2>(f.to) = n;
      return {};
    }
    case 3: {
      auto& opt = *std::get<3>(f.to);
      if (v.type() == element_type::NULL_VALUE) {
        opt.reset();
        return {};
      }
      HOLT_TRY_ASSIGN(auto n, readInteger<int64_t>(v, where, "integer"));
      opt = n;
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
    if (equalFoldASCII(f.key, key)) return &f;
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
    HOLT_TRY(readField(member.value, *f));
  }
  return {};
}

// ---- the single pass ----
//
// A recursive-descent reader for the common shape of a list: plain strings
// (no escapes, valid UTF-8), integers that fit int64, null, arrays of
// strings and any nesting of these in members nobody asked for. It fills
// the records straight from the body, so a large list costs no more memory
// than the records themselves. It answers false on anything else,
// including every error, and the caller reads the body again with the
// parser above.
class quickReader {
 public:
  explicit quickReader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  bool list(const std::function<void(size_t)>& reserve,
            const std::function<std::span<const field>()>& next) {
    skipSpace();
    if (literal("null")) return atEnd();
    if (!consume('[')) return false;
    // Every element is an object, so the braces bound the count from
    // above; the second bound keeps braces inside strings from asking for
    // a huge block (a list that beats it merely grows).
    auto braces = static_cast<size_t>(std::count(p_, end_, '{'));
    reserve(std::min(braces, static_cast<size_t>(end_ - p_) / 32 + 1));
    skipSpace();
    if (consume(']')) return atEnd();
    for (;;) {
      skipSpace();
      if (!object(next())) return false;
      skipSpace();
      if (consume(']')) return atEnd();
      if (!consume(',')) return false;
    }
  }

 private:
  static constexpr int maxDepth = 64;

  const char* p_;
  const char* end_;
  // The field matched at each member position of the last record (by
  // index), noField where none did.
  static constexpr uint8_t noField = 0xFF;
  std::array<uint8_t, 32> order_ = [] {
    std::array<uint8_t, 32> a{};
    a.fill(noField);
    return a;
  }();

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    const char* after = p_ + word.size();
    // "nullx" is not null followed by garbage we could accept.
    if (after != end_ && ((*after >= 'a' && *after <= 'z') || (*after >= 'A' && *after <= 'Z') ||
                          (*after >= '0' && *after <= '9'))) {
      return false;
    }
    p_ = after;
    return true;
  }

  // A mask with the high bit set in each of the eight bytes of `w` that
  // string() has to look at: a quote, a backslash, a control character or
  // a byte of 0x80 or more. Its lowest set bit marks the first such byte
  // exactly (a borrow only runs towards higher bytes); bits above it may
  // be false alarms. Read as a little-endian word.
  static uint64_t lookMask(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    auto zeroBytes = [](uint64_t v) { return (v - ones) & ~v & highs; };
    uint64_t below20 = (w - ones * 0x20) & ~w & highs;
    return zeroBytes(w ^ (ones * '"')) | zeroBytes(w ^ (ones * '\\')) | below20 | (w & highs);
  }

  // A string without escapes; p_ is at the opening quote.
  bool string(std::string_view& out) {
    if (!consume('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      // Plain ASCII goes by whole words up to the next byte to look at.
      if (std::endian::native == std::endian::little && end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        uint64_t look = lookMask(w);
        if (look == 0) {
          p_ += 8;
          continue;
        }
        p_ += std::countr_zero(look) / 8;
      }
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8Sequence()) return false;
    }
    return false;
  }

  // One well-formed multi-byte UTF-8 sequence at p_ (no overlong forms,
  // surrogates or code points past U+10FFFF).
  bool utf8Sequence() {
    size_t len = 0;
    decodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, len);
    if (len == 1) return false;  // p_ is at a byte of 0x80 or more
    p_ += len;
    return true;
  }

  // An integer within int64 without fraction or exponent; "-0" and
  // anything longer than 18 digits are left to the parser.
  bool integer(int64_t& out) {
    bool negative = consume('-');
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > 18) return false;
    if (digits > 1 && *start == '0') return false;
    int64_t n = 0;
    for (const char* d = start; d != p_; ++d) n = n * 10 + (*d - '0');
    if (negative && n == 0) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -n : n;
    return true;
  }

  // Checks and passes over any value nobody reads.
  bool skipValue(int depth) {
    if (depth > maxDepth || p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view s;
        return string(s);
      }
      case '{': {
        ++p_;
        skipSpace();
        if (consume('}')) return true;
        for (;;) {
          std::string_view key;
          skipSpace();
          if (!string(key)) return false;
          skipSpace();
          if (!consume(':')) return false;
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (consume('}')) return true;
          if (!consume(',')) return false;
        }
      }
      case '[': {
        ++p_;
        skipSpace();
        if (consume(']')) return true;
        for (;;) {
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (consume(']')) return true;
          if (!consume(',')) return false;
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        int64_t n = 0;
        return integer(n);
      }
    }
  }

  bool textList(std::vector<std::string>& out) {
    if (literal("null")) {
      out.clear();
      return true;
    }
    if (!consume('[')) return false;
    std::vector<std::string> list;
    skipSpace();
    if (!consume(']')) {
      for (;;) {
        skipSpace();
        std::string_view s;
        if (!string(s)) return false;
        list.emplace_back(s);
        skipSpace();
        if (consume(']')) break;
        if (!consume(',')) return false;
      }
    }
    out = std::move(list);
    return true;
  }

  bool value(const field& f) {
    switch (f.to.index()) {
      case 0: {
        if (literal("null")) return true;
        std::string_view s;
        if (!string(s)) return false;
        std::get<0>(f.to)->assign(s.data(), s.size());
        return true;
      }
      case 1:
      case 2:
      case 3: {
        if (literal("null")) {
          if (f.to.index() == 3) std::get<3>(f.to)->reset();
          return true;
        }
        int64_t n = 0;
        if (!integer(n)) return false;
        if (f.to.index() == 1) {
          *std::get<1>(f.to) = n;
        } else if (f.to.index() == 2) {
          if (n < 0) return false;
          *std::get<2>(f.to) = static_cast<uint64_t>(n);
        } else {
          *std::get<3>(f.to) = n;
        }
        return true;
      }
      case 4: return textList(*std::get<4>(f.to));
      default: return false;
    }
  }

  bool object(std::span<const field> fields) {
    if (!consume('{')) return false;
    skipSpace();
    if (consume('}')) return true;
    // The records of a list mostly list their members in one order: the
    // field the same position matched in the record before is tried first.
    // The keys of the fields differ, so an exact hit there is the field
    // matchField would find.
    size_t position = 0;
    for (;;) {
      skipSpace();
      std::string_view key;
      if (!string(key)) return false;
      skipSpace();
      if (!consume(':')) return false;
      skipSpace();
      const field* f = nullptr;
      if (position < order_.size() && order_[position] < fields.size() &&
          fields[order_[position]].key == key) {
        f = &fields[order_[position]];
      } else {
        f = matchField(key, fields);
        if (position < order_.size()) {
          order_[position] = f != nullptr ? static_cast<uint8_t>(f - fields.data()) : noField;
        }
      }
      ++position;
      if (f == nullptr ? !skipValue(1) : !value(*f)) return false;
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }
};

bool singlePass = true;

}  // namespace

void setSinglePass(bool enabled) { singlePass = enabled; }

Status readObject(std::string_view body, std::string_view typeName, std::span<const field> fields) {
  HOLT_TRY_ASSIGN(auto root, parse(body));
  return readFields(root, typeName, fields);
}

Status readObjectList(std::string_view body, std::string_view typeName,
                      const std::function<void(size_t)>& reserve,
                      const std::function<std::span<const field>()>& next,
                      const std::function<void()>& rewind) {
  if (singlePass) {
    if (quickReader(body).list(reserve, next)) return {};
    rewind();
  }
  HOLT_TRY_ASSIGN(const element v, parse(body));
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
    HOLT_TRY(readFields(item, typeName, next()));
  }
  return {};
}

Result<std::vector<std::string>> readObjectKeys(std::string_view body) {
  HOLT_TRY_ASSIGN(const element v, parse(body));
  if (v.type() != element_type::OBJECT) {
    return fail("json: cannot decode " + std::string(jsonTypeName(v.type())) + " into object");
  }
  std::vector<std::string> keys;
  simdjson::dom::object obj = v.get_object().value_unsafe();
  for (auto member : obj) keys.emplace_back(member.key);
  return keys;
}

}  // namespace holt::json
