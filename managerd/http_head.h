// What the front checks in a request head's bytes where the HTTP library
// would otherwise act on them first: a Content-Length that is not a plain
// number, and folded header lines (a line that begins with a space or a tab
// and continues the field before it). The library answers the first on its
// own, badly, and merges the second into the field before it; both are
// refused with one 400 of the front's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace holt::managerd {

// A Content-Length value: digits only once the blanks before them are
// dropped (the library takes no blank after them), and no larger than
// 2^64-1. No sign, no second number.
std::optional<uint64_t> contentLengthValue(std::string_view value);

// The header lines that follow a request line the library has cut up in
// place ("URI\0VERSION\0\0" or "URI\0VERSION\0", the line end written over
// with NULs), as the client sent them and before the library has read them:
// where they begin, or nullptr when `uri` is not followed by that shape
// within `limit`.
char* rawFieldLines(char* uri, const char* limit);

// Looks at raw header lines from `lines` up to the empty line that ends the
// head, the first NUL byte (what has not arrived yet) or `limit`. Every
// Content-Length line with a value contentLengthValue refuses is renamed in
// place (its first byte becomes 'X'), so that the library reads no body by
// it. Returns whether such a line or a folded line was seen.
bool screenRawFields(char* lines, const char* limit);

// One header field as the library parsed it, in the library's buffer.
struct parsedField {
  const char* key;
  size_t keySize;
  const char* value;
  size_t valueSize;
};

// Whether the parsed head [headStart, headStart + headSize), whose request
// line ends at `lineEnd`, holds bytes no field accounts for, or a field
// the library built elsewhere: what a folded line leaves behind once the
// library has merged it into the field before it. Between fields only line
// ends (CR, LF or the NULs the library wrote over them) and blanks may lie.
bool strayBytesInHead(const char* headStart, size_t headSize, const char* lineEnd,
                      const parsedField* fields, size_t count);

}  // namespace holt::managerd
