// IP address literals and the one loopback test, shared by the transport
// (which host goes direct, which name a certificate must carry) and the
// manager (where plain http may listen). Linux only.
#pragma once

#include <string_view>

namespace holt {

// Whether `host` is an IPv4 (dotted quad) or IPv6 literal, without
// brackets.
bool isIPLiteral(std::string_view host);

// Whether `host` is this machine's loopback: the name "localhost" (in any
// letter case), an address in 127.0.0.0/8 or ::1. Other names, those under
// "localhost." included, may resolve anywhere and are not.
bool isLoopbackHost(std::string_view host);

// Whether the address `host` (IPv4 or IPv6 text) lies in `network`:
// "ADDR/BITS" or a single address. False when either is not an address of
// the same family or BITS is out of range.
bool inNetwork(std::string_view host, std::string_view network);

}  // namespace holt
