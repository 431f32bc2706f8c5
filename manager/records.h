// The JSON records exchanged with the manager, and their reading and writing
// rules.
//
// Reading (decodeJSON): a member matches a field by exact key, else by an
// ASCII case-insensitive key; unknown members are ignored; null leaves the
// field empty (no value for optional integers, an empty list for lists). A
// member of the wrong type, an integer written with a fraction or exponent,
// or a number out of the field's range fails the whole decoding. A list
// reply reads element by element into fresh records; null is an empty list.
//
// Writing (encode*): compact, members in byte order of their keys, "<" ">"
// "&" U+2028 U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json_write.h"  // jsonQuote

namespace holt {

struct server {
  std::string ID;
  std::string Name;
  std::string Hostname;
  int64_t Port = 0;
  std::string DefaultUser;
  std::string Provider;
  std::string Region;
  std::string Description;
  std::string HostKeyAlgorithm;
  std::string HostKey;
  std::string HostKeyFingerprint;
  std::vector<std::string> Tags;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> LastConnectedAt;
  // The server's own name in its certificates' principals ("LOGIN@BINDING"),
  // fixed for the life of the record; empty for a server registered before
  // bindings, whose certificates name the bare login.
  std::string Binding;

  bool operator==(const server&) const = default;
};

struct device {
  std::string ID;
  std::string Name;
  std::string Fingerprint;
  std::string PublicKey;
  int64_t CreatedAt = 0;
  int64_t LastSeenAt = 0;
  std::optional<int64_t> RevokedAt;
  std::string Status;

  bool operator==(const device&) const = default;
};

struct certificate {
  std::string Certificate;
  uint64_t Serial = 0;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Principal;

  bool operator==(const certificate&) const = default;
};

struct pairingStart {
  std::string PairingID;
  std::string Code;
  int64_t ExpiresAt = 0;
  std::string URL;

  bool operator==(const pairingStart&) const = default;
};

struct pairingStatus {
  std::string Status;
  std::string DeviceID;
  std::string DeviceToken;

  bool operator==(const pairingStatus&) const = default;
};

struct apiError {
  std::string Error;
};

struct caPublicKey {
  std::string PublicKey;
};

// A request for temporary access: a person asks, from one of its devices,
// to reach one server as one login for a while, giving a reason; an admin
// approves or denies it. An approved request is a grant until EndsAt.
struct accessRequest {
  std::string ID;         // "id": "req_" and 16 hex digits
  std::string Person;     // "person": who asked
  std::string DeviceID;   // "device_id": the device it was asked from
  std::string Server;     // "server"
  std::string Login;      // "login"
  int64_t Duration = 0;   // "duration": seconds asked for
  std::string Reason;     // "reason"
  std::string State;      // "state": pending, approved, denied or ended
  std::string DecidedBy;  // "decided_by": who approved, denied or revoked it
  int64_t CreatedAt = 0;  // "created_at"
  int64_t DecidedAt = 0;  // "decided_at": 0 while pending
  int64_t EndsAt = 0;     // "ends_at": when the grant ends; 0 unless approved
};

// Any JSON object; only its member names are kept ("GET /api/status").
struct jsonObject {
  std::vector<std::string> keys;
};

// Decoders. The error text is the JSON reader's own, for example
// `json: cannot decode string into "port" of type integer`.
Status decodeJSON(std::string_view body, server& out);
Status decodeJSON(std::string_view body, std::vector<server>& out);
Status decodeJSON(std::string_view body, device& out);
Status decodeJSON(std::string_view body, std::vector<device>& out);
Status decodeJSON(std::string_view body, certificate& out);
Status decodeJSON(std::string_view body, pairingStart& out);
Status decodeJSON(std::string_view body, pairingStatus& out);
Status decodeJSON(std::string_view body, apiError& out);
Status decodeJSON(std::string_view body, caPublicKey& out);
Status decodeJSON(std::string_view body, jsonObject& out);
Status decodeJSON(std::string_view body, accessRequest& out);
Status decodeJSON(std::string_view body, std::vector<accessRequest>& out);

// Reads a list of servers, as decodeJSON does, one record at a time without
// keeping the list: `each` sees every record once it is whole, in reply
// order, and the next record reuses its storage. `restart` is called when
// the reader starts the document over (see json::readObjectList): whatever
// `each` made so far must be dropped. For the commands that print a line per
// record; on an error nothing `each` made may be used.
Status decodeEachServer(std::string_view body, const std::function<void(const server&)>& each,
                        const std::function<void()>& restart);

// Request bodies.
struct pairingRequest {
  std::string DeviceName;  // "device_name"
  std::string PublicKey;   // "public_key"
};

struct registration {
  std::string Binding;            // "binding", optional
  std::string DefaultUser;        // "default_user"
  std::string Description;        // "description"
  std::string HostKey;            // "host_key"
  std::string Hostname;           // "hostname"
  std::string Name;               // "name"
  int64_t Port = 0;               // "port"
  std::string Provider;           // "provider"
  std::string Region;             // "region"
  std::vector<std::string> Tags;  // "tags", [] when empty
};

std::string encodePairingRequest(const pairingRequest& r);
std::string encodeRegistration(const registration& r);
// What a certificate is fetched for: a holt command that connects itself,
// or plain ssh through the exported configuration's renewal line (`holt
// cert`), which the request says so that the manager's audit trail can.
enum class certificateUse { holtCommand, plainSSH };
std::string encodeCertificateRequest(std::string_view serverName,
                                     certificateUse use = certificateUse::holtCommand);

// The body of POST /api/requests.
struct accessAsk {
  std::string Server;    // "server"
  std::string Login;     // "login"
  int64_t Duration = 0;  // "duration", seconds
  std::string Reason;    // "reason"
};
std::string encodeAccessAsk(const accessAsk& a);

// Replies as a manager writes them (used by holt-manager and test servers):
// members in byte order of keys, optional integers left out when empty.
std::string encodeJSON(const server& s);
std::string encodeJSON(const std::vector<server>& list);
std::string encodeJSON(const device& d);
std::string encodeJSON(const std::vector<device>& list);
std::string encodeJSON(const certificate& c);
std::string encodeJSON(const pairingStart& p);
std::string encodeJSON(const pairingStatus& p);
std::string encodeJSON(const apiError& e);
std::string encodeJSON(const caPublicKey& k);
std::string encodeJSON(const accessRequest& r);
std::string encodeJSON(const std::vector<accessRequest>& list);

}  // namespace holt
