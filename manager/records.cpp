/*
 * Turns the manager's JSON into records and records back into JSON, driven by field tables.
 * Decoding makes a table into an array of keys and pointers that the JSON reader fills in place;
 * encoding hands the table and the record to addRecord. Single records pass through decodeRecord
 * and writeRecord, lists through decodeList and writeList, while decodeEachServer walks a list
 * with one reused record. The pointers lead into a live record, so it must stay at its address
 * while the reader runs.
 */
#include "manager/records.h"

#include <array>
#include <type_traits>
#include <variant>

#include "manager/record_fields.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace holt {

namespace {

using json::field;

// The JSON reader's view of one record: each field's key and the member it
// fills.
template <class R, size_t N>
std::array<field, N> fieldsOf(const fieldSpec<R> (&spec)[N], R& r) {
  std::array<field, N> out;
  for (size_t i = 0; i < N; ++i) {
    out[i].key = spec[i].name;
    // The alternatives of the member variant give different pointer types, and std::visit needs
    // one result type, so the lambda names json::target as its return. The pointer leads into r
    // itself: the array is good only while r lives and is not moved.
    out[i].to = std::visit([&](auto m) -> json::target { return &(r.*m); }, spec[i].member);
  }
  return out;
}

// These overloads tie a record type to its table, so that decodeRecord and decodeList can call
// fieldsOf without naming one. A further record type needs its own.
std::array<field, std::size(serverFields)> fieldsOf(server& s) { return fieldsOf(serverFields, s); }
std::array<field, std::size(deviceFields)> fieldsOf(device& d) { return fieldsOf(deviceFields, d); }
std::array<field, std::size(certificateFields)> fieldsOf(certificate& c) {
  return fieldsOf(certificateFields, c);
}
std::array<field, std::size(pairingStartFields)> fieldsOf(pairingStart& p) {
  return fieldsOf(pairingStartFields, p);
}
std::array<field, std::size(pairingStatusFields)> fieldsOf(pairingStatus& p) {
  return fieldsOf(pairingStatusFields, p);
}
std::array<field, std::size(apiErrorFields)> fieldsOf(apiError& e) {
  return fieldsOf(apiErrorFields, e);
}
std::array<field, std::size(caPublicKeyFields)> fieldsOf(caPublicKey& k) {
  return fieldsOf(caPublicKeyFields, k);
}

std::array<field, std::size(accessRequestFields)> fieldsOf(accessRequest& r) {
  return fieldsOf(accessRequestFields, r);
}

template <class T>
Status decodeRecord(std::string_view body, std::string_view typeName, T& out) {
  auto fields = fieldsOf(out);
  return json::readObject(body, typeName, fields);
}

template <class T>
Status decodeList(std::string_view body, std::string_view typeName, std::vector<T>& out) {
  decltype(fieldsOf(std::declval<T&>())) fields;
  // Marks how many records out held on entry, so that a restart drops only what this call added:
  // with 3 there already, erasing begins at index 3.
  const size_t first = out.size();
  return json::readObjectList(
      body, typeName, [&](size_t n) { out.reserve(out.size() + n); },
      [&]() -> std::span<const field> {
        // emplace_back may move the whole vector and leave pointers to earlier records stale, so
        // the array is rebuilt for the newest record each time. It lives outside the callback
        // because the returned span points into it.
        fields = fieldsOf(out.emplace_back());
        return fields;
      },
      [&] { out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()); });
}

// Empties a record for reuse: texts and lists keep their storage, the other
// members take their defaults.
template <class R, size_t N>
void clearRecord(const fieldSpec<R> (&spec)[N], R& r) {
  // Built once per record type and then only read; it supplies the defaults from the struct's own
  // member initializers.
  static const R fresh{};
  for (const auto& f : spec) {
    std::visit(
        [&](auto m) {
          auto& v = r.*m;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string> ||
                        std::is_same_v<V, std::vector<std::string>>) {
            v.clear();
          } else {
            v = fresh.*m;
          }
        },
        f.member);
  }
}

// One record of the table, appended to out.
template <class R, size_t N>
void writeRecord(std::string& out, const fieldSpec<R> (&spec)[N], const R& r) {
  json::objectWriter w;
  addRecord(w, spec, r);
  w.appendTo(out);
}

template <class R, size_t N>
std::string writeRecord(const fieldSpec<R> (&spec)[N], const R& r) {
  std::string out;
  writeRecord(out, spec, r);
  return out;
}

void writeServer(std::string& out, const server& s) { writeRecord(out, serverFields, s); }
void writeDevice(std::string& out, const device& d) { writeRecord(out, deviceFields, d); }
void writeAccessRequest(std::string& out, const accessRequest& r) {
  writeRecord(out, accessRequestFields, r);
}

