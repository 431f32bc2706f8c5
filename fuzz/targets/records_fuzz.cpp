// Manager replies: every record type, single and list, decoded from
// arbitrary bytes. A decoded record written back by the manager's encoder
// must decode to the same record, and the encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "manager/records.h"
#include "support/json_read.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = holt::fuzz::bytes(data, size);

  bothWays<server>(body);
  bothWays<device>(body);
  roundTrip<server>(body);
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
