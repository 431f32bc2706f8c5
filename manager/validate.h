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
#include <string>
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
// "default_user" and "host_key" (the canonical line "TYPE BASE64" of a
// public key of an accepted type, with nothing but white space around it;
// the line itself is what reaches OpenSSH).
// The error names the field by its JSON key and quotes the value, for
// example `invalid hostname "*": not a host name or IP address`.
Status checkServerForSSH(const server& s);

// checkServerForSSH with the server named in front of the error, for the
// commands that act on a record from the manager:
// `server "web1": invalid hostname "*": not a host name or IP address`.
Status checkServerRecord(const server& s);

// A server record that passed checkServerRecord, with its host key
// trimmed to the canonical line. Only checkServer makes one, so whatever
// takes a checkedServer (the known-hosts lines, the ssh arguments, the
// exported configuration, the renewal lines) cannot be handed a record
// that skipped the checks.
class checkedServer {
 public:
  const server& record() const { return s_; }
  const std::string& name() const { return s_.Name; }
  const std::string& hostname() const { return s_.Hostname; }
  int64_t port() const { return s_.Port; }
  const std::string& defaultUser() const { return s_.DefaultUser; }
  // The canonical key line: no white space around it, no line break in it.
  const std::string& hostKey() const { return s_.HostKey; }

 private:
  explicit checkedServer(server s) : s_(std::move(s)) {}
  friend Result<checkedServer> checkServer(server s);
  server s_;
};

// checkServerRecord, then the record as a checkedServer.
Result<checkedServer> checkServer(server s);

// Whether a server name could also name a host that the user reaches
// outside holt, so that an OpenSSH "Host NAME" block or a "Match
// originalhost NAME" line would take over the user's own `ssh NAME`: a name
// with a "." (a domain name, a dotted address, a name ending in "."), ":"
// or "%" (an IPv6 literal), "localhost" in any case, or a number that the
// resolver reads as an IPv4 address ("167772165", "0x0a000005").
// Compared without regard to ASCII case, as OpenSSH compares host names.
bool nameCanShadowHost(std::string_view name);

// The same rules for a registration body (whose host key may have white
// space around it: it is stored in canonical form), plus: no text field holds hidden
// text (see hasHiddenText). Used by holt-manager before it stores a record.
Status checkRegistration(const registration& r);

// A server's binding, the name its certificates' principals give it
// ("LOGIN@BINDING"): exactly 32 lowercase hexadecimal digits (128 random
// bits), so it can stand in an sshd configuration line and a shell word as
// it is.
inline constexpr size_t bindingLength = 32;
bool isValidBinding(std::string_view binding);

// A device token as the client sends it in the Authorization header: one
// word of visible ASCII (0x21..0x7E), not empty. Anything else could end
// the header and start another.
bool isValidDeviceToken(std::string_view token);

// Access requests. An id is "req_" and 16 lowercase hex digits.
bool isValidRequestID(std::string_view id);
// A duration as people write it: a whole number with one unit, "90s",
// "30m", "8h", "2d" (a bare number is seconds); 1 second to 366 days.
Result<int64_t> parseDuration(std::string_view text);
// The shortest such text: "8h", "90m", "45s".
std::string compactDuration(int64_t seconds);
// The longest reason a request may give, in bytes.
inline constexpr size_t maxRequestReason = 500;
// A reason is required: 1 to maxRequestReason bytes of text that is not
// blank and holds no control characters (see hasHiddenText).
Status checkRequestReason(std::string_view reason);
// A request record as it comes from the manager: its id, state, login and
// the texts shown are checked before any of it is used.
Status checkAccessRequest(const accessRequest& r);

}  // namespace holt
