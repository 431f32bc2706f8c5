// Text helpers shared by every command: Unicode-aware trimming and case
// mapping, Go-style %q quoting and code-point padding for column output.
// All texts are UTF-8; invalid bytes are handled byte by byte, never dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace holt {

// Decodes one UTF-8 sequence at s[pos]. Returns the code point and sets
// `len` to the bytes consumed; an invalid or truncated sequence yields
// 0xFFFD with len 1 (so callers can tell it from a real U+FFFD by len and
// the byte value).
char32_t decodeRune(std::string_view s, size_t pos, size_t& len);
void appendRune(std::string& out, char32_t r);

// Whether `pred` holds for any code point of the text (an invalid byte is
// passed as U+FFFD).
template <class Pred>
bool anyRune(std::string_view s, Pred pred) {
  for (size_t pos = 0; pos < s.size();) {
    size_t len = 1;
    char32_t r = decodeRune(s, pos, len);
    if (pred(r)) return true;
    pos += len;
  }
  return false;
}

// A C0 control, DEL or a C1 control (U+0000..U+001F, U+007F..U+009F).
inline bool isControlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Unicode white space (Go's unicode.IsSpace): \t \n \v \f \r, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t r);

// A letter of any script (ASCII A-Z a-z included). Non-ASCII letters are
// judged by the C.UTF-8 locale's classes; without that locale only ASCII
// letters count.
bool isLetter(char32_t r);
// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimASCIISpace(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> fields(std::string_view s);

// Unicode simple lower-case mapping of every code point; invalid bytes are
// kept as they are.
std::string toLower(std::string_view s);
// ASCII-only case-insensitive equality.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Number of code points (an invalid byte counts as one).
size_t runeCount(std::string_view s);
// The text padded on the right with spaces to `width` code points; a longer
// text is returned whole.
std::string padRight(std::string_view s, size_t width);

// Go's %q: the text in double quotes; \" and \\ escaped; \a \b \f \n \r \t
// \v for those controls; other non-printable runes as \xNN (below 0x80),
// \uNNNN or \UNNNNNNNN; invalid bytes as \xNN. Printable non-ASCII stays.
std::string quote(std::string_view s);

// The text as one word of a POSIX shell: in single quotes, each ' written
// as '\''. Every byte but ' stands for itself there.
std::string shellQuote(std::string_view s);

// A character that changes what a terminal shows or hides text: a C0
// control (TAB and LF included), DEL, a C1 control (U+0080..U+009F) or a
// bidirectional control (U+202A..U+202E, U+2066..U+2069).
bool isTerminalControl(char32_t r);

// What terminalText escapes: a terminal control, a format character
// (general category Cf), U+2028 or U+2029.
bool isEscapedOnTerminal(char32_t r);

// Text from outside (the manager, the network) made safe to print: every
// terminal control, every format character (general category Cf: the
// invisible ones such as U+200B and U+00AD, the bidirectional marks), U+2028,
// U+2029 and every invalid UTF-8 byte becomes a visible escape in the forms
// quote() writes (\t, \n, \x1b, \u009b, \u202e, \u200b, \xff); all other
// text, quotes and backslashes included, keeps its bytes. Padding the result
// counts the code points of the escaped text.
std::string terminalText(std::string_view s);
// Appends terminalText(s) to out.
void appendTerminalText(std::string& out, std::string_view s);

// Joins with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Decimal text of an integer.
std::string itoa(int64_t v);

// Standard base64 (RFC 4648 section 4), padded with "=" unless `pad` is
// false.
std::string base64Encode(std::string_view data, bool pad = true);

}  // namespace holt
