// Reading and writing the manager's JSON records, and the URL escapers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manager/escape.h"
#include "manager/records.h"

namespace holt {
namespace {

// ---- Reading ---------------------------------------------------------------

struct serverCase {
  // SCOPED_TRACE prints this when a check fails, so keep it distinct enough to find the row by.
  const char* name;
  std::string body;
  std::string error;  // empty: decodes
  // Compared only when error is empty. Rows that expect an error pass {} because the loop does not
  // look at the record after a failed read.
  server want;
};

// Sets Name and leaves the other fields at their defaults, so an == against the result also proves
// that the read touched nothing else.
server withName(std::string n) {
  server s;
  s.Name = std::move(n);
  return s;
}

// Reads each body on its own and, when it begins with an object, again as the one element of a
// list. Both ways must give the same record or the same error text, so a new row that starts with
// { has to hold for both.
TEST(DecodeServer, Table) {
  server full;
  full.ID = "srv_1";
  full.Name = "web1";
  full.Hostname = "10.0.0.5";
  full.Port = 2222;
  full.DefaultUser = "ubuntu";
  full.Provider = "aws";
  full.Region = "eu-west-1";
  full.Description = "front end";
  full.HostKeyAlgorithm = "ssh-ed25519";
  full.HostKey = "ssh-ed25519 AAAAC3Nza";
  full.HostKeyFingerprint = "SHA256:abc";
  full.Tags = {"prod", "web"};
  full.CreatedAt = 1700000000;
  full.UpdatedAt = 1700000001;
  full.LastConnectedAt = 1700000002;

  server port22 = withName("a");
  port22.Port = 22;
  server negative;
  negative.CreatedAt = -5;
  // INT64_MAX is 9223372036854775807, the last value a signed 64-bit field takes. One more,
  // 9223372036854775808, has its own row below and must come back as out of range instead of
  // wrapping to a negative number.
  server maxInt;
  maxInt.CreatedAt = INT64_MAX;
  // A null for the optional time must give the same record as leaving the key out, while lastZero
  // holds a time of 0. The two differ under ==, which keeps "no value" and "zero" apart.
  server lastNull = withName("a");
  server lastZero;
  lastZero.LastConnectedAt = 0;
  server unicode = withName("\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8 \xe2\x9c\x93\n\"q\"");

  // Key case is ignored and the last spelling wins: name a then Name b gives b, and NAME b then
  // name a gives a. Integers must be written without fraction or exponent: 22.0 is refused
  // although it is whole, and 1e3 is refused and reported as 1000.0. Errors use the record's own
  // key, so a bad "Name" is reported as "name", and a bad tag carries its index, as in tags[1].
  const std::vector<serverCase> cases = {
      {"all fields",
       R"({"id":"srv_1","name":"web1","hostname":"10.0.0.5","port":2222,"default_user":"ubuntu",)"
       R"("provider":"aws","region":"eu-west-1","description":"front end",)"
       R"("host_key_algorithm":"ssh-ed25519","host_key":"ssh-ed25519 AAAAC3Nza",)"
       R"("host_key_fingerprint":"SHA256:abc","tags":["prod","web"],"created_at":1700000000,)"
       R"("updated_at":1700000001,"last_connected_at":1700000002})",
       "", full},
      {"empty object", "{}", "", server{}},
      {"top-level null leaves the record empty", "null", "", server{}},
      {"white space around", " \n{\"name\" : \"a\"}\n ", "", withName("a")},
      {"Name fills Name", R"({"Name":"a"})", "", withName("a")},
      {"NAME fills Name", R"({"NAME":"a"})", "", withName("a")},
      {"exact key wins over folded key before it", R"({"name":"a","Name":"b"})", "", withName("b")},
      {"later duplicate overwrites", R"({"name":"a","name":"b"})", "", withName("b")},
      {"folded duplicate before exact", R"({"NAME":"b","name":"a"})", "", withName("a")},
      {"unknown members ignored",
       R"({"name":"a","extra":{"x":[1,2,{"y":null}]},"also":1.5,"flag":true})", "", withName("a")},
      {"null text leaves it empty", R"({"name":"a","hostname":null})", "", withName("a")},
      {"null integer leaves it zero", R"({"name":"a","port":null})", "", withName("a")},
      {"null optional has no value", R"({"name":"a","last_connected_at":null})", "", lastNull},
      {"zero optional has a value", R"({"last_connected_at":0})", "", lastZero},
      {"tags missing", R"({"name":"a"})", "", withName("a")},
      {"tags null", R"({"name":"a","tags":null})", "", withName("a")},
      {"tags empty", R"({"name":"a","tags":[]})", "", withName("a")},
      {"port integer", R"({"name":"a","port":22})", "", port22},
      {"negative integer", R"({"created_at":-5})", "", negative},
      {"int64 max", R"({"created_at":9223372036854775807})", "", maxInt},
      {"escapes and UTF-8 in strings",
       R"({"name":"\u670d\u52a1\u5668 )"
       "\xe2\x9c\x93"
       R"(\n\"q\""})",
       "", unicode},
      {"port as string",
       R"({"port":"22"})",
       R"(json: cannot decode string into "port" of type integer)",
       {}},
      {"port with fraction",
       R"({"port":22.0})",
       R"(json: number 22.0 is not an integer for "port")",
       {}},
      {"port with exponent",
       R"({"port":1e3})",
       R"(json: number 1000.0 is not an integer for "port")",
       {}},
      {"port 22.5", R"({"port":22.5})", R"(json: number 22.5 is not an integer for "port")", {}},
      {"int64 field above range",
       R"({"port":9223372036854775808})",
       R"(json: number 9223372036854775808 is out of range for "port" of type integer)",
       {}},
      {"number beyond 64 bits",
       R"({"port":123456789012345678901234567890})",
       "json: Problem while parsing a number",
       {}},
      {"boolean into integer",
       R"({"port":true})",
       R"(json: cannot decode boolean into "port" of type integer)",
       {}},
      {"number into string",
       R"({"name":5})",
       R"(json: cannot decode number into "name" of type string)",
       {}},
      {"object into string",
       R"({"Name":{}})",
       R"(json: cannot decode object into "name" of type string)",
       {}},
      {"tags as string",
       R"({"tags":"prod"})",
       R"(json: cannot decode string into "tags" of type list of strings)",
       {}},
      {"tag element not a string",
       R"({"tags":["a",1]})",
       R"(json: cannot decode number into "tags[1]" of type string)",
       {}},
      {"tag element null",
       R"({"tags":[null]})",
       R"(json: cannot decode null into "tags[0]" of type string)",
       {}},
      {"optional with fraction",
       R"({"last_connected_at":1.5})",
       R"(json: number 1.5 is not an integer for "last_connected_at")",
       {}},
      {"array instead of object", "[]", "json: cannot decode array into server", {}},
      {"string instead of object", R"("x")", "json: cannot decode string into server", {}},
      {"bad member after good ones fails whole",
       R"({"name":"a","port":"22"})",
       R"(json: cannot decode string into "port" of type integer)",
       {}},
      {"syntax error",
       R"({"name":)",
       "json: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc.",
       {}},
      {"trailing comma",
       R"({"name":"a",})",
       "json: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc.",
       {}},
      {"empty body", "", "json: unexpected end of JSON input", {}},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", "json: The input is not valid UTF-8", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server got;
    auto st = decodeJSON(c.body, got);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text;
      EXPECT_EQ(got, c.want);
    } else {
      // The error text may be read only once this has shown that there is an error; ASSERT leaves
      // the test otherwise.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, c.error);
    }
    // Takes only bodies whose first byte after blanks opens an object; null, [] and "x" give other
    // results inside a list. An empty body yields npos, which is tested before c.body[at] is read.
    // Broken objects are wrapped too: {"name": becomes [{"name":] and must fail with the same
    // words.
    if (auto at = c.body.find_first_not_of(" \n"); at != std::string::npos && c.body[at] == '{') {
      // The same object as the only element of a list reads the same.
      std::vector<server> list;
      auto listed = decodeJSON("[" + c.body + "]", list);
      if (c.error.empty()) {
        ASSERT_TRUE(listed.has_value()) << listed.error().text;
        // An ASSERT, because list[0] on an empty list would be undefined behaviour.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], c.want);
      } else {
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().text, c.error);
      }
    }
  }
}

