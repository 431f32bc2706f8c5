/*
 * Builds JSON text in two ways on top of one shared string escaper. The compact writer encodes
 * each value when it is added, holds the finished text beside its key and puts the members in
 * order only when it is written out. The indented writer appends straight to its buffer in call
 * order, so its open and close calls must nest the way the document does. Neither checks for a
 * repeated key.
 */
#include "support/json_write.h"

#include <algorithm>
#include <charconv>

#include "support/text.h"

namespace holt::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes only the low 16 bits, as four hex digits: 0x2028 gives the digits 2, 0, 2, 8. A code
// above 0xFFFF would lose its top bits.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += hexDigits[(code >> 12) & 0xF];
  out += hexDigits[(code >> 8) & 0xF];
  out += hexDigits[(code >> 4) & 0xF];
  out += hexDigits[code & 0xF];
}

// Generic over the type so that a uint64_t above the int64_t maximum keeps its value instead of
// turning negative.
void appendInteger(std::string& out, auto value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes always hold a 64-bit integer
  out.append(buf, end);
}

}  // namespace

// s must not point into out, since growing out can move its buffer. The reserved size is a lower
// bound; escapes make the text longer.
void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = decodeRune(s, i, len);
    // A lead byte of 0x80 or more needs at least one more byte, so a length of 1 marks a failed
    // decode. Only that byte is replaced and reading resumes at the next one.
    if (len == 1) {
      out += "\xEF\xBF\xBD";  // U+FFFD for the one offending byte
    } else if (r == 0x2028 || r == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void objectWriter::text(std::string_view key, std::string_view value) {
  std::string v;
  appendQuoted(v, value);
  members_.emplace_back(key, std::move(v));
}

void objectWriter::integer(std::string_view key, int64_t value) {
  std::string v;
  appendInteger(v, value);
  members_.emplace_back(key, std::move(v));
}

void objectWriter::unsignedInteger(std::string_view key, uint64_t value) {
  std::string v;
  appendInteger(v, value);
  members_.emplace_back(key, std::move(v));
}

void objectWriter::boolean(std::string_view key, bool value) {
  members_.emplace_back(key, value ? "true" : "false");
}

void objectWriter::optionalInteger(std::string_view key, const std::optional<int64_t>& value) {
  if (value) integer(key, *value);
}

void objectWriter::textList(std::string_view key, const std::vector<std::string>& values) {
  std::string v = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) v += ',';
    appendQuoted(v, values[i]);
  }
  v += ']';
  members_.emplace_back(key, std::move(v));
}

void objectWriter::textOrNull(std::string_view key, const std::optional<std::string_view>& value) {
  if (value) {
    text(key, *value);
  } else {
    members_.emplace_back(key, "null");
  }
}

// The items are not const because writing one sorts its members in place. Their text is copied
// here, so members added to an item later don't show up in this object.
void objectWriter::objectList(std::string_view key, std::vector<objectWriter>& items) {
  std::string v = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) v += ',';
    items[i].appendTo(v);
  }
  v += ']';
  members_.emplace_back(key, std::move(v));
}

// Compares the raw keys, before escaping. The sort is stable, so members with equal keys are all
// written, in the order they were added.
void objectWriter::appendTo(std::string& out) {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, key);
    out += ':';
    out += value;
  }
  out += '}';
}

std::string objectWriter::str() {
  std::string out;
  appendTo(out);
  return out;
}

void layoutWriter::indent(size_t depth) { out_.append(2 * depth, ' '); }

// The separator goes before a member, not after it, so no comma is left dangling when the object
// closes.
void layoutWriter::key(std::string_view k) {
  out_ += empty_ ? "\n" : ",\n";
  empty_ = false;
  indent(depth_);
  appendQuoted(out_, k);
  out_ += ": ";
}

void layoutWriter::text(std::string_view k, std::string_view value) {
  key(k);
  appendQuoted(out_, value);
}

void layoutWriter::integer(std::string_view k, int64_t value) {
  key(k);
  appendInteger(out_, value);
}

void layoutWriter::openObject(std::string_view k) {
  key(k);
  out_ += '{';
  ++depth_;
  empty_ = true;
}

// An object without members stays "{}" on one line. One flag is enough for all levels, because the
// parent now holds at least the object just closed. Needs an open object: depth_ is unsigned and
// would wrap below zero.
void layoutWriter::closeObject() {
  --depth_;
  if (!empty_) {
    out_ += '\n';
    indent(depth_);
  }
  out_ += '}';
  empty_ = false;
}

std::string layoutWriter::finish() {
  while (depth_ > 0) closeObject();
  out_ += '\n';
  return std::move(out_);
}

}  // namespace holt::json

namespace holt {

std::string jsonQuote(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

}  // namespace holt
