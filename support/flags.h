// The option parser of both programs: the client's command shell and the
// manager's commands. One flagSet per command; options
// are text, integer (signed 64-bit) or boolean, written with one or two
// dashes, "name=value" or "name value". Parsing stops at the first
// positional argument or after "--" (style firstArgumentEnds, the command
// shell's). Error texts are fixed:
//   "bad flag syntax: %s", "flag: help requested",
//   "flag provided but not defined: -%s",
//   "invalid boolean value %q for -%s: parse error",
//   "flag needs an argument: -%s",
//   "invalid value %q for flag -%s: parse error" / ": value out of range".
// In style mixed (the manager's commands), options may also follow
// positional arguments, only "--" ends them, a lone "-" is an argument,
// and the errors are worded as the manager words them:
//   "unknown option %s" (the argument as given), "option --%s needs a value",
//   "invalid value %q for option --%s" (booleans and integers).
// Nothing is ever printed by the parser.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"

namespace holt {

class flagSet {
 public:
  enum class style { firstArgumentEnds, mixed };

  explicit flagSet(std::string name, style s = style::firstArgumentEnds)
      : name_(std::move(name)), style_(s) {}

  // Each definer returns a reference that stays valid for the life of the
  // set and holds the default until parse() changes it.
  std::string& String(const std::string& name, std::string def, std::string usage);
  int64_t& Int(const std::string& name, int64_t def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);

  Status parse(std::span<const std::string> args);

  // Positional arguments left after parsing.
  const std::vector<std::string>& args() const { return args_; }
  const std::string& name() const { return name_; }
  // Whether the last parse() gave the option a value.
  bool given(const std::string& name) const { return given_.contains(name); }

 private:
  enum class kind { text, integer, boolean };
  struct flag {
    kind k;
    std::string text;
    int64_t integer = 0;
    bool boolean = false;
    std::string usage;
  };
  Status parseMixed(std::span<const std::string> args);

  std::string name_;
  style style_;
  std::map<std::string, flag> flags_;  // node-based: references stay valid
  std::vector<std::string> args_;
  std::set<std::string> given_;
};

// Parses an integer the way integer options do (sign, 0x/0o/0b/0 prefixes,
// single underscores). Error text is "parse error" or "value out of range".
Result<int64_t> parseInt64(std::string_view s);

}  // namespace holt
