/*
 * Pins down the exact results of the text helpers: quoting, decoding and encoding code points,
 * padding, trimming, splitting, case mapping, joining, number formatting and escaping for a
 * terminal. Larger tests walk a table of inputs and wanted results, with malformed UTF-8 among the
 * rows wherever a helper has to decode. Failure messages mostly show the input through quote, so a
 * fault in quote also garbles the messages of other tests. No state is shared between tests, so
 * they can run in any order.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace holt {
namespace {

struct textCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGo) {
  const std::vector<textCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"'single'", R"("'single'")"},
      // Printable non-ASCII stays as it is.
      {"中文 テスト", "\"中文 テスト\""},
      {"e\u0301 ü ß €", "\"e\u0301 ü ß €\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // a real replacement character is printable
      // C1 controls, spaces other than U+0020, separators, format characters.
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\u200b", R"("\u200b")"},
      {"\u00ad", R"("\u00ad")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u202e", R"("\u202e")"},
      {"\U000E0001", R"("\U000e0001")"},
      // Private use, noncharacters, unassigned.
      {"\ue000", R"("\ue000")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\ufdd0", R"("\ufdd0")"},
      {"\xEF\xBF\xBE", R"("\ufffe")"},
      {"\u0378", R"("\u0378")"},
      // Invalid bytes, byte by byte in lower-case hex.
      {"\xff", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},                        // truncated sequence
      {"\xE4\xB8", R"("\xe4\xb8")"},                  // truncated three-byte sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xAB中", "\"\\xab中\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input " << quote(c.in);
  }
}

// The returned rune alone cannot tell a bad byte from a real U+FFFD; the length does, 1 against 3.
// An overlong E0 80 80 also consumes just its first byte.
TEST(DecodeRune, TellsInvalidFromReplacementCharacter) {
  struct decodeCase {
    std::string in;
    char32_t rune;
    size_t len;
  };
  const std::vector<decodeCase> cases = {
      {"A", U'A', 1},        {"é", U'é', 2},
      {"中", U'中', 3},      {"\U0001F600", U'\U0001F600', 4},
      {"\uFFFD", 0xFFFD, 3}, {"\xff", 0xFFFD, 1},
      {"\xC3", 0xFFFD, 1},   {"\xE0\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    // 99 is no row's length, so a call that leaves len unset fails.
    size_t len = 99;
    EXPECT_EQ(decodeRune(c.in, 0, len), c.rune) << quote(c.in);
    EXPECT_EQ(len, c.len) << quote(c.in);
  }
  // Even with nothing left to read the length is 1, so a caller must bound its loop by the
  // string's size.
  size_t len = 0;
  EXPECT_EQ(decodeRune("ab", 2, len), 0xFFFDu);  // past the end
  EXPECT_EQ(len, 1u);
}

TEST(AppendRune, EncodesAndReplacesInvalid) {
  std::string out;
  for (char32_t r : {U'a', U'é', U'中', U'\U0001F600'}) appendRune(out, r);
  EXPECT_EQ(out, "aé中\U0001F600");
  out.clear();
  // The first surrogate and the value just past U+10FFFF each add one replacement character;
  // neither is dropped.
  appendRune(out, 0xD800);
  appendRune(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(PadRight, CountsCodePoints) {
  struct padCase {
    std::string in;
    size_t width;
    std::string want;
  };
  // Width means code points, not bytes or screen columns: "中文" is two, so width 4 adds two spaces.
  // Text already wider than asked is not cut.
  const std::vector<padCase> cases = {
      {"ab", 4, "ab  "},
      {"", 3, "   "},
      {"中文", 4, "中文  "},
      {"äöü", 3, "äöü"},
      {"\xff\xfe", 3, "\xff\xfe "},  // each invalid byte counts as one
      {"\xE4\xB8", 3, "\xE4\xB8 "},
      {"longer", 3, "longer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(padRight(c.in, c.width), c.want) << quote(c.in);
  }
  // One letter, one three-byte character, one bad byte and one four-byte character: 9 bytes, 4
  // runes.
  EXPECT_EQ(runeCount("a中\xff\U0001F600"), 4u);
}

TEST(TrimSpace, UnicodeAndASCII) {
  // Only the ends are trimmed; the space inside "x y" stays. Space is recognised by decoded code
  // point, so the lone byte A0 is kept although U+00A0 is space.
  const std::vector<textCase> unicode = {
      {"", ""},
      {"  \t\n ", ""},
      {" x ", "x"},
      {"\u3000x y\u3000", "x y"},
      {"\u00a0x\u00a0", "x"},
      {"\u0085x\u0085", "x"},
      {"\u2028\u2029\u202f\u205f\u1680x\u2000\u200a", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},
      {"x\xE3\x80", "x\xE3\x80"},  // truncated U+3000 is not space
      {"\xA0x\xA0", "\xA0x\xA0"},  // bare continuation byte
      {"x \xE3\x80\x80", "x"},
  };
  for (const auto& c : unicode) {
    EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
  }
  // The ASCII variant strips six characters and leaves U+00A0 and U+3000 in place.
  const std::vector<textCase> ascii = {
      {" \t\r\n\v\fx y\n", "x y"},
      {"\u00a0x\u3000", "\u00a0x\u3000"},
      {"   ", ""},
  };
  for (const auto& c : ascii) {
    EXPECT_EQ(trimASCIISpace(c.in), c.want) << quote(c.in);
  }
}

TEST(Fields, SplitsAtUnicodeSpaceRuns) {
  struct fieldsCase {
    std::string in;
    std::vector<std::string> want;
  };
  // A run of spaces separates once, and spaces at either end give no empty field.
  const std::vector<fieldsCase> cases = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  a b\u3000c\u00a0\u00a0d\n", {"a", "b", "c", "d"}},
      {"x\xffy z", {"x\xffy", "z"}},
      {"a\u200bb c", {"a\u200bb", "c"}},
      {"\u0085web-1\u2028db-2", {"web-1", "db-2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto f : fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.want) << quote(c.in);
  }
}

TEST(ToLower, SimpleUnicodeMapping) {
  // Each code point is mapped by itself: the last Σ becomes σ, not the word-final ς, and İ becomes
  // a plain i. The byte length can shrink, as for ẞ (3 bytes) to ß (2). One literal is split after
  // \xff because a hex escape would also swallow the A.
  const std::vector<textCase> cases = {
      {"MiXeD 123", "mixed 123"},
      {"ÄÖÜ", "äöü"},
      {"ПРИВЕТ Мир", "привет мир"},
      {"ΣΑΣ", "σασ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"ẞ", "ß"},
      {"İ", "i"},
      {"中文", "中文"},
      {"\xff"
       "A\xC3",
       "\xff"
       "a\xC3"},  // invalid bytes are kept
      {"A\uFFFDB", "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLower(c.in), c.want) << quote(c.in);
  }
}

TEST(EqualFoldASCII, OnlyASCIILetters) {
  EXPECT_TRUE(equalFoldASCII("Hello", "hELLO"));
  EXPECT_TRUE(equalFoldASCII("", ""));
  // Bytes outside ASCII must match exactly, so the two cases of one umlaut differ.
  EXPECT_FALSE(equalFoldASCII("Ä", "ä"));
  EXPECT_FALSE(equalFoldASCII("abc", "abcd"));
  EXPECT_FALSE(equalFoldASCII("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
}

TEST(Join, Separators) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  // An empty item keeps the separators on both sides.
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
}

TEST(Itoa, WholeRange) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(7), "7");
  EXPECT_EQ(itoa(-1), "-1");
  EXPECT_EQ(itoa(1700000000), "1700000000");
  EXPECT_EQ(itoa(INT64_MAX), "9223372036854775807");
  // The minimum has no positive counterpart in int64_t, so negating it before formatting would
  // overflow.
  EXPECT_EQ(itoa(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace holt

namespace holt {
namespace {

TEST(TerminalText, EscapesOnlyWhatChangesTheTerminal) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"plain text", "plain text"},
      {"中文 服务器", "中文 服务器"},
      {"quotes \" and \\ stay", "quotes \" and \\ stay"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"c1\u009b2J \u0085", "c1\\u009b2J \\u0085"},
      {"bidi \u202aa\u202b\u202c\u202d\u202e", "bidi \\u202aa\\u202b\\u202c\\u202d\\u202e"},
      {"iso \u2066\u2067\u2068\u2069", "iso \\u2066\\u2067\\u2068\\u2069"},
      {"bad \xff\xfe \xe4\xb8", "bad \\xff\\xfe \\xe4\\xb8"},
      // Characters that hide, reorder or break text without showing
      // themselves are escaped too.
      {"zw\u200b rlm\u200f shy\u00ad bom\ufeff", "zw\\u200b rlm\\u200f shy\\u00ad bom\\ufeff"},
      {"ls\u2028ps\u2029 tag\U000e0041", "ls\\u2028ps\\u2029 tag\\U000e0041"},
      // Visible non-ASCII text and the no-break space are kept.
      {"nb\u00a0 é 中", "nb\u00a0 é 中"},
  };
  for (const auto& r : rows) EXPECT_EQ(terminalText(r.in), r.want) << r.in;
  // Widths count the code points of the escaped text.
  EXPECT_EQ(padRight(terminalText("a\x1b"), 8), "a\\x1b   ");
  EXPECT_EQ(padRight(terminalText("中\u202e"), 8), "中\\u202e ");
}

}  // namespace
}  // namespace holt
