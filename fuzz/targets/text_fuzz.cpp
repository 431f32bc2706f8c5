// %q quoting, terminal text, OpenSSH configuration values and width
// padding with arbitrary bytes.
//
// quote: the result is valid UTF-8, starts and ends with '"', holds only
// printable ASCII and printable non-ASCII runes, and unquoting it gives the
// input back byte for byte. padRight: the result starts with the input, has
// at least `width` code points, and adds only the spaces needed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "openssh/sshconfig.h"
#include "support/text.h"

using namespace holt;
using holt::fuzz::startsWith;

namespace {

// Strict UTF-8 decoding: returns false on any invalid sequence.
bool nextRune(std::string_view s, size_t& i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    r = b0;
    ++i;
    return true;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 1, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 2, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n >= s.size()) return false;
  for (size_t k = 1; k <= n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return false;
    r = (r << 6) | (c & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
  i += n + 1;
  return true;
}

// Runes that are never printable: controls, format characters commonly
// met, surrogates, private use, noncharacters.
bool clearlyUnprintable(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0xad || (r >= 0x200b && r <= 0x200f) ||
         r == 0x2028 || r == 0x2029 || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2060 && r <= 0x2064) || r == 0xfeff || (r >= 0xe000 && r <= 0xf8ff) ||
         (r & 0xfffe) == 0xfffe || r >= 0xf0000;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // quote writes lower-case hex only
}

// The inverse of quote: the escapes it writes, nothing more.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return false;
    char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      default: break;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = hexValue(q[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      appendRune(out, v);
    }
  }
  return true;
}

// The words of a configuration line's value, split the way OpenSSH 9 does:
// blanks separate words, a "#" that starts a word ends the line, single or
// double quotes group, and a backslash before a quote, a backslash or (out
// of quotes) a space stands for that character. False on an open quote.
bool opensshWords(std::string_view s, std::vector<std::string>& words) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    if (s[i] == '#') break;
    std::string word;
    char quoteChar = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size() &&
          (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' ||
           (quoteChar == 0 && s[i + 1] == ' '))) {
        word.push_back(s[++i]);
      } else if (quoteChar == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quoteChar == 0 && (c == '"' || c == '\'')) {
        quoteChar = c;
      } else if (quoteChar != 0 && c == quoteChar) {
        quoteChar = 0;
      } else {
        word.push_back(c);
      }
    }
    if (quoteChar != 0) return false;
    words.push_back(std::move(word));
  }
  return true;
}

// "%%" back to "%"; false on any other "%" sequence.
bool unexpandPercent(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 >= s.size() || s[i + 1] != '%') return false;
    out.push_back('%');
    ++i;
  }
  return true;
}

void checkConfigValue(std::string_view s) {
  for (std::string_view keyword : {"IdentityFile", "User"}) {
    auto v = sshConfigValue(keyword, s);
    if (!v) {
      bool refusable = s.empty() || s.find('"') != std::string_view::npos;
      for (size_t i = 0; i < s.size() && !refusable;) {
        size_t len = 0;
        char32_t r = decodeRune(s, i, len);
        refusable = r <= 0x1f || (r >= 0x7f && r <= 0x9f);
        i += len;
      }
      FUZZ_CHECK(refusable, v.error().text);
      continue;
    }
    FUZZ_CHECK(v->find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos, *v);
    std::vector<std::string> words;
    FUZZ_CHECK(opensshWords(*v, words), "open quote: " + *v);
    FUZZ_CHECK(words.size() == 1, "not one word: " + *v);
    FUZZ_CHECK(v->front() != '=', "a leading = is taken for the separator: " + *v);
    std::string back;
    if (keyword == "IdentityFile") {
      FUZZ_CHECK(unexpandPercent(words[0], back), "lone %: " + *v);
    } else {
      back = words[0];
    }
    FUZZ_CHECK(back == s, *v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = holt::fuzz::bytes(data, size);

  const std::string q = quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  for (size_t i = 0; i < q.size();) {
    char32_t r = 0;
    FUZZ_CHECK(nextRune(q, i, r), "invalid UTF-8 in " + q);
    FUZZ_CHECK(!clearlyUnprintable(r), "unprintable rune in " + q);
  }
  std::string back;
  FUZZ_CHECK(unquote(q, back), q);
  FUZZ_CHECK(back == s, q);

  const std::string shown = terminalText(s);
  bool plain = true;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = decodeRune(s, i, len);
    plain = plain && !(r == 0xFFFD && len == 1) && !isEscapedOnTerminal(r);
    i += len;
  }
  if (plain) FUZZ_CHECK(shown == s, shown);
  for (size_t i = 0; i < shown.size();) {
    char32_t r = 0;
    FUZZ_CHECK(nextRune(shown, i, r), "invalid UTF-8 in " + shown);
    FUZZ_CHECK(!isEscapedOnTerminal(r), "terminal control in " + shown);
  }

  checkConfigValue(s);

  // Width from the first byte (0..255) and the whole input as the text.
  const size_t width = size > 0 ? data[0] : 0;
  const std::string padded = padRight(s, width);
  const size_t have = runeCount(s);
  FUZZ_CHECK(startsWith(padded, s), "prefix");
  FUZZ_CHECK(runeCount(padded) >= width, "too short");
  const size_t want = have >= width ? 0 : width - have;
  FUZZ_CHECK(padded.size() == s.size() + want, "wrong amount of padding");
  FUZZ_CHECK(padded.find_first_not_of(' ', s.size()) == std::string::npos, "padding not spaces");

  // Every byte counts as at most one code point, and decodeRune agrees.
  FUZZ_CHECK(have <= s.size(), "more code points than bytes");
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++runes) {
    size_t len = 0;
    (void)decodeRune(s, i, len);
    FUZZ_CHECK(len >= 1 && len <= 4 && i + len <= s.size(), "decodeRune length");
    i += len;
  }
  FUZZ_CHECK(runes == have, "runeCount and decodeRune differ");
  return 0;
}
