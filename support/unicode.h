// Unicode character properties from tables of our own, so that text rules
// do not depend on the C library's locale (which differs between systems,
// and on Windows cannot represent code points above U+FFFF).
#pragma once

namespace holt {

// Whether a code point at or above U+00A0 is printable in the wide sense:
// assigned and neither a control nor a surrogate. Callers that want
// narrower rules exclude format characters and separators themselves.
bool unicodePrintable(char32_t r);

// Whether a code point at or above U+0080 is a letter (alphabetic in the
// wide sense, digits of non-Latin scripts included).
bool unicodeLetter(char32_t r);

// The simple lower-case mapping of a code point; itself when it has none.
char32_t unicodeLower(char32_t r);

}  // namespace holt
