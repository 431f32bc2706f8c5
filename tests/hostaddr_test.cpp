/*
 * Checks two functions on host texts: canonicalHost, which brings the spellings of one host to a
 * single text, and isLegacyIPv4Form, which flags numeric-looking spellings other than plain dotted
 * decimal. The first test holds a fixed table and puts each row through both functions. The second
 * covers canonicalHost alone and takes its expected values from the C library at run time, so a
 * disagreement with inet_aton or inet_pton shows up as a failure. The tests share no state and can
 * run in any order.
 */
#include "manager/hostaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cctype>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace holt {
namespace {

TEST(CanonicalHost, OneTextPerHost) {
  struct {
    std::string host, canonical;
    bool legacy;  // refused where a record is registered
  } cases[] = {
      // Names: letter case and the trailing dot do not matter.
      {"web1", "web1", false},
      {"Web1.Example.COM.", "web1.example.com", false},
      {"web1.", "web1", false},
      {"db_2.internal", "db_2.internal", false},
      {"1password.example", "1password.example", false},
      {"web.0x1f.example", "web.0x1f.example", false},
      // IPv4 in dotted decimal is already canonical.
      {"10.0.0.5", "10.0.0.5", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"0.0.0.0", "0.0.0.0", false},
      // Other numeric forms, read as the resolver reads them.
      {"10.0.0.5.", "10.0.0.5", true},
      {"010.0.0.5", "8.0.0.5", true},
      {"0x0a.0.0.5", "10.0.0.5", true},
      {"0X0A.0.0.05", "10.0.0.5", true},
      {"167772165", "10.0.0.5", true},
      {"0xa000005", "10.0.0.5", true},
      {"012.5", "10.0.0.5", true},
      {"10.5", "10.0.0.5", true},
      {"10.0.5", "10.0.0.5", true},
      {"0", "0.0.0.0", true},
      // Numeric-looking texts no resolver reads as an address: refused, and
      // compared as names.
      {"10.0.0.256", "10.0.0.256", true},
      {"1.2.3.4.5", "1.2.3.4.5", true},
      {"09.0.0.1", "09.0.0.1", true},
      {"4294967296", "4294967296", true},
      {"web.10", "web.10", true},
      {"web.0x10.", "web.0x10", true},
      // IPv6 in the form of RFC 5952.
      {"::1", "::1", false},
      {"0:0::1", "::1", false},
      {"0:0:0:0:0:0:0:0", "::", false},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"2001:db8::0:1", "2001:db8::1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", false},
      {"fe80::", "fe80::", false},
      {"::a00:5", "::a00:5", false},
      {"::10.0.0.5", "::a00:5", false},
      {"64:ff9b::10.0.0.5", "64:ff9b::a00:5", false},
      {"FE80::0001%eth0", "fe80::1%eth0", false},
      {"fe80::1%En0", "fe80::1%En0", false},
      // An IPv4-mapped IPv6 address is the IPv4 host.
      {"::ffff:10.0.0.5", "10.0.0.5", false},
      {"::FFFF:a00:5", "10.0.0.5", false},
      {"0:0:0:0:0:ffff:0a00:0005", "10.0.0.5", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(canonicalHost(c.host), c.canonical) << c.host;
    EXPECT_EQ(isLegacyIPv4Form(c.host), c.legacy) << c.host;
  }
}

// The hand-written readers agree with the C library's: inet_aton for the
// numeric IPv4 forms, inet_pton for IPv6.
TEST(CanonicalHost, ReadsNumbersAsTheCLibraryDoes) {
  const std::vector<std::string> ipv4Texts = {
      "10.0.0.5",       "010.0.0.5",  "0x0a.0.0.5", "167772165",  "0xa000005",  "012.5",
      "10.5",           "1.2.3",      "0",          "00",         "0x",         "0x.1.2.3",
      "1.2.3.0x",       "08.1.1.1",   "07.1.1.1",   "1.2.3.256",  "1.2.65535",  "1.2.65536",
      "1.16777215",     "1.16777216", "4294967295", "4294967296", "0xffffffff", "0x100000000",
      "1..2",           ".1.2.3",     "1.2.3.4.5",  "0xG",        "1.2.3.4x",   "1.0x",
      "255.255.255.255"};
  for (const auto &text : ipv4Texts) {
    in_addr a{};
    std::string want;
    // inet_aton returns non-zero on success, and inet_ntop then writes the dotted decimal form
    // that canonicalHost must match.
    if (::inet_aton(text.c_str(), &a) != 0) {
      char buf[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &a, buf, sizeof buf);
      want = buf;
    } else {
      want = text;  // not an address: compared as a name, in lower case
      // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
      // With it "0xG" is expected back as "0xg".
      for (char &c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(canonicalHost(text), want) << text;
  }

  // These texts are all in lower case and have no trailing dot, because the loop expects a
  // rejected one back unchanged.
  const std::vector<std::string> ipv6Texts = {"::",
                                              "::1",
                                              "1::",
                                              "1:2:3:4:5:6:7:8",
                                              "1:2:3:4:5:6:7::",
                                              "::2:3:4:5:6:7:8",
                                              "1::8",
                                              "1:2:3:4:5:6::8",
                                              "1:2:3:4:5:6:7:8:9",
                                              "1::2::3",
                                              ":1::2",
                                              "1:2:",
                                              "12345::1",
                                              "::1.2.3.4",
                                              "::ffff:1.2.3.4",
                                              "1:2:3:4:5:6:1.2.3.4",
                                              "1:2:3:4:5:6:7:1.2.3.4",
                                              "::01.2.3.4",
                                              "::1.2.3",
                                              "::1.2.3.4:5",
                                              "abcd:ef01::",
                                              "::g",
                                              "0000:0000::00001"};
  for (const auto &text : ipv6Texts) {
    in6_addr a{};
    // inet_pton returns 1 only for a valid address; 0 means malformed text.
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) {
      EXPECT_EQ(canonicalHost(text), text) << text << ": not an address, so compared as a name";
      continue;
    }
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      in_addr v4{};
      // The IPv4 address is the last four of the sixteen bytes. Both structures hold network byte
      // order, so a plain copy is enough.
      std::memcpy(&v4, &a.s6_addr[12], 4);
      char buf[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      EXPECT_EQ(canonicalHost(text), buf) << text;
      continue;
    }
    // The canonical text reads back as the same address.
    std::string canonical = canonicalHost(text);
    in6_addr back{};
    ASSERT_EQ(::inet_pton(AF_INET6, canonical.c_str(), &back), 1) << text << " -> " << canonical;
    EXPECT_EQ(std::memcmp(&a, &back, sizeof a), 0) << text << " -> " << canonical;
  }
}

}  // namespace
}  // namespace holt
