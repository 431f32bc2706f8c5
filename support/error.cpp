/*
 * Builds the error values that results carry and answers questions about them. makeError creates
 * an error with nothing inside, wrap adds a link whose text already includes the inner text, and
 * is() follows those links.
 */
#include "support/error.h"

#include <cerrno>
#include <cstring>

namespace holt {

std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::notFound: return "notFound";
    case ErrorKind::storageFull: return "storageFull";
    case ErrorKind::unauthorized: return "unauthorized";
    case ErrorKind::forbidden: return "forbidden";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::invalidInput: return "invalidInput";
    case ErrorKind::peerFailure: return "peerFailure";
    case ErrorKind::unreachable: return "unreachable";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::cutOff: return "cutOff";
    case ErrorKind::tooLarge: return "tooLarge";
    case ErrorKind::tls: return "tls";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::missingProgram: return "missingProgram";
  }
  // Only a value outside the enumerators gets here.
  return "other";
}

// withKind can give a wrapper another kind than its inner error, so the whole chain is searched: a
// timeout around a notFound matches both.
bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->inner.get()) {
    if (e->kind == k) return true;
  }
  return false;
}

Error makeError(std::string text) { return Error{std::move(text), nullptr}; }

Error makeError(ErrorKind kind, std::string text) {
  Error e{std::move(text), nullptr};
  e.kind = kind;
  return e;
}

Error wrap(std::string_view prefix, Error inner, std::string_view suffix) {
  // The text is put together before inner is moved into the shared node, since the move may empty
  // inner.text. exitStatus and quiet start again at their defaults.
  std::string text;
  text.reserve(prefix.size() + inner.text.size() + suffix.size());
  text.append(prefix);
  text.append(inner.text);
  text.append(suffix);
  ErrorKind kind = inner.kind;
  Error e{std::move(text), std::make_shared<const Error>(std::move(inner))};
  e.kind = kind;
  return e;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(std::strerror(err));
  // An errno value not listed here stays other. EDQUOT is guarded because not every platform
  // defines it.
  ErrorKind kind = ErrorKind::other;
  if (err == ENOENT) kind = ErrorKind::notFound;
  if (err == ENOSPC) kind = ErrorKind::storageFull;
#ifdef EDQUOT
  if (err == EDQUOT) kind = ErrorKind::storageFull;
#endif
  return makeError(kind, std::move(text));
}

}  // namespace holt