// Lists are read in one pass when they are plain and again by the full
// parser otherwise; either way a list reads exactly as its elements do one
// by one, and a document the parser rejects is rejected with its words.
TEST(DecodeServerList, ReadsAsItsElements) {
  // No expected results stand here: what each element gives when read alone is the reference. The
  // mix covers numbers at the edge of the grammar (-0, 01, a bare minus), misspelt literals,
  // repeated and oddly cased keys, and bytes that are not UTF-8, such as the overlong \xc0\xaf,
  // the surrogate \xed\xa0\x80 and the cut-off \xe2\x82.
  const std::vector<std::string> elements = {
      R"({"name":"a","port":0,"created_at":-9,"updated_at":123456789012345678})",
      R"({"name":"a","created_at":1234567890123456789})",
      R"({"name":"a","created_at":-1234567890123456789})",
      R"({"serial":18446744073709551615})",
      R"({"port":-0})",
      R"({"port":01})",
      R"({"port":-})",
      R"({"port":1E2})",
      R"({"name":"a\/b","x":"\u00e9"})",
      R"({"extra":[[[[{"a":[true,false,null,-1,"s"]}]]]],"name":"n"})",
      R"({"extra":nul})",
      R"({"extra":nullx})",
      R"({"name":null,"tags":["a","b"],"tags":["c"]})",
      R"({"TAGS":["a"],"Port":5,"LAST_CONNECTED_AT":7})",
      R"({"last_connected_at":3,"last_connected_at":null})",
      "{\"name\":\"\xf0\x9f\x98\x80 \xc3\xa9 \xe2\x82\xac \xef\xbf\xbf\"}",
      "{\"name\":\"\xc0\xaf\"}",
      "{\"name\":\"\xed\xa0\x80\"}",
      "{\"name\":\"\xf4\x90\x80\x80\"}",
      "{\"name\":\"\xe2\x82\"}",
      "{\"name\":\"\xe0\x80\xaf\"}",
      "{\"name\":\"a\x01\"}",
      "{\"name\":\"a\x7f\"}",
      R"({"name":"a")",
      R"({"name" "a"})",
      R"({"name":"a"} x)",
      R"({name:"a"})",
      R"(null)",
  };
  for (const auto& e : elements) {
    SCOPED_TRACE(e);
    // Starts with one default record so that the single read has a place to write; want then
    // already has the shape of the one-element list.
    std::vector<server> want(1);
    auto one = decodeJSON(e, want[0]);
    // Puts the element alone, first with blanks around it, and last after an empty object, so that
    // its place in the list cannot change the result. The code below tells the three apart by
    // their first characters, so a new form needs a matching adjustment of expect.
    for (const std::string& body : {"[" + e + "]", " [ " + e + " , {} ] ", "[{}," + e + "]"}) {
      SCOPED_TRACE(body);
      std::vector<server> got;
      auto st = decodeJSON(body, got);
      // When the element fails alone, the list must fail with the same text, whatever stands
      // beside the element.
      if (!one.has_value()) {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text, one.error().text);
        continue;
      }
      ASSERT_TRUE(st.has_value()) << st.error().text;
      // Begins with the element's own record and adds an empty one where the body has its {}:
      // behind it for the form with blanks, in front for the form that starts with [{},. This
      // works as long as no element itself starts with "{},".
      std::vector<server> expect = want;
      if (body.starts_with(" ")) expect.emplace_back();
      if (body.starts_with("[{},")) expect.insert(expect.begin(), server{});
      EXPECT_EQ(got, expect);
    }
  }
  // A failed read keeps the records before the bad one, as the parser does,
  // and nothing from the abandoned single pass.
  std::vector<server> partial = {withName("old")};
  // The list is not empty beforehand, which shows that the failed read adds behind "old" instead
  // of replacing it. Record b stays too, with the name read before its bad port, while c is never
  // reached.
  auto st = decodeJSON(R"([{"name":"a"},{"name":"b","port":1.5},{"name":"c"}])", partial);
  ASSERT_FALSE(st.has_value());
  std::vector<server> kept = {withName("old"), withName("a"), withName("b")};
  EXPECT_EQ(partial, kept);
}

