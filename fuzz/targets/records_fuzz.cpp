// Manager replies: every record type, single and list, decoded from
// arbitrary bytes. A decoded record written back by the manager's encoder
// must decode to the same record, and the encoding must be stable.
//
// The record rules: a decoded server that passes checkServerForSSH gives a
// known-hosts line that is one entry for one literal host (no pattern,
// marker, hashed name, list, white space or control character; the key is
// exactly "TYPE BASE64"), and a HostName and User that OpenSSH options can
// carry. A refused record's error names the field.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "openssh/knownhosts.h"
#include "openssh/sshconfig.h"
#include "support/json_read.h"
#include "support/text.h"

using namespace holt;
using holt::fuzz::startsWith;

namespace {

void checkError(const Status& st) {
  if (!st) FUZZ_CHECK(startsWith(st.error().text, "json: "), st.error().text);
}

// decode -> encode -> decode gives the record again; encode is a fixed point.
template <class T>
void roundTrip(std::string_view body) {
  T first{};
  auto st = decodeJSON(body, first);
  checkError(st);
  if (!st) return;
  const std::string encoded = encodeJSON(first);
  T second{};
  auto again = decodeJSON(encoded, second);
  FUZZ_CHECK(again.has_value(), encoded + " -> " + (again ? "" : again.error().text));
  FUZZ_CHECK(second == first, encoded);
  FUZZ_CHECK(encodeJSON(second) == encoded, encoded);
}

// Records without ==: compare their one field.
template <class T, class F>
void roundTripField(std::string_view body, F field) {
  T first{};
  auto st = decodeJSON(body, first);
  checkError(st);
  if (!st) return;
  const std::string encoded = encodeJSON(first);
  T second{};
  auto again = decodeJSON(encoded, second);
  FUZZ_CHECK(again.has_value(), encoded);
  FUZZ_CHECK(field(second) == field(first), encoded);
}

// A list is read in a single pass where it can be, else by the full
// parser: both ways must give the same records and the same error.
template <class T>
void bothWays(std::string_view body) {
  std::vector<T> quick, thorough;
  auto a = decodeJSON(body, quick);
  json::setSinglePass(false);
  auto b = decodeJSON(body, thorough);
  json::setSinglePass(true);
  FUZZ_CHECK(a.has_value() == b.has_value(), std::string(body));
  if (!a) FUZZ_CHECK(a.error().text == b.error().text, a.error().text + " vs " + b.error().text);
  FUZZ_CHECK(quick == thorough, std::string(body));
}

// Reading a server list record by record, as ls and find do, sees the
// records the list gives and fails with the same error; a restart drops
// what was seen before it.
void recordByRecord(std::string_view body) {
  std::vector<server> list, seen;
  auto a = decodeJSON(body, list);
  auto b = decodeEachServer(
      body, [&](const server& s) { seen.push_back(s); }, [&] { seen.clear(); });
  FUZZ_CHECK(a.has_value() == b.has_value(), std::string(body));
  if (!a) {
    FUZZ_CHECK(a.error().text == b.error().text, a.error().text + " vs " + b.error().text);
    return;
  }
  FUZZ_CHECK(seen == list, std::string(body));
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '%';
}

void checkRecordRules(const server& s) {
  auto st = checkServerForSSH(s);
  if (!st) {
    const std::string& t = st.error().text;
    FUZZ_CHECK(startsWith(t, "invalid hostname ") || startsWith(t, "invalid port ") ||
                   startsWith(t, "invalid default_user ") || startsWith(t, "invalid host_key "),
               t);
    auto named = checkServerRecord(s);
    FUZZ_CHECK(!named && named.error().text == "server " + quote(s.Name) + ": " + t, t);
    return;
  }
  FUZZ_CHECK(checkServerRecord(s).has_value(), s.Name);
  FUZZ_CHECK(!s.Hostname.empty() && s.Hostname.size() <= 253 + 1 + 253, s.Hostname);
  for (char c : s.Hostname) FUZZ_CHECK(isHostChar(c), s.Hostname);
  FUZZ_CHECK(s.Hostname.front() != '-' && s.Hostname.front() != '.', s.Hostname);
  FUZZ_CHECK(s.Port >= 1 && s.Port <= 65535, std::to_string(s.Port));

  auto checked = checkServer(s);
  FUZZ_CHECK(checked.has_value(), s.Name);
  const std::string line = makeKnownHostsLine(*checked).text();
  const std::string_view key = trimSpace(s.HostKey);
  const std::string hostField = line.substr(0, line.find(' '));
  const std::string wantField =
      s.Port == 22 ? s.Hostname : "[" + s.Hostname + "]:" + std::to_string(s.Port);
  FUZZ_CHECK(hostField == wantField, line);
  FUZZ_CHECK(line.substr(hostField.size()) == " " + std::string(key), line);
  FUZZ_CHECK(std::count(key.begin(), key.end(), ' ') == 1, line);
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u < 0x7f, line);
  }

  auto hostName = sshOption("HostName", s.Hostname);
  FUZZ_CHECK(hostName.has_value(), s.Hostname);
  auto user = sshConfigValue("User", s.DefaultUser);
  FUZZ_CHECK(user.has_value(), s.DefaultUser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = holt::fuzz::bytes(data, size);

  bothWays<server>(body);
  bothWays<device>(body);
  recordByRecord(body);
  roundTrip<server>(body);
  server one{};
  if (decodeJSON(body, one)) checkRecordRules(one);
  std::vector<server> list;
  if (decodeJSON(body, list)) {
    for (const auto& s : list) checkRecordRules(s);
  }
  roundTrip<std::vector<server>>(body);
  roundTrip<device>(body);
  roundTrip<std::vector<device>>(body);
  roundTrip<certificate>(body);
  roundTrip<pairingStart>(body);
  roundTrip<pairingStatus>(body);
  roundTripField<apiError>(body, [](const apiError& e) { return e.Error; });
  roundTripField<caPublicKey>(body, [](const caPublicKey& k) { return k.PublicKey; });

  jsonObject obj;
  auto st = decodeJSON(body, obj);
  checkError(st);

  // The string escaper never produces something the reader rejects.
  const std::string quoted = jsonQuote(body);
  apiError e;
  auto q = decodeJSON("{\"error\":" + quoted + "}", e);
  FUZZ_CHECK(q.has_value(), quoted);
  return 0;
}
