// Error values: every operation that can fail returns one of these through
// std::expected. An error has a kind (the fact a caller may decide on), a
// text (what the user reads) and, when it was made by wrapping another
// error, that inner error. The text is built once, at wrap time, so the
// outermost text is what the command shell prints. Code decides on kinds,
// never on texts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace holt {

// What is known about a failure, where it is known. Wrapping keeps the
// inner error's kind; `other` means nothing more specific is known.
enum class ErrorKind : std::uint8_t {
  other,
  notFound,        // the file, record or route asked for does not exist
  storageFull,     // the disk, a quota or the database is full
  unauthorized,    // the credentials were refused (the manager's 401)
  forbidden,       // refused by a policy or an access rule (403)
  conflict,        // the record exists already, or contradicts one (409)
  invalidInput,    // input that breaks the rules (400, a bad record or option)
  peerFailure,     // the peer answered that it failed (5xx, "internal error")
  unreachable,     // no connection: refused, reset, no route, no such name
  timeout,         // a deadline passed
  cutOff,          // a reply cut off or broken in its framing
  tooLarge,        // a reply or input over its size cap
  tls,             // the TLS handshake failed (an untrusted certificate, ...)
  unavailable,     // busy or starting: worth trying again later (503)
  missingProgram,  // a program to start is not installed (not found on PATH)
};

// The kind's name, for logs and tests ("notFound").
std::string_view errorKindName(ErrorKind kind);

struct Error {
  std::string text;
  std::shared_ptr<const Error> inner;
  // The exit status the command shell ends with when this error reaches it.
  // Only a few commands pick another status than 1 (`holt status`: 2 when a
  // login is needed); wrapping does not carry it over.
  int exitStatus = 1;
  ErrorKind kind = ErrorKind::other;
  // Whatever went wrong has already been shown to the user (by a remote
  // command, say): the command shell ends with `exitStatus` and prints no
  // line. Wrapping does not carry it over.
  bool quiet = false;

  const std::string& message() const { return text; }
  // Whether this error, or an error it wraps, is of `k`.
  bool is(ErrorKind k) const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error with the given text.
Error makeError(std::string text);
Error makeError(ErrorKind kind, std::string text);

// Shorthand for returning a plain error from a function.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(makeError(std::move(text)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(makeError(kind, std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The same error, ending the command with `status` instead of 1.
inline Error withExitStatus(Error e, int status) {
  e.exitStatus = status;
  return e;
}

// An outcome that ends the command with `status` and no final line: the
// user has seen all there is to see (a remote command that failed with its
// own status and its own messages).
inline Error quietExit(int status) {
  Error e{"exit status " + std::to_string(status), nullptr};
  e.exitStatus = status;
  e.quiet = true;
  return e;
}

// The same error with a kind set.
inline Error withKind(Error e, ErrorKind kind) {
  e.kind = kind;
  return e;
}

// Wraps `inner`: the text is `prefix`, the inner text and `suffix`, joined
// as they are (no placeholder is read from either: both may hold data). The
// kind is the inner error's.
Error wrap(std::string_view prefix, Error inner, std::string_view suffix = {});

// An error of a platform call: "OP PATH: strerror(err)", the way the file
// system reports it ("open /x: No such file or directory"). ENOENT gives
// `notFound`, ENOSPC and EDQUOT `storageFull`.
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace holt

// Passing an error up. `HOLT_TRY(expr)` returns the error of a failed
// Status or Result; `HOLT_TRY_ASSIGN(decl, expr)` also declares or assigns
// the value of a successful Result:
//   HOLT_TRY(saveConfig(cfg));
//   HOLT_TRY_ASSIGN(auto reply, api.request(...));
#define HOLT_TRY_CAT2(a, b) a##b
#define HOLT_TRY_CAT(a, b) HOLT_TRY_CAT2(a, b)
#define HOLT_TRY(expr)                                             \
  do {                                                             \
    if (auto holt_try_result_ = (expr); !holt_try_result_)         \
      return std::unexpected(std::move(holt_try_result_.error())); \
  } while (false)
#define HOLT_TRY_ASSIGN(decl, expr)                                               \
  auto HOLT_TRY_CAT(holt_try_, __LINE__) = (expr);                                \
  if (!HOLT_TRY_CAT(holt_try_, __LINE__))                                         \
    return std::unexpected(std::move(HOLT_TRY_CAT(holt_try_, __LINE__).error())); \
  decl = std::move(*HOLT_TRY_CAT(holt_try_, __LINE__))
