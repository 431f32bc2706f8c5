#include "managerd/http_head.h"

#include <charconv>
#include <cstring>

#include "support/text.h"

namespace holt::managerd {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool lineEnd(char c) { return c == '\0' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<uint64_t> contentLengthValue(std::string_view value) {
  std::string_view digits = value;
  while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

char* rawFieldLines(char* uri, const char* limit) {
  if (uri == nullptr || uri >= limit) return nullptr;
  char* p = static_cast<char*>(std::memchr(uri, '\0', static_cast<size_t>(limit - uri)));
  if (p == nullptr || ++p >= limit) return nullptr;
  // The version, then the NULs over the line end.
  char* version = p;
  p = static_cast<char*>(std::memchr(p, '\0', static_cast<size_t>(limit - p)));
  if (p == nullptr || p == version) return nullptr;
  for (int i = 0; i < 2 && p < limit && *p == '\0'; ++i) ++p;
  return p < limit ? p : nullptr;
}

bool screenRawFields(char* lines, const char* limit) {
  bool refused = false;
  char* p = lines;
  while (p != nullptr && p < limit && *p != '\0') {
    // One line, up to its LF (or what has arrived of it).
    char* end = p;
    while (end < limit && *end != '\n' && *end != '\0') ++end;
    std::string_view line(p, static_cast<size_t>(end - p));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    bool whole = end < limit && *end == '\n';
    if (blank(line.front())) {
      refused = true;
    } else if (whole) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          equalFoldASCII(line.substr(0, colon), "Content-Length") &&
          !contentLengthValue(line.substr(colon + 1))) {
        *p = 'X';
        refused = true;
      }
    }
    if (!whole) break;
    p = end + 1;
  }
  return refused;
}

bool strayBytesInHead(const char* headStart, size_t headSize, const char* lineEnd_,
                      const parsedField* fields, size_t count) {
  const char* headEnd = headStart + headSize;
  if (lineEnd_ == nullptr || lineEnd_ < headStart || lineEnd_ > headEnd) return false;
  auto onlyLineEnds = [](const char* from, const char* to) {
    for (const char* c = from; c < to; ++c) {
      if (!lineEnd(*c) && !blank(*c)) return false;
    }
    return true;
  };
  const char* cursor = lineEnd_;
  for (size_t i = 0; i < count; ++i) {
    const parsedField& f = fields[i];
    if (f.key == nullptr || f.value == nullptr) return true;
    // A field the library put together outside the head.
    if (f.key < cursor || f.key + f.keySize > headEnd || f.value < f.key + f.keySize ||
        f.value + f.valueSize > headEnd) {
      return true;
    }
    if (f.keySize == 0 || blank(*f.key)) return true;
    if (!onlyLineEnds(cursor, f.key)) return true;
    cursor = f.value + f.valueSize;
  }
  return !onlyLineEnds(cursor, headEnd);
}

}  // namespace holt::managerd
