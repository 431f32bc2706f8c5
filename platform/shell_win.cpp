#include "platform/shell.h"
#include "support/text.h"

namespace holt {

namespace {

// Characters cmd.exe reads as operators outside double quotes; a caret in
// front makes each an ordinary character.
bool needsCaret(char32_t r) {
  return r == U'&' || r == U'|' || r == U'<' || r == U'>' || r == U'(' || r == U')' || r == U'^';
}

// Characters no caret protects on every cmd.exe set-up ("%" and "!" expand
// variables, ",", ";" and "=" separate words), the double quote (the
// configuration line cannot carry one) and the controls. An apostrophe is an
// ordinary character to cmd.exe and inside the quoted exec text, except
// right after a backslash (below).
bool refused(char32_t r) {
  return isControlRune(r) || r == U'"' || r == U'%' || r == U'!' || r == U',' || r == U';' ||
         r == U'=';
}

std::string caretEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (needsCaret(static_cast<unsigned char>(c))) out += '^';
    out += c;
  }
  return out;
}

Error unwritable(std::string_view program, std::string_view why) {
  return makeError(ErrorKind::invalidInput,
                   "the path of holt " + quote(program) + " " + std::string(why));
}

}  // namespace

Result<std::string> shellProgram(std::string_view program) {
  if (anyRune(program, refused)) {
    return fail(unwritable(program,
                           "holds a control character, a double quote or one of % ! , ; = "
                           "(cmd.exe, which runs the renewal command, cannot carry them)"));
  }
  // OpenSSH 8.2 and later read "\'" in a configuration line as an escaped
  // apostrophe and drop the backslash; 8.1 keeps it.
  if (program.find("\\'") != std::string_view::npos) {
    return fail(unwritable(program,
                           "has a folder or file name that begins with an apostrophe (OpenSSH "
                           "versions read it differently in the renewal command); rename it"));
  }
  const bool driveLetter =
      program.size() > 3 && program[1] == ':' && (program[2] == '\\' || program[2] == '/') &&
      ((program[0] >= 'A' && program[0] <= 'Z') || (program[0] >= 'a' && program[0] <= 'z'));
  if (!driveLetter || program.find("\\\\") != std::string_view::npos) {
    return fail(unwritable(program,
                           "does not begin with a drive letter (cmd.exe cannot "
                           "start the renewal command from a network path)"));
  }
  const size_t slash = program.find_last_of("\\/");
  std::string_view dir = program.substr(0, slash);
  std::string_view name = program.substr(slash + 1);
  if (name.empty() || name.find(' ') != std::string_view::npos) {
    return fail(unwritable(program, "has a space in the program's name; rename the program"));
  }
  // "C:" alone would mean the drive's current directory.
  std::string where(dir);
  if (where.size() == 2) where += '\\';
  return "cd /d " + caretEscaped(where) + "&& .\\" + caretEscaped(name);
}

std::optional<std::string> shellProgramOf(std::string_view command) {
  constexpr std::string_view start = "cd /d ", between = "&& .\\";
  if (!command.starts_with(start)) return std::nullopt;
  const size_t mid = command.find(between);
  if (mid == std::string_view::npos) return std::nullopt;
  // Carets undone, up to the first space outside the directory.
  auto plain = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '^' && i + 1 < s.size()) ++i;
      out += s[i];
    }
    return out;
  };
  std::string dir = plain(command.substr(start.size(), mid - start.size()));
  std::string_view rest = command.substr(mid + between.size());
  std::string_view name = rest.substr(0, rest.find(' '));
  if (dir.empty() || name.empty()) return std::nullopt;
  if (dir.back() != '\\') dir += '\\';
  return dir + plain(name);
}

std::string shellPlainWord(std::string_view word) { return std::string(word); }

std::string_view shellQuietEnd() { return " <NUL >NUL"; }

}  // namespace holt
