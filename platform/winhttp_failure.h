// How a failed WinHTTP exchange reads to the user: the kind, the words the
// Linux transport uses for the same case, and the next step on Windows (the
// certificate store and certutil, WinHTTP's proxy, the URL's scheme). Pure,
// so both builds compile it and its table test runs on Linux as well; the
// WinHTTP transport (http_win.cpp) gathers the facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

// WinHTTP's and Winsock's codes and the certificate flags of WinHTTP's
// secure-failure callback, by value (no Windows header here).
namespace winhttp {
inline constexpr std::uint32_t timeout = 12002, invalidURL = 12005, unrecognizedScheme = 12006,
                               nameNotResolved = 12007, cancelled = 12017, cannotConnect = 12029,
                               connectionError = 12030, certDateInvalid = 12037,
                               certCNInvalid = 12038, invalidCA = 12045, revocationFailed = 12057,
                               invalidServerResponse = 12152, channelError = 12157,
                               invalidCert = 12169, certRevoked = 12170, secureFailure = 12175,
                               headerSizeOverflow = 12182, socketTimeout = 10060;
inline constexpr std::uint32_t flagRevocationFailed = 0x1, flagInvalidCert = 0x2, flagRevoked = 0x4,
                               flagInvalidCA = 0x8, flagCNInvalid = 0x10, flagDateInvalid = 0x20,
                               flagChannelError = 0x80000000;
}  // namespace winhttp

struct winhttpFailure {
  std::uint32_t code = 0;       // the failed call's error code
  std::uint32_t certFlags = 0;  // the secure-failure flags, 0 when WinHTTP gave none
  bool https = false;           // the URL's scheme
  std::string host;             // the URL's host and port
  int port = 0;
  // Cannot connect: why an attempt of our own failed ("Connection refused"),
  // "" when it went through (a proxy or a filter stopped WinHTTP).
  std::string connectWhy;
  // A TLS failure where the port was found to answer plain HTTP.
  bool answersPlainHTTP = false;
  // The system's text for a code this table does not know.
  std::string systemText;
};

// "PREFIX: TEXT" with the failure's kind: unreachable, timeout, cutOff,
// tls, invalidInput or other.
Error describeWinhttpFailure(std::string_view prefix, const winhttpFailure& f);

}  // namespace holt
