// The file helpers that are the same on every platform.
#include "platform/fs.h"

#include "support/text.h"

namespace holt {

namespace {

bool isSeparator(char c) { return c == '/' || c == pathSeparator; }

}  // namespace

Status checkNoNUL(std::string_view what, std::string_view s) {
  if (s.find('\0') == std::string_view::npos) return {};
  return fail("invalid " + std::string(what) + " " + quote(s) + ": contains NUL byte");
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined;
  if (!a.empty()) joined.append(a);
  if (!b.empty()) {
    if (!joined.empty()) joined.push_back(pathSeparator);
    joined.append(b);
  }
  if (joined.empty()) return {};

  std::string out;
  if (isSeparator(joined.front())) {
    out.push_back(pathSeparator);
    // A Windows network path (\\server\share) keeps its two leading
    // separators.
    if (pathSeparator == '\\' && joined.size() > 1 && isSeparator(joined[1])) {
      out.push_back(pathSeparator);
    }
  }
  size_t i = 0;
  // Each pass takes one element, up to the next separator or the end. On POSIX "a//b/" and "./c"
  // are first joined as "a//b//./c"; the empty and "." elements drop out and "a/b/c" remains.
  while (i < joined.size()) {
    size_t j = i;
    while (j < joined.size() && !isSeparator(joined[j])) ++j;
    std::string_view part(joined.data() + i, j - i);
    if (!part.empty() && part != ".") {
      // After a leading separator `out` already ends in one, so "/" and "x" give "/x".
      if (!out.empty() && out.back() != pathSeparator) out.push_back(pathSeparator);
      out.append(part);
    }
    i = j + 1;
  }
  // Something was given but it held only "." elements; two empty inputs have already returned an
  // empty string.
  if (out.empty()) return ".";
  return out;
}

}  // namespace holt