// The list reader skips plain text a word at a time and remembers the
// order of the last record's members: a byte that needs a look at any
// place in a word, and records whose members come in other orders (or
// with keys in other cases), read as each element does alone.
TEST(DecodeServerList, AnyByteOffsetAndMemberOrder) {
  // The empty entry is the plain case. "\\n" and "\\\"" are two-character JSON escapes, \x01 is a
  // raw control character that JSON forbids in strings, and \x7f is one it allows. The last two
  // are malformed UTF-8: an overlong form and a sequence cut short by the b that follows it.
  const std::vector<std::string> specials = {
      "", "\\n", "\\\"", "\x01", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xc0\xaf", "\xe2\x82"};
  // With 8-byte words, offsets 0 to 17 put the special bytes at each place of two words and a
  // little beyond.
  for (size_t offset = 0; offset < 18; ++offset) {
    for (const auto& special : specials) {
      // The nine b's leave more than a word of plain text after the special bytes, so the reader
      // has to find its way back to plain text as well. Offset 3 with \xc3\xa9 gives aaa, the two
      // bytes and bbbbbbbbb, 14 bytes in all.
      const std::string text = std::string(offset, 'a') + special + std::string(9, 'b');
      // Each element has another member order than the one before it, so an order remembered from
      // the last record does not fit. The second also has NAME ahead of name, where the later
      // value must win, and the last puts the text into an unknown member as well.
      const std::vector<std::string> elements = {
          R"({"name":")" + text + R"(","port":1,"region":"r"})",
          R"({"port":2,"NAME":"x","name":")" + text + R"("})",
          R"({"region":")" + text + R"(","name":"n","port":3})",
          R"({"name":")" + text + R"(","Port":4,"region":"r","extra":")" + text + R"("})",
      };
      std::string body = "[";
      std::vector<server> want;
      // Holds the error of the first element that fails alone. The list reader stops at that
      // element, so this is the text the whole list must report.
      std::optional<Error> wantError;
      for (const auto& e : elements) {
        // A size above 1 means that an element already follows the opening bracket, so a comma is
        // due.
        if (body.size() > 1) body += ',';
        body += e;
        // Later elements still go into the body, but their own results no longer matter once one
        // has failed.
        if (wantError) continue;
        server one;
        if (auto st = decodeJSON(e, one); !st) {
          wantError = st.error();
          continue;
        }
        want.push_back(std::move(one));
      }
      body += ']';
      SCOPED_TRACE(body);
      std::vector<server> got;
      auto st = decodeJSON(body, got);
      if (wantError) {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text, wantError->text);
        continue;
      }
      ASSERT_TRUE(st.has_value()) << st.error().text;
      EXPECT_EQ(got, want);
    }
  }
}

