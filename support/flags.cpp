/*
 * Turns a command's arguments into typed option values and a list of positional arguments. The
 * definers store each option with its default in flags_ and hand out references into that map;
 * parsing writes to the same entries, so options have to be defined first. The style selects the
 * loop in parse() or the one in parseMixed(), which differ in where options end and in error
 * wording but share parseBool and parseInt64. parseInt64 handles the sign and leaves prefix,
 * digits and underscores to parseMagnitude.
 */
#include "support/flags.h"

#include <optional>
#include <string_view>

#include "support/text.h"

namespace holt {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Underscores are allowed only between digits, or between a base prefix and
// a digit; `s` is the number without its sign.
bool underscoresOK(std::string_view s) {
  // The start state rejects a leading underscore and the final check a trailing one: 1_000 passes,
  // while _1, 1__0 and 1_ fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerASCII(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // The prefix counts as a digit, so 0x_1F is accepted.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = lowerASCII(c);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with an optional base prefix.
// Overflow is reported as soon as it happens, before later digits are
// checked, so an overlong number is out of range even with junk after it.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return fail(std::string(kParseError));
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it: a bare 0x is read as octal, where x is no digit, and
    // gives a parse error. A lone 0 also takes the octal branch and, with no digits left, yields
    // 0.
    char p = s.size() >= 3 ? lowerASCII(s[1]) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base overflows 64 bits. For base 10 it is 1844674407370955162;
  // one less still multiplies to 18446744073709551610, and adding a digit of 6 or more then wraps,
  // which the n1 < n test catches.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    char l = lowerASCII(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a') + 10;
    } else {
      return fail(std::string(kParseError));
    }
    if (d >= base) return fail(std::string(kParseError));
    if (n >= cutoff) return fail(std::string(kRangeError));
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return fail(std::string(kRangeError));
    n = n1;
  }
  // The check needs the text with its prefix, because s has lost it by now.
  if (underscores && !underscoresOK(whole)) return fail(std::string(kParseError));
  return n;
}

bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

Result<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return fail(std::string(kParseError));
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto mag = parseMagnitude(s);
  if (!mag) return fail(mag.error());
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is out of range.
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (!neg && *mag >= limit) return fail(std::string(kRangeError));
  if (neg && *mag > limit) return fail(std::string(kRangeError));
  if (neg) {
    // -(2^63) is representable; negate in unsigned arithmetic.
    return static_cast<int64_t>(~*mag + 1);
  }
  return static_cast<int64_t>(*mag);
}

std::string& flagSet::String(const std::string& name, std::string def, std::string usage) {
  // Defining a name again overwrites the same map entry, so a reference handed out earlier sees
  // the new default.
  flag& f = flags_[name];
  f = flag{kind::text, std::move(def), 0, false, std::move(usage)};
  return f.text;
}

int64_t& flagSet::Int(const std::string& name, int64_t def, std::string usage) {
  flag& f = flags_[name];
  f = flag{kind::integer, std::string(), def, false, std::move(usage)};
  return f.integer;
}

bool& flagSet::Bool(const std::string& name, bool def, std::string usage) {
  flag& f = flags_[name];
  f = flag{kind::boolean, std::string(), 0, def, std::move(usage)};
  return f.boolean;
}

Status flagSet::parse(std::span<const std::string> args) {
  // Only the results are cleared; options keep their current values, whether defaults or those of
  // an earlier parse.
  args_.clear();
  given_.clear();
  if (style_ == style::mixed) return parseMixed(args);
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument, a lone dash or a word without a dash ends the options and stays as the
    // first positional argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--": end of options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The first equals sign splits, so -a=b=c gives option a the value b=c.
    size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Looked up only after flags_, so a command may define its own help or h option.
      if (name == "help" || name == "h") return fail("flag: help requested");
      return fail("flag provided but not defined: -" + std::string(name));
    }
    flag& f = it->second;
    given_.insert(it->first);
    if (f.k == kind::boolean) {
      // A boolean takes a value only through an equals sign: in "-v false" the word false is left
      // as a positional argument.
      if (!hasValue) {
        f.boolean = true;
        continue;
      }
      bool b = false;
      if (!parseBool(value, b)) {
        return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": " +
                    std::string(kParseError));
      }
      f.boolean = b;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[i];
      ++i;
    }
    if (f.k == kind::text) {
      f.text = std::string(value);
      continue;
    }
    auto n = parseInt64(value);
    if (!n) {
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                  n.error().text);
    }
    f.integer = *n;
  }
  // Reached only on success; after an error args_ stays empty.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Status flagSet::parseMixed(std::span<const std::string> args) {
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    // One or two dashes are removed, so a third becomes part of the name and normally ends as an
    // unknown option.
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (name.empty() || it == flags_.end()) return fail("unknown option " + arg);
    flag& f = it->second;
    if (f.k == kind::boolean) {
      bool b = true;
      if (value && !parseBool(*value, b)) {
        return fail("invalid value " + quote(*value) + " for option --" + name);
      }
      f.boolean = b;
      // Recorded only once the value has been accepted, whereas parse() records the option before
      // reading its value.
      given_.insert(name);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("option --" + name + " needs a value");
      // Advancing i here keeps the loop from reading the value again as an argument of its own;
      // even "--" is taken as a value.
      value = args[++i];
    }
    if (f.k == kind::text) {
      f.text = *value;
    } else {
      auto n = parseInt64(*value);
      if (!n) return fail("invalid value " + quote(*value) + " for option --" + name);
      f.integer = *n;
    }
    given_.insert(name);
  }
  return {};
}

}  // namespace holt
