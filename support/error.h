// Error values: every operation that can fail returns one of these through
// std::expected. An error has a text and, when it was made by wrapping
// another error, that inner error. The text is built once, at wrap time, so
// the outermost text is what the command shell prints.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace holt {

struct Error {
  std::string text;
  std::shared_ptr<const Error> inner;
  // The exit status the command shell ends with when this error reaches it.
  // Only a few commands pick another status than 1 (`holt status`: 2 when a
  // login is needed); wrapping does not carry it over.
  int exitStatus = 1;

  const std::string& message() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error with the given text.
Error makeError(std::string text);

// Shorthand for returning a plain error from a function.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(makeError(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The same error, ending the command with `status` instead of 1.
inline Error withExitStatus(Error e, int status) {
  e.exitStatus = status;
  return e;
}

// Wraps `inner` with a format holding one "%w": the text is the format with
// "%w" replaced by the inner text. A format without "%w" gets ": " and the
// inner text appended. Other placeholders must already be filled in by the
// caller, so an inner text that contains "%" is never re-interpreted.
Error wrap(std::string_view format, Error inner);

// An error of a platform call: "OP PATH: strerror(err)", the way the file
// system reports it ("open /x: No such file or directory").
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace holt
