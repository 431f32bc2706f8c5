// Which HTTP proxy an https exchange goes through, from the settings the
// environment gives (https_proxy, all_proxy, no_proxy and their upper-case
// forms). Pure: the settings come in as values, so every rule is
// table-tested without touching the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

struct proxySettings {
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string allProxy;    // all_proxy, else ALL_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY

  // The process's environment; a lower-case variable that is set and not
  // empty wins over its upper-case form.
  static proxySettings fromEnvironment();
};

// An HTTP proxy that tunnels https with CONNECT.
struct proxySpec {
  std::string host;           // IPv6 without brackets
  std::string port;           // decimal
  std::string authorization;  // "Basic ...", empty without credentials

  bool operator==(const proxySpec&) const = default;
};

// Whether the server host:port goes direct by `noProxy`: loopback always;
// otherwise entries separated by commas or spaces: "*" (every host), a name
// (that name and every name under it; a leading "." or "*." is optional),
// an address or a network ("10.0.0.0/8", "fd00::/8"; IPv6 in brackets or
// not), each optionally with ":PORT", which then must match too. Names are
// compared ignoring ASCII letter case.
bool bypassesProxy(std::string_view host, std::string_view port, std::string_view noProxy);

// The proxy for https to host:port: https_proxy, else all_proxy, unless
// no_proxy exempts the server. Plain http is only allowed to loopback
// managers and never goes through a proxy (`secure` false: none). A
// setting that names no usable http:// proxy is an error (invalidInput)
// that shows the setting with its password hidden.
Result<std::optional<proxySpec>> proxyFor(const proxySettings& settings, bool secure,
                                          std::string_view host, std::string_view port);

// A proxy setting fit to print: the password of its userinfo replaced by
// "***" ("http://ana:***@proxy:3128"); the user name stays.
std::string redactedProxySetting(std::string_view setting);

}  // namespace holt
