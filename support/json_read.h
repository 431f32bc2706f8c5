// The JSON reader behind the manager's records and config.json: parses a
// document and fills the fields of a record by one set of reading rules.
//
// A record describes itself as a table of fields, each a JSON key and a
// pointer to the member it fills. Members of the object are matched by
// exact key first, else by an ASCII case-insensitive key; unknown members
// are ignored; a later duplicate overwrites an earlier one. null leaves a
// text or integer field unchanged, clears an optional integer and empties a
// list. Integer fields accept only JSON integers within their range.
// Errors start with "json: ".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"

namespace holt::json {

struct field;

// An object whose members are records of one kind keyed by member name
// ("certificates" of config.json). `clear` empties the map (null); `entry`
// makes a fresh record under the name, replacing an older one, and returns
// its fields.
struct objectMap {
  std::function<void()> clear;
  std::function<std::span<const field>(std::string_view name)> entry;
};

using target = std::variant<std::string*, int64_t*, uint64_t*, std::optional<int64_t>*,
                            std::vector<std::string>*, const objectMap*>;

struct field {
  std::string_view key;
  target to;
};

// Reads one object into the fields; a top-level null leaves them as they
// are. typeName names the record in errors ("server").
Status readObject(std::string_view body, std::string_view typeName, std::span<const field> fields);

// Reads an array of objects; null is an empty array. For each element,
// `next` makes a fresh record and returns its fields (valid until the next
// call of `next`). `reserve` may be told the element count first.
//
// A plain document is read in one pass over the body, without building a
// parse tree; anything out of the ordinary (escapes, fractions, an error)
// makes the reader call `rewind`, which must drop every record made so far
// by `next`, and read the body again the thorough way, so that the result
// and the error texts never depend on the pass.
Status readObjectList(std::string_view body, std::string_view typeName,
                      const std::function<void(size_t)>& reserve,
                      const std::function<std::span<const field>()>& next,
                      const std::function<void()>& rewind);

// Turns the single pass on or off (on by default), so that tests and fuzz
// targets can check that both ways read every document alike.
void setSinglePass(bool enabled);

// Requires a JSON object and returns its member names in document order.
Result<std::vector<std::string>> readObjectKeys(std::string_view body);

}  // namespace holt::json
