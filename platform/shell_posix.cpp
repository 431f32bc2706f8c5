#include "platform/shell.h"
#include "support/text.h"

namespace holt {

Result<std::string> shellProgram(std::string_view program) {
  // OpenSSH versions differ on backslash escapes inside quoted words (9.2
  // keeps them as they are in a Match exec command), so neither a quote nor
  // a backslash is written at all.
  if (anyRune(program, [](char32_t r) {
        return isControlRune(r) || r == U'"' || r == U'\\' || r == U'\'';
      })) {
    return fail(ErrorKind::invalidInput, "the path of holt " + quote(program) +
                                             " holds a control character, a quote or a backslash");
  }
  return "'" + std::string(program) + "'";
}

std::string shellPlainWord(std::string_view word) { return "'" + std::string(word) + "'"; }

std::optional<std::string> shellProgramOf(std::string_view command) {
  if (command.empty() || command[0] != '\'') return std::nullopt;
  const size_t end = command.find('\'', 1);
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  return std::string(command.substr(1, end - 1));
}

std::string_view shellQuietEnd() { return {}; }

}  // namespace holt