template <class T, class Write>
std::string writeList(const std::vector<T>& list, Write write) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    write(out, list[i]);
  }
  out += ']';
  return out;
}

}  // namespace

Status decodeJSON(std::string_view body, server& out) { return decodeRecord(body, "server", out); }
Status decodeJSON(std::string_view body, std::vector<server>& out) {
  return decodeList(body, "server", out);
}
Status decodeEachServer(std::string_view body, const std::function<void(const server&)>& each,
                        const std::function<void()>& restart) {
  server view;
  // Taken once for the whole list: view keeps its address and clearRecord works in place, so the
  // pointers stay right.
  const auto fields = fieldsOf(view);
  bool filled = false;  // view holds a record not yet handed on
  auto st = json::readObjectList(
      body, "server", [](size_t) {},
      [&]() -> std::span<const field> {
        // A new element starting is the sign that the previous one is whole. For a list of A and
        // B, the first call hands on nothing, the second hands on A, and B waits until the reader
        // has returned. This must come before clearRecord, which wipes view.
        if (filled) each(view);
        clearRecord(serverFields, view);
        filled = true;
        return fields;
      },
      [&] {
        // The record in view belongs to the abandoned pass. Were filled left true, the next
        // element would hand it on after restart had told the caller to drop everything.
        filled = false;
        restart();
      });
  // On a failure the record started last is held back, though earlier ones have already gone to
  // each.
  if (!st) return st;
  if (filled) each(view);
  return {};
}

Status decodeJSON(std::string_view body, device& out) { return decodeRecord(body, "device", out); }
Status decodeJSON(std::string_view body, std::vector<device>& out) {
  return decodeList(body, "device", out);
}
Status decodeJSON(std::string_view body, certificate& out) {
  return decodeRecord(body, "certificate", out);
}
Status decodeJSON(std::string_view body, pairingStart& out) {
  return decodeRecord(body, "pairing start", out);
}
Status decodeJSON(std::string_view body, pairingStatus& out) {
  return decodeRecord(body, "pairing status", out);
}
Status decodeJSON(std::string_view body, apiError& out) {
  return decodeRecord(body, "error reply", out);
}
Status decodeJSON(std::string_view body, caPublicKey& out) {
  return decodeRecord(body, "CA public key", out);
}
Status decodeJSON(std::string_view body, jsonObject& out) {
  HOLT_TRY_ASSIGN(auto keys, json::readObjectKeys(body));
  out.keys = std::move(keys);
  return {};
}

Status decodeJSON(std::string_view body, accessRequest& out) {
  return decodeRecord(body, "access request", out);
}
Status decodeJSON(std::string_view body, std::vector<accessRequest>& out) {
  return decodeList(body, "access request", out);
}

std::string encodePairingRequest(const pairingRequest& r) {
  return writeRecord(pairingRequestFields, r);
}

std::string encodeRegistration(const registration& r) { return writeRecord(registrationFields, r); }

std::string encodeCertificateRequest(std::string_view serverName, certificateUse use) {
  json::objectWriter w;
  w.text("server", serverName);
  // Only plain ssh is spelled out; for holtCommand the body holds just "server". For web1 and
  // plainSSH it is {"server":"web1","use":"plain-ssh"}.
  if (use == certificateUse::plainSSH) w.text("use", "plain-ssh");
  return w.str();
}

std::string encodeAccessAsk(const accessAsk& a) { return writeRecord(accessAskFields, a); }

std::string encodeJSON(const server& s) { return writeRecord(serverFields, s); }
std::string encodeJSON(const std::vector<server>& list) { return writeList(list, writeServer); }
std::string encodeJSON(const device& d) { return writeRecord(deviceFields, d); }
std::string encodeJSON(const std::vector<device>& list) { return writeList(list, writeDevice); }
std::string encodeJSON(const certificate& c) { return writeRecord(certificateFields, c); }
std::string encodeJSON(const pairingStart& p) { return writeRecord(pairingStartFields, p); }
std::string encodeJSON(const pairingStatus& p) { return writeRecord(pairingStatusFields, p); }
std::string encodeJSON(const apiError& e) { return writeRecord(apiErrorFields, e); }
std::string encodeJSON(const caPublicKey& k) { return writeRecord(caPublicKeyFields, k); }
std::string encodeJSON(const accessRequest& r) { return writeRecord(accessRequestFields, r); }
std::string encodeJSON(const std::vector<accessRequest>& list) {
  return writeList(list, writeAccessRequest);
}

}  // namespace holt