// A repeated tags member replaces the list and does not add to it: null after ["a"] leaves
// nothing, and ["b","c"] after ["a"] gives b and c, even under the spelling "Tags". The second
// read reuses the record of the first.
TEST(DecodeServer, NullTagsAfterTagsEmptiesTheList) {
  server s;
  ASSERT_TRUE(decodeJSON(R"({"tags":["a"],"tags":null})", s));
  EXPECT_TRUE(s.Tags.empty());
  ASSERT_TRUE(decodeJSON(R"({"tags":["a"],"Tags":["b","c"]})", s));
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"b", "c"}));
}

TEST(DecodeServerList, Table) {
  std::vector<server> list;
  ASSERT_TRUE(decodeJSON("null", list));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(decodeJSON("[]", list));
  EXPECT_TRUE(list.empty());

  // Every element starts fresh: nothing of the first leaks into the second.
  ASSERT_TRUE(decodeJSON(
      R"([{"name":"a","port":22,"tags":["x"],"last_connected_at":5},{"name":"b"},null])", list));
  // Stops here on a wrong count, since the lines below index up to list[2].
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[0].Port, 22);
  EXPECT_EQ(list[0].Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(list[1], withName("b"));
  EXPECT_EQ(list[2], server{});

  // Used for three failing reads in a row; only the messages are checked. They name the level that
  // went wrong: an object in place of the list is reported against "list of server", a number in
  // place of an element against "server".
  std::vector<server> bad;
  auto st = decodeJSON(R"([{"name":"a"},{"port":"22"}])", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, R"(json: cannot decode string into "port" of type integer)");
  st = decodeJSON(R"({"name":"a"})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot decode object into list of server");
  st = decodeJSON(R"([1])", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot decode number into server");
}

// ls and find read the list record by record into one reused record: every
// record must read as it does in the list, nothing of one may stay in the
// next, and when the reader starts over (an escape late in the document)
// the records seen before are seen again, not twice.
TEST(DecodeEachServer, SeesTheRecordsOfTheList) {
  const std::vector<std::string> bodies = {
      "null",
      "[]",
      R"([{"name":"a","port":22,"tags":["x"],"last_connected_at":5,"description":"d"},{"name":"b"},null,{"tags":null}])",
      R"([{"name":"a","region":"eu"},{"name":"b"},{"name":"c\u00e9","region":"us"}])",
      R"([{"name":"a"},{"name":"b","port":1.5},{"name":"c"}])",
      R"([{"name":"a"},{"port":"22"}])",
      R"({"name":"a"})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    std::vector<server> want;
    auto listed = decodeJSON(body, want);
    std::vector<server> seen;
    int restarts = 0;
    auto st = decodeEachServer(
        body, [&](const server& s) { seen.push_back(s); },
        [&] {
          seen.clear();
          ++restarts;
        });
    ASSERT_EQ(st.has_value(), listed.has_value());
    if (!st) {
      EXPECT_EQ(st.error().text, listed.error().text);
      // After a failure only the error text is compared, not the records already seen.
      continue;
    }
    EXPECT_EQ(seen, want);
    // Looks for a backslash followed by u in the raw body, which one of the bodies contains. That
    // body must cause exactly one restart; for the others the number is not checked.
    if (body.find("\\u") != std::string::npos) {
      EXPECT_EQ(restarts, 1);
    }
  }
}

// Serial is unsigned: 18446744073709551615 is UINT64_MAX and would not fit a signed 64-bit
// integer.
TEST(DecodeOtherRecords, Fields) {
  certificate c;
  ASSERT_TRUE(decodeJSON(
      R"({"certificate":"ssh-ed25519-cert-v01@openssh.com AAAA","serial":18446744073709551615,)"
      R"("issued_at":1,"expires_at":2,"principal":"alice"})",
      c));
  EXPECT_EQ(c.Certificate, "ssh-ed25519-cert-v01@openssh.com AAAA");
  EXPECT_EQ(c.Serial, UINT64_MAX);
  EXPECT_EQ(c.IssuedAt, 1);
  EXPECT_EQ(c.ExpiresAt, 2);
  EXPECT_EQ(c.Principal, "alice");

  // A negative serial must be refused; converted silently, -1 would turn into UINT64_MAX, a
  // valid-looking serial.
  certificate neg;
  auto st = decodeJSON(R"({"serial":-1})", neg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            R"(json: number -1 is out of range for "serial" of type unsigned integer)");
  certificate small;
  ASSERT_TRUE(decodeJSON(R"({"serial":7})", small));
  EXPECT_EQ(small.Serial, 7u);

  std::vector<device> devices;
  ASSERT_TRUE(decodeJSON(R"([{"id":"d1","name":"laptop","fingerprint":"SHA256:x","public_key":"k",)"
                         R"("created_at":3,"last_seen_at":4,"revoked_at":5,"status":"revoked"},)"
                         R"({"ID":"d2","revoked_at":null,"Status":"active"}])",
                         devices));
  ASSERT_EQ(devices.size(), 2u);
  // The braces fill the members in declaration order, so reordering the fields of device breaks
  // these checks or, between fields of the same type, shifts values silently.
  EXPECT_EQ(devices[0], (device{"d1", "laptop", "SHA256:x", "k", 3, 4, 5, "revoked"}));
  EXPECT_EQ(devices[1], (device{"d2", "", "", "", 0, 0, std::nullopt, "active"}));

  pairingStart ps;
  ASSERT_TRUE(decodeJSON(
      R"({"pairing_id":"p 1","code":"ABCD-1234","expires_at":99,"url":"https://m/x"})", ps));
  EXPECT_EQ(ps, (pairingStart{"p 1", "ABCD-1234", 99, "https://m/x"}));

  pairingStatus pst;
  ASSERT_TRUE(decodeJSON(R"({"status":"approved","device_id":"d","device_token":"t"})", pst));
  EXPECT_EQ(pst, (pairingStatus{"approved", "d", "t"}));

  apiError e;
  ASSERT_TRUE(decodeJSON(R"({"error":"boom","code":500})", e));
  EXPECT_EQ(e.Error, "boom");

  caPublicKey k;
  ASSERT_TRUE(decodeJSON(R"({"Public_Key":"ssh-ed25519 AAAA"})", k));
  EXPECT_EQ(k.PublicKey, "ssh-ed25519 AAAA");
}

// Unlike a server, which reads null as an empty record, this type accepts nothing but an object.
// It keeps the names of the members, here "ok" and "version", and the lone "{" shows that an
// unfinished object fails too.
TEST(DecodeJSONObject, RequiresAnObject) {
  jsonObject o;
  ASSERT_TRUE(decodeJSON(R"({"ok":true,"version":"1"})", o));
  EXPECT_EQ(o.keys, (std::vector<std::string>{"ok", "version"}));
  for (const char* body : {"null", "[]", "\"ok\"", "1", "{"}) {
    SCOPED_TRACE(body);
    jsonObject bad;
    EXPECT_FALSE(decodeJSON(body, bad));
  }
}

// ---- Writing ---------------------------------------------------------------

TEST(EncodeBodies, Registration) {
  // Keys come out in alphabetical order, and unset fields are written as "" or [] instead of being
  // left out.
  registration r;
  r.Name = "web1";
  r.Hostname = "10.0.0.5";
  r.Port = 22;
  r.DefaultUser = "root";
  r.HostKey = "ssh-ed25519 AAAA";
  EXPECT_EQ(
      encodeRegistration(r),
      R"({"binding":"","default_user":"root","description":"","host_key":"ssh-ed25519 AAAA",)"
      R"("hostname":"10.0.0.5","name":"web1","port":22,"provider":"","region":"","tags":[]})");
  r.Tags = {"prod", "a b"};
  r.Region = "eu";
  // The encoder does no range check: -1 is written as it stands, so a port has to be checked
  // before it gets here.
  r.Port = -1;
  EXPECT_EQ(
      encodeRegistration(r),
      R"({"binding":"","default_user":"root","description":"","host_key":"ssh-ed25519 AAAA",)"
      R"("hostname":"10.0.0.5","name":"web1","port":-1,"provider":"","region":"eu","tags":["prod","a b"]})");
}

TEST(EncodeBodies, PairingAndCertificate) {
  EXPECT_EQ(encodePairingRequest({"a<b", "ssh-ed25519 AAAA"}),
            R"({"device_name":"a\u003cb","public_key":"ssh-ed25519 AAAA"})");
  EXPECT_EQ(encodeCertificateRequest("web 1/x"), R"({"server":"web 1/x"})");
  // The use member appears only when this use is passed; the call above without it writes the
  // server alone.
  EXPECT_EQ(encodeCertificateRequest("web1", certificateUse::plainSSH),
            R"({"server":"web1","use":"plain-ssh"})");
}

TEST(JSONQuote, Table) {
  struct qcase {
    // A std::string because one row contains a NUL byte; that row passes its length, 4, since a
    // plain literal would end at the NUL.
    std::string in;
    std::string want;
  };
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD: \xe2\x82 before A gives two
  // of them and keeps the A, and \xf4\x90\x80\x80 gives four. Angle brackets, ampersands and
  // U+2028/U+2029 are escaped although JSON does not ask for it, while \x7f stays raw. Some
  // literals are split because \xff followed directly by b would be read as one longer hex escape.
  const std::vector<qcase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A stays
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xe2\x82"
       "A",
       "\"\xef\xbf\xbd\xef\xbf\xbd"
       "A\""},  // truncated sequence
      {"\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      {"end\xe2", "\"end\xef\xbf\xbd\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonQuote(c.in), c.want);
  }
}

TEST(EncodeReplies, ServerKeysSortedOptionalLeftOut) {
  server s;
  s.ID = "i";
  s.Name = "n";
  s.Port = 22;
  std::string got = encodeJSON(s);
  EXPECT_EQ(got, R"({"binding":"","created_at":0,"default_user":"","description":"","host_key":"",)"
                 R"("host_key_algorithm":"","host_key_fingerprint":"","hostname":"","id":"i",)"
                 R"("name":"n","port":22,"provider":"","region":"","tags":[],"updated_at":0})");
  // Once set, the optional member takes its alphabetical place between id and name; the full text
  // above shows it absent.
  s.LastConnectedAt = 7;
  EXPECT_NE(encodeJSON(s).find(R"("id":"i","last_connected_at":7,"name":"n")"), std::string::npos);

  device d;
  d.ID = "d";
  EXPECT_EQ(
      encodeJSON(d),
      R"({"created_at":0,"fingerprint":"","id":"d","last_seen_at":0,"name":"","public_key":"","status":""})");
  // Having a value decides whether the member is written, not the value itself, so a time of 0
  // still appears.
  d.RevokedAt = 0;
  EXPECT_NE(encodeJSON(d).find(R"("public_key":"","revoked_at":0,"status":"")"), std::string::npos);

  EXPECT_EQ(encodeJSON(std::vector<server>{}), "[]");
  EXPECT_EQ(
      encodeJSON(certificate{"c", UINT64_MAX, 1, 2, "p"}),
      R"({"certificate":"c","expires_at":2,"issued_at":1,"principal":"p","serial":18446744073709551615})");
  EXPECT_EQ(encodeJSON(apiError{"x>y"}), R"({"error":"x\u003ey"})");
}

// Whatever the encoder writes, the decoder must read back unchanged. The values sit at the edges:
// both int64 limits, a negative optional time, quotes inside a tag, and a name with U+2028 and
// <&>, which the encoder escapes. The default records check that an absent optional stays absent.
TEST(EncodeReplies, RoundTrip) {
  server s;
  s.ID = "id";
  s.Name = "n\xe2\x80\xa8<&>";
  s.Hostname = "h";
  s.Port = 65535;
  s.Tags = {"t1", "\"t2\""};
  s.CreatedAt = INT64_MIN;
  s.UpdatedAt = INT64_MAX;
  s.LastConnectedAt = -1;
  std::vector<server> in = {s, server{}, withName("x")};
  std::vector<server> out;
  ASSERT_TRUE(decodeJSON(encodeJSON(in), out));
  EXPECT_EQ(out, in);

  std::vector<device> devs = {{"a", "b", "c", "d", 1, 2, 3, "e"}, {}};
  std::vector<device> devsOut;
  ASSERT_TRUE(decodeJSON(encodeJSON(devs), devsOut));
  EXPECT_EQ(devsOut, devs);

  for (const pairingStart& p : {pairingStart{"p", "c", 5, "u"}}) {
    pairingStart got;
    ASSERT_TRUE(decodeJSON(encodeJSON(p), got));
    EXPECT_EQ(got, p);
  }
  pairingStatus st{"approved", "dev", "tok"};
  pairingStatus stOut;
  ASSERT_TRUE(decodeJSON(encodeJSON(st), stOut));
  EXPECT_EQ(stOut, st);
}

// ---- Escaping and endpoint paths ---------------------------------------------

TEST(Escape, PathSegment) {
  EXPECT_EQ(pathEscape("web1"), "web1");
  // These characters pass through a path segment unchanged; several of them, such as $, & and +,
  // are escaped in a query.
  EXPECT_EQ(pathEscape("AZaz09-._~$&+:=@"), "AZaz09-._~$&+:=@");
  EXPECT_EQ(pathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(pathEscape("?#%[]\"'!*(),;"), "%3F%23%25%5B%5D%22%27%21%2A%28%29%2C%3B");
  EXPECT_EQ(pathEscape("\xe6\x97\xa5"), "%E6%97%A5");
  // Escapes work byte by byte with upper-case hex digits, also for NUL and bytes that are not
  // UTF-8. The length 2 keeps the NUL from ending the string.
  EXPECT_EQ(pathEscape(std::string("\x00\xff", 2)), "%00%FF");
  EXPECT_EQ(pathEscape(""), "");
}

TEST(Escape, Query) {
  EXPECT_EQ(queryEscape("AZaz09-._~"), "AZaz09-._~");
  // A space becomes + in a query, so a real + has to become %2B, as the next check shows;
  // otherwise the two would read the same.
  EXPECT_EQ(queryEscape("a b"), "a+b");
  EXPECT_EQ(queryEscape("a+b&c=d/e$:@"), "a%2Bb%26c%3Dd%2Fe%24%3A%40");
  EXPECT_EQ(queryEscape("\xe6\x97\xa5"), "%E6%97%A5");
  EXPECT_EQ(encodeQuery({}), "");
  // The pairs are given with tag first but come out sorted by key, with region first. Only the &
  // between pairs stays bare; the one inside the value becomes %26.
  EXPECT_EQ(encodeQuery({{"tag", "a b"}, {"region", "eu&x"}}), "region=eu%26x&tag=a+b");
}

TEST(Escape, Endpoints) {
  EXPECT_EQ(endpoint::pairingStatus("p 1&x"), "/api/pairings/status?id=p+1%26x");
  // An empty filter is left out altogether, and with no filter left there is no question mark
  // either.
  EXPECT_EQ(endpoint::serverList("", ""), "/api/servers");
  EXPECT_EQ(endpoint::serverList("web", ""), "/api/servers?tag=web");
  EXPECT_EQ(endpoint::serverList("", "eu-1"), "/api/servers?region=eu-1");
  EXPECT_EQ(endpoint::serverList("my tag", "eu"), "/api/servers?region=eu&tag=my+tag");
  // The slash inside the name becomes %2F, so the name stays one path segment and cannot add
  // another.
  EXPECT_EQ(endpoint::server("web 1/x"), "/api/servers/web%201%2Fx");
  EXPECT_EQ(endpoint::serverConnected("a b"), "/api/servers/a%20b/connected");
  EXPECT_EQ(endpoint::deviceRevoke("dev/1"), "/api/devices/dev%2F1/revoke");
}

}  // namespace
}  // namespace holt
