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

#include "support/error.h"

namespace holt {

// The value as written after the keyword. `keyword` is spelt as in
// ssh_config(5) ("HostName", "IdentityFile"); it decides the "%" rule and
// names the value in the error.
Result<std::string> sshConfigValue(std::string_view keyword, std::string_view value);

// "KEYWORD=VALUE" for ssh's -o, the value written by sshConfigValue.
Result<std::string> sshOption(std::string_view keyword, std::string_view value);

}  // namespace holt
