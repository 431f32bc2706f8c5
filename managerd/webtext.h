// Text of the web: percent-decoding, form fields and HTML escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace holt::managerd {

// Decodes %XX sequences; with `plusIsSpace`, "+" becomes a space (form and
// query encoding). Malformed escapes yield std::nullopt.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// The value of `key` in an application/x-www-form-urlencoded body.
std::optional<std::string> formValue(std::string_view body, std::string_view key);

// Text made safe for HTML element content and quoted attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace holt::managerd
