/*
 * Processes UTF-8 text one code point at a time. decodeRune reports a code point together with its
 * byte length, and the trimming, splitting, lower-casing, counting and escaping loops advance by
 * that length. A result of kRuneError with length 1 marks an invalid byte, while a genuine U+FFFD
 * has length 3, so the loops that rewrite text can keep or escape the original byte. The quoting
 * and terminal writers share the same escape helpers and therefore spell escapes alike. Functions
 * returning string_view point into the caller's buffer, which must outlive the result.
 */
#include "support/text.h"

#include <cstdint>

#include "support/unicode.h"

namespace holt {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool inRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Space separators other than U+0020, line and paragraph separators.
bool isNonASCIISeparator(char32_t r) {
  return r == 0x00A0 || r == 0x1680 || inRange(r, 0x2000, 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Format characters (general category Cf).
bool isFormat(char32_t r) {
  // Nothing in the list lies below U+00AD, so ASCII and most Latin-1 controls leave here without
  // walking the ranges.
  if (r < 0x00AD) return false;
  return r == 0x00AD || inRange(r, 0x0600, 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F ||
         inRange(r, 0x0890, 0x0891) || r == 0x08E2 || r == 0x180E || inRange(r, 0x200B, 0x200F) ||
         inRange(r, 0x202A, 0x202E) || inRange(r, 0x2060, 0x2064) || inRange(r, 0x2066, 0x206F) ||
         r == 0xFEFF || inRange(r, 0xFFF9, 0xFFFB) || r == 0x110BD || r == 0x110CD ||
         inRange(r, 0x13430, 0x1343F) || inRange(r, 0x1BCA0, 0x1BCA3) ||
         inRange(r, 0x1D173, 0x1D17A) || r == 0xE0001 || inRange(r, 0xE0020, 0xE007F);
}

// The mask drops the plane bits and the lowest bit, so the last two code points of each plane
// match: 0x1FFFF & 0xFFFE is 0xFFFE.
bool isNonCharacter(char32_t r) { return inRange(r, 0xFDD0, 0xFDEF) || (r & 0xFFFE) == 0xFFFE; }

// Printable the way %q judges it: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  if (r > 0x10FFFF || inRange(r, 0xD800, 0xDFFF)) return false;
  // unicodePrintable accepts separators and format characters, so they have to be excluded before
  // it is asked.
  if (isNonASCIISeparator(r) || isFormat(r) || isNonCharacter(r)) return false;
  if (inRange(r, 0xE000, 0xF8FF) || r >= 0xF0000) return false;  // private use
  return unicodePrintable(r);
}

char32_t lowerRune(char32_t r) { return unicodeLower(r); }

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// Quote and backslash are printable, so they are handled before the isPrint test; otherwise they
// would be copied bare and end or corrupt the quoted text.
void appendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  int digits = 4;
  if (r < 0x10000) {
    out += "\\u";
  } else {
    out += "\\U";
    digits = 8;
  }
  // Emits the highest digit first. With four digits the shift runs 12, 8, 4, 0, so U+202E becomes
  // 2, 0, 2, e.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

char32_t decodeRune(std::string_view s, size_t pos, size_t& len) {
  // Set before any check, so that each error return makes the caller step exactly one byte and its
  // loop still ends.
  len = 1;
  if (pos >= s.size()) return kRuneError;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return b0;
  size_t need = 0;
  char32_t r = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms. They fall through to the error branch with
  // stray continuation bytes and leads above 0xF4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kRuneError;
  }
  // pos is below s.size() here, so the subtraction cannot wrap.
  if (s.size() - pos < need + 1) return kRuneError;
  for (size_t i = 1; i <= need; ++i) {
    unsigned char b = at(i);
    unsigned char l = i == 1 ? lo : 0x80;
    unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return kRuneError;
    // Each continuation byte adds six bits. E2 80 AE gives 0x2, then 0x80, then 0x202E.
    r = (r << 6) | (b & 0x3Fu);
  }
  len = need + 1;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF are replaced first, so the bytes appended are valid UTF-8
  // for whatever value is passed.
  if (r > 0x10FFFF || inRange(r, 0xD800, 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z');
  if (!isPrint(r) || isUnicodeSpace(r)) return false;
  return unicodeLetter(r);
}

bool isUnicodeSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return r == 0x0085 || isNonASCIISeparator(r);
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    char32_t r = decodeRune(s, start, len);
    if (!isUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence: at most three
    // continuation bytes before a lead byte.
    size_t back = end - 1;
    // Bounds the backward walk to the four bytes a sequence can have. The comparison comes first
    // so that end - 4 cannot wrap or fall before start.
    size_t limit = end >= start + 4 ? end - 4 : start;
    while (back > limit && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    size_t len = 0;
    char32_t r = decodeRune(s, back, len);
    // The sequence must end exactly at end. For "a" followed by a stray 0x80, the walk lands on
    // "a" with length 1, one byte short, and trimming stops.
    if (back + len != end) {
      // The tail byte is not the end of a valid sequence: an invalid byte.
      break;
    }
    if (!isUnicodeSpace(r)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

std::string_view trimASCIISpace(std::string_view s) {
  size_t start = 0, end = s.size();
  while (start < end && isASCIISpace(s[start])) ++start;
  while (end > start && isASCIISpace(s[end - 1])) --end;
  return s.substr(start, end - start);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t fieldStart = std::string_view::npos;
  while (pos < s.size()) {
    size_t len = 0;
    char32_t r = decodeRune(s, pos, len);
    bool space = isUnicodeSpace(r);  // an invalid byte is never space
    // A field closes at the first space after it; further spaces find no open field, so a run of
    // them adds no empty entry.
    if (space && fieldStart != std::string_view::npos) {
      out.push_back(s.substr(fieldStart, pos - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (!space && fieldStart == std::string_view::npos) {
      fieldStart = pos;
    }
    pos += len;
  }
  // Text that does not end in white space still has its last field open here.
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : s[pos]);
      ++pos;
      continue;
    }
    size_t len = 0;
    char32_t r = decodeRune(s, pos, len);
    if (r == kRuneError && len == 1) {
      out.push_back(s[pos]);
    } else {
      // The mapped code point may take a different number of bytes than the original, so the
      // reserved size is only a hint.
      appendRune(out, lowerRune(r));
    }
    pos += len;
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes can never match. Bytes from 0x80
  // up are compared unchanged.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      len = 1;
    } else {
      decodeRune(s, pos, len);
    }
    pos += len;
    ++n;
  }
  return n;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  // The comparison also keeps width - n from wrapping when the text is already wider.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part, so o'neil becomes
      // 'o'\''neil'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    char32_t r = decodeRune(s, pos, len);
    if (r == kRuneError && len == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[pos]));
    } else {
      appendEscapedRune(out, r);
    }
    pos += len;
  }
  out.push_back('"');
  return out;
}

bool isTerminalControl(char32_t r) {
  return r < 0x20 || inRange(r, 0x7F, 0x9F) || inRange(r, 0x202A, 0x202E) ||
         inRange(r, 0x2066, 0x2069);
}

bool isEscapedOnTerminal(char32_t r) {
  // Format characters and the line and paragraph separators reorder, hide
  // or break text without showing themselves.
  return isTerminalControl(r) || isFormat(r) || r == 0x2028 || r == 0x2029;
}

std::string terminalText(std::string_view s) {
  std::string out;
  appendTerminalText(out, s);
  return out;
}

void appendTerminalText(std::string& out, std::string_view s) {
  // The common case, plain text, is copied without a second look.
  size_t pos = 0;
  // Finds the leading run of printable ASCII. From the first other byte on, everything is decoded,
  // later ASCII included.
  for (; pos < s.size(); ++pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x20 || b >= 0x7F) break;
  }
  out.append(s.substr(0, pos));
  while (pos < s.size()) {
    size_t len = 0;
    char32_t r = decodeRune(s, pos, len);
    if (r == kRuneError && len == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[pos]));
    } else if (isEscapedOnTerminal(r)) {
      appendEscapedRune(out, r);
    } else {
      // Copies the original bytes instead of re-encoding, and leaves quotes and backslashes alone,
      // unlike quote().
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string itoa(int64_t v) {
  // The longest int64_t text has 20 characters with its sign. Digits are written from the end
  // backwards and no terminator is needed.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Work in unsigned so that the most negative value has a magnitude.
  uint64_t u = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  // The body runs at least once, so zero yields "0" and not an empty text.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return std::string(p, static_cast<size_t>(end - p));
}

std::string base64Encode(std::string_view data, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without padding this
  // is slightly more than needed.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes. "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t left = data.size() - i;
  if (left == 1) {
    // One byte fills two indexes, the second with four zero bits at its end: "M" gives 19 and 16,
    // so "TQ==".
    uint32_t v = byte(i) << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (left == 2) {
    // Two bytes fill three indexes, the last with two zero bits at its end: "Ma" becomes "TWE=".
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace holt
