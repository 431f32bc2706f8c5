/*
 * Pins which host names, login users, ports, host keys, display names and device tokens the record
 * rules accept. The plain predicates run over tables of good and bad strings, and the string is
 * streamed into the failure message so that a broken entry names itself. The record checks start
 * from a valid record and spoil a field in it, which ties the expected error text to that field.
 * checkServer is also held to what it hands back: a record whose host key has been trimmed.
 */
#include "manager/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.h"

namespace holt {
namespace {

TEST(RecordRules, Hosts) {
  // The longest accepted name is pinned by a pair: 253 letters pass here and 254 fail below. A
  // zone after % goes with an IPv6 address, so fe80::1%eth0 passes while a%b does not.
  for (const std::string& good :
       std::vector<std::string>{"web-1.example.com", "10.0.0.1", "2001:db8::1", "fe80::1%eth0",
                                "db_2", "localhost", "::1", "::", "1::", "::ffff:192.0.2.1",
                                "1:2:3:4:5:6:7:8", "fe80::1%en0.1", std::string(253, 'a')}) {
    EXPECT_TRUE(isValidHost(good)) << good;
  }
  // A leading dash could be read by ssh as an option, a comma, * or ! is pattern syntax in
  // known_hosts, and a newline would start another line there. The address entries fail on form:
  // nine groups, two "::", a lone colon at an end, or a group of five digits.
  for (const std::string& bad : std::vector<std::string>{"",
                                                         "*",
                                                         "a,b",
                                                         "!x",
                                                         "[x]:1",
                                                         "x$(cmd)",
                                                         "-oProxyCommand=x",
                                                         ".hidden",
                                                         "a b",
                                                         "web?",
                                                         "host\n@cert-authority",
                                                         "fe80::1%",
                                                         "fe80::1%eth 0",
                                                         "fe80::1%$x",
                                                         "1:2:3:4:5:6:7:8:9",
                                                         "1::2::3",
                                                         ":1::2",
                                                         "1:2:",
                                                         "12345::1",
                                                         "wéb",
                                                         "a%b",
                                                         std::string(254, 'a')}) {
    EXPECT_FALSE(isValidHost(bad)) << bad;
  }
}

TEST(RecordRules, UsersAndPorts) {
  for (const std::string& good :
       std::vector<std::string>{"deploy", "ana.lima", "root", "user_1", "ops-team", "анна"}) {
    EXPECT_TRUE(isValidLoginUser(good)) << good;
  }
  // Besides ASCII blanks, quotes and %, the table holds a no-break space, a right-to-left override
  // and the byte 0xff, which is not valid UTF-8.
  for (const std::string& bad :
       std::vector<std::string>{"", " ", "-oProxyCommand", "a b", "a\tb", "x%h", "o'neil", "a\"b",
                                "a`b", "a\x1b[31m", "a\u00a0b", "\xff", "a\u202eb", "root,admin"}) {
    EXPECT_FALSE(isValidLoginUser(bad)) << bad;
  }
  // Both ends of the range and their outer neighbours, plus a negative number.
  EXPECT_TRUE(isValidPort(1));
  EXPECT_TRUE(isValidPort(65535));
  EXPECT_FALSE(isValidPort(0));
  EXPECT_FALSE(isValidPort(-1));
  EXPECT_FALSE(isValidPort(65536));
}

TEST(RecordRules, HiddenText) {
  EXPECT_FALSE(hasHiddenText("plain 中文 text"));
  // U+009B is the one-character form of ESC [, and U+202E and U+2066 change the direction of
  // displayed text. Tab and newline count as hidden too.
  for (const std::string& bad : std::vector<std::string>{
           "a\tb", "a\nb", "\x1b]0;title\x07", "a\x7f", "\u009b", "\u202e", "\u2066", "\xff"}) {
    EXPECT_TRUE(hasHiddenText(bad)) << bad;
  }
}

TEST(RecordRules, ServerErrorNamesTheField) {
  server s;
  s.Name = "web1";
  s.Hostname = "*";
  s.Port = 22;
  s.DefaultUser = "root";
  s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICOTLg9lv8rVYAI3MMPpXQ4L3eeKRXdD2FexEs6p5RID";
  auto st = checkServerForSSH(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, R"(invalid hostname "*": not a host name or IP address)");

  // The host is put right before the port is spoiled, and so on down, so each message can come
  // from one field alone.
  s.Hostname = "10.0.0.1";
  EXPECT_TRUE(checkServerForSSH(s)) << checkServerForSSH(s).error().text;
  s.Port = 0;
  EXPECT_EQ(checkServerForSSH(s).error().text, "invalid port 0: not in 1-65535");
  s.Port = 22;
  s.DefaultUser = "%u";
  EXPECT_EQ(checkServerForSSH(s).error().text,
            R"(invalid default_user "%u": not a plain user name)");
  s.DefaultUser = "root";
  s.HostKey = "* ssh-ed25519 AAAA";
  EXPECT_FALSE(checkServerForSSH(s));

  registration r;
  r.Name = "web1";
  r.Hostname = "10.0.0.1";
  r.Port = 22;
  r.DefaultUser = "root";
  r.HostKey = s.HostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICOTLg9lv8rVYAI3MMPpXQ4L3eeKRXdD2FexEs6p5RID";
  EXPECT_TRUE(checkRegistration(r));
  r.Description = "fine\x1b[2J";
  // In the raw string \x1b is four visible characters: the message shows the escape byte in quoted
  // form and does not send it to the terminal.
  EXPECT_EQ(checkRegistration(r).error().text,
            R"(invalid description "fine\x1b[2J": holds control characters)");
}

TEST(RecordRules, ServerRecordNamesTheServer) {
  server s;
  // The literal is split because a hex escape takes in all hex digits that follow; "\x1b1" would
  // be read as a single escape.
  s.Name =
      "web\x1b"
      "1";
  s.Hostname = "a,b";
  s.Port = 22;
  s.DefaultUser = "root";
  auto st = checkServerRecord(s);
  ASSERT_FALSE(st);
  // The outer text is the quoted server name followed by the inner error, which stays available
  // alone through inner.
  EXPECT_EQ(st.error().text,
            R"(server "web\x1b1": invalid hostname "a,b": not a host name or IP address)");
  ASSERT_TRUE(st.error().inner);
  EXPECT_EQ(st.error().inner->text, R"(invalid hostname "a,b": not a host name or IP address)");
}

// A host key with white space around it is the key; the checked record
// holds the trimmed line. Anything else around or inside the key is not a
// key.
TEST(RecordRules, HostKeysAroundWhiteSpace) {
  const std::string key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICOTLg9lv8rVYAI3MMPpXQ4L3eeKRXdD2FexEs6p5RID";
  server s;
  s.Name = "web1";
  s.Hostname = "10.0.0.1";
  s.Port = 22;
  s.DefaultUser = "root";
  // U+00A0 and U+3000 are trimmed like ASCII white space.
  for (const std::string& spaced :
       {key, key + "\n", key + " \r\n", "\t " + key + " ", key + "\u00a0", "\u3000" + key}) {
    s.HostKey = spaced;
    auto checked = checkServer(s);
    ASSERT_TRUE(checked) << quote(spaced) << ": " << checked.error().text;
    EXPECT_EQ(checked->hostKey(), key);
    EXPECT_EQ(checked->record().HostKey, key);
  }
  // White space alone trims to an empty key and is refused. A trailing comment is refused as well,
  // although key files commonly carry one.
  for (const std::string& bad :
       {std::string(), std::string(" \n"), key + "\n" + key, key + "\n@cert-authority * " + key,
        "* " + key, "@cert-authority " + key, key + " comment", key + "\r\nx"}) {
    s.HostKey = bad;
    EXPECT_FALSE(checkServer(s)) << quote(bad);
  }
}

TEST(RecordRules, NamesThatCanShadowHosts) {
  // Numbers count as addresses: 167772165 is 10 * 16777216 + 5, the same address as 0x0a000005 and
  // 10.0.0.5.
  for (std::string shadowing :
       {"github.com", "GitHub.COM", "localhost", "LOCALHOST", "web1.", ".", "10.0.0.5", "010.0.0.5",
        "167772165", "0", "0x0a000005", "0X0A000005", "::1", "::ffff:10.0.0.5", "fe80::1%eth0",
        "a:b", "web%1"}) {
    EXPECT_TRUE(nameCanShadowHost(shadowing)) << shadowing;
  }
  // Near misses: 0x has no digits, 0xg1 has a letter that is no hex digit, and deadbeef lacks the
  // prefix.
  for (std::string own : {"web1", "db-2", "web_1", "localhost2", "my-localhost", "0x", "0xg1", "1a",
                          "deadbeef", "服务器", "web\\x", "web#1", "prod@eu"}) {
    EXPECT_FALSE(nameCanShadowHost(own)) << own;
  }
}

TEST(RecordRules, DeviceTokens) {
  for (const std::string good : {"tok-5ecret-71e2", "a", "~!#$%&'*+/=?^_`{|}\"\\"}) {
    EXPECT_TRUE(isValidDeviceToken(good)) << good;
  }
  // CR LF inside a token would end its HTTP header line and begin another.
  for (const std::string bad :
       {"", "tok en", "tok\r\nX-Injected: yes", "tok\t", "tok\x7f", "t\u00f3k", "tok\u00a0"}) {
    EXPECT_FALSE(isValidDeviceToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace holt
