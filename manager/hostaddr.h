// The host a server record's hostname reaches, as one text that compares by
// value: two records whose canonical hosts are equal lead ssh to the same
// machine. Pure functions on text: nothing is resolved.
#pragma once

#include <string>
#include <string_view>

namespace holt {

// The canonical form of a host:
// - a name in lower case, without its trailing dot ("Web1.Example.COM." is
//   "web1.example.com");
// - an IPv4 address in dotted decimal, read the way the system's resolver
//   reads numbers (inet_aton): "0x0a.0.0.5" and "167772165" are "10.0.0.5",
//   while "010.0.0.5" is "8.0.0.5" (a leading 0 means octal); a trailing dot
//   is dropped first;
// - an IPv6 address in the form of RFC 5952 (lower-case hex without leading
//   zeros, the longest run of two or more zero groups as "::"), followed by
//   its "%zone" as written; an IPv4-mapped IPv6 address is its IPv4 address.
std::string canonicalHost(std::string_view host);

// Whether `host` is, or could be read as, an IPv4 address written other than
// as four decimal numbers 0-255 without leading zeros: its last label
// (after one trailing dot) is all decimal digits or "0x" and hex digits,
// and it is not plain dotted decimal. Programs read such texts differently
// ("010" is 8 to one and 10 to another) and no host name ends in such a
// label, so they are refused where a record is registered.
bool isLegacyIPv4Form(std::string_view host);

}  // namespace holt
