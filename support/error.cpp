#include "support/error.h"

#include <cstring>

namespace holt {

Error makeError(std::string text) { return Error{std::move(text), nullptr}; }

Error wrap(std::string_view format, Error inner) {
  std::string text;
  auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    text.append(format);
    text.append(": ");
    text.append(inner.text);
  } else {
    text.reserve(format.size() + inner.text.size());
    text.append(format.substr(0, pos));
    text.append(inner.text);
    text.append(format.substr(pos + 2));
  }
  return Error{std::move(text), std::make_shared<const Error>(std::move(inner))};
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(std::strerror(err));
  return makeError(std::move(text));
}

}  // namespace holt
