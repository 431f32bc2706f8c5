// The rules a server record must meet before any of its fields reaches
// OpenSSH (a known-hosts line, an ssh argument, an exported configuration)
// or the manager's store. One piece of code for the client and
// holt-manager, so both judge a record alike.
//
// A record from the manager is outside input: a host name such as "*" or
// "a,b" would become a known-hosts pattern that pins one key for every
// host, and "%" or white space in a user or host changes what an OpenSSH
// configuration line means.
#pragma once

#include <cstdint>
#include <string_view>

#include "manager/records.h"
#include "support/error.h"

namespace holt {

// An ASCII host name (letters, digits, "-", "_", "."; not beginning with
// "-" or "."; 1 to 253 bytes), an IPv4 literal, or an IPv6 literal with an
// optional "%zone" of letters, digits, ".", "_", "-".
bool isValidHost(std::string_view host);

// 1 to 65535.
bool isValidPort(int64_t port);

// A plain login user: not empty, not beginning with "-", and free of white
// space, control characters, quotes ("'", "\"", "`"), "%", "," and invalid
// UTF-8.
bool isValidLoginUser(std::string_view user);

// True when the text holds a character that changes what a terminal shows
// or hides text: a C0 control (TAB and LF included), DEL, a C1 control
// (U+0080..U+009F), a bidi control (U+202A..U+202E, U+2066..U+2069), or an
// invalid UTF-8 byte.
bool hasHiddenText(std::string_view text);

// Checks the fields of a record that reach OpenSSH: "hostname", "port",
// "default_user" and "host_key" (exactly the canonical line "TYPE BASE64" of
// a public key of an accepted type, since it is written into known-hosts
// lines as it is).
// The error names the field by its JSON key and quotes the value, for
// example `invalid hostname "*": not a host name or IP address`.
Status checkServerForSSH(const server& s);

// checkServerForSSH with the server named in front of the error, for the
// commands that act on a record from the manager:
// `server "web1": invalid hostname "*": not a host name or IP address`.
Status checkServerRecord(const server& s);

// The same rules for a registration body (whose host key may have white
// space around it: it is stored in canonical form), plus: no text field holds hidden
// text (see hasHiddenText). Used by holt-manager before it stores a record.
Status checkRegistration(const registration& r);

// A device token as the client sends it in the Authorization header: one
// word of visible ASCII (0x21..0x7E), not empty. Anything else could end
// the header and start another.
bool isValidDeviceToken(std::string_view token);

}  // namespace holt
