// Values for OpenSSH configuration lines: the "-o KEYWORD=VALUE" arguments
// of ssh and the lines of an exported client configuration. OpenSSH splits
// such a line into words, folds backslash escapes and, for some keywords,
// expands "%" tokens, so a value is written in a form that OpenSSH reads
// back as exactly its bytes:
//
//   - every "\" is written "\\" (OpenSSH reads "\\" as "\");
//   - for keywords that expand "%" tokens (HostName and the file paths),
//     every "%" is written "%%";
//   - a value holding white space or "'" or "#", or beginning with "=", is
//     put in double quotes;
//   - anything else keeps its bytes.
//
// OpenSSH has no escape for a double quote that every version reads alike,
// so a value holding "\"" or a control character (U+0000..U+001F,
// U+007F..U+009F), or an empty value, is refused:
// `IdentityFile "/a\"b" cannot be written to an OpenSSH configuration: it
// holds a double quote or a control character`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace holt {

// The value as written after the keyword. `keyword` is spelt as in
// ssh_config(5) ("HostName", "IdentityFile"); it decides the "%" rule and
// names the value in the error.
Result<std::string> sshConfigValue(std::string_view keyword, std::string_view value);

// "KEYWORD=VALUE" for ssh's -o, the value written by sshConfigValue.
Result<std::string> sshOption(std::string_view keyword, std::string_view value);

// The value of an "Include" line naming exactly the file `path`. OpenSSH
// hands an Include path to glob(3) after reading it as a word, so on POSIX
// systems "*", "?", "[" and "\" are first escaped for glob with a "\";
// the result is then written by sshConfigValue (Include expands no "%").
// Windows paths, whose separator is "\", are written without the glob
// step.
Result<std::string> sshIncludeValue(std::string_view path);

// The words of one configuration line as OpenSSH splits it: white space
// separates words outside quotes; "\"..."\"" and '...' quote; "\\",
// "\"", "\'" (and "\ " outside quotes) stand for the character after the
// backslash, any other backslash stays; an unquoted word beginning with
// "#" ends the line. An unterminated quote gives no words at all.
std::vector<std::string> splitConfigWords(std::string_view line);

// The host names that the "Host" lines of a client configuration name
// literally (no "*" or "?", not negated by "!"), in lower case, as OpenSSH
// compares them. Other keywords, patterns and Match blocks are left out.
std::vector<std::string> literalHostNames(std::string_view configText);

// Where a line (an Include, say) stands in a client configuration, as
// OpenSSH reads it: whether it is there at all, whether it comes before the
// first Host or Match line (only there does it apply to every host), and
// the pattern lists of the Host lines OpenSSH reads before it. Lines are
// compared with white space around them ignored.
struct linePlacement {
  bool found = false;
  bool beforeBlocks = false;
  std::vector<std::vector<std::string>> earlierHosts;
};
linePlacement placeOfLine(std::string_view configText, std::string_view line);

// Whether a Host line's patterns match `host` as OpenSSH matches them: "*"
// and "?" wildcards, ASCII case ignored, a "!" pattern that matches
// excluding the host whatever else matches.
bool hostPatternsMatch(const std::vector<std::string>& patterns, std::string_view host);

}  // namespace holt
