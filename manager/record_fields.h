// The manager's records described once: one table per record, one row per
// field. The JSON reader (manager/records.cpp), the JSON writer (addRecord
// below) and the manager's database tables, column lists, writes and reads
// (managerd/store.cpp) are all derived from these tables, so a field is
// added, renamed or retyped in one place.
//
// A field's name is both its JSON key and its column name. Its member's
// type gives the JSON type and the column type:
//   std::string               text                     TEXT NOT NULL
//   int64_t                   integer                  64-bit integer NOT NULL
//   uint64_t                  unsigned integer         64-bit integer NOT NULL
//   std::optional<int64_t>    optional integer         64-bit integer, NULL for none
//   std::vector<std::string>  list of text             TEXT NOT NULL holding a JSON array
// `store` says how the database keeps the field (not at all for a field the
// service derives, such as a device's status).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "manager/records.h"
#include "support/json_write.h"

namespace holt {

enum class stored { column, primaryKey, unique, no };

template <class R>
using memberOf = std::variant<std::string R::*, int64_t R::*, uint64_t R::*,
                              std::optional<int64_t> R::*, std::vector<std::string> R::*>;

template <class R>
struct fieldSpec {
  std::string_view name;
  memberOf<R> member;
  stored store = stored::column;
};

inline constexpr fieldSpec<server> serverFields[] = {
    {"id", &server::ID, stored::primaryKey},
    {"name", &server::Name, stored::unique},
    {"hostname", &server::Hostname},
    {"port", &server::Port},
    {"default_user", &server::DefaultUser},
    {"provider", &server::Provider},
    {"region", &server::Region},
    {"description", &server::Description},
    {"host_key_algorithm", &server::HostKeyAlgorithm},
    {"host_key", &server::HostKey},
    {"host_key_fingerprint", &server::HostKeyFingerprint},
    {"tags", &server::Tags},
    {"created_at", &server::CreatedAt},
    {"updated_at", &server::UpdatedAt},
    {"last_connected_at", &server::LastConnectedAt},
    {"binding", &server::Binding},
};

inline constexpr fieldSpec<device> deviceFields[] = {
    {"id", &device::ID, stored::primaryKey},
    {"name", &device::Name},
    {"fingerprint", &device::Fingerprint},
    {"public_key", &device::PublicKey},
    {"created_at", &device::CreatedAt},
    {"last_seen_at", &device::LastSeenAt},
    {"revoked_at", &device::RevokedAt},
    // "active" or "revoked", from revoked_at.
    {"status", &device::Status, stored::no},
};

inline constexpr fieldSpec<certificate> certificateFields[] = {
    {"certificate", &certificate::Certificate}, {"serial", &certificate::Serial},
    {"issued_at", &certificate::IssuedAt},      {"expires_at", &certificate::ExpiresAt},
    {"principal", &certificate::Principal},
};

inline constexpr fieldSpec<pairingStart> pairingStartFields[] = {
    {"pairing_id", &pairingStart::PairingID},
    {"code", &pairingStart::Code},
    {"expires_at", &pairingStart::ExpiresAt},
    {"url", &pairingStart::URL},
};

inline constexpr fieldSpec<pairingStatus> pairingStatusFields[] = {
    {"status", &pairingStatus::Status},
    {"device_id", &pairingStatus::DeviceID},
    {"device_token", &pairingStatus::DeviceToken},
};

inline constexpr fieldSpec<apiError> apiErrorFields[] = {{"error", &apiError::Error}};

inline constexpr fieldSpec<caPublicKey> caPublicKeyFields[] = {
    {"public_key", &caPublicKey::PublicKey}};

inline constexpr fieldSpec<pairingRequest> pairingRequestFields[] = {
    {"device_name", &pairingRequest::DeviceName},
    {"public_key", &pairingRequest::PublicKey},
};

inline constexpr fieldSpec<registration> registrationFields[] = {
    {"binding", &registration::Binding},
    {"default_user", &registration::DefaultUser},
    {"description", &registration::Description},
    {"host_key", &registration::HostKey},
    {"hostname", &registration::Hostname},
    {"name", &registration::Name},
    {"port", &registration::Port},
    {"provider", &registration::Provider},
    {"region", &registration::Region},
    {"tags", &registration::Tags},
};

inline constexpr fieldSpec<accessRequest> accessRequestFields[] = {
    {"id", &accessRequest::ID, stored::primaryKey},
    {"person", &accessRequest::Person},
    {"device_id", &accessRequest::DeviceID},
    {"server", &accessRequest::Server},
    {"login", &accessRequest::Login},
    {"duration", &accessRequest::Duration},
    {"reason", &accessRequest::Reason},
    {"state", &accessRequest::State},
    {"decided_by", &accessRequest::DecidedBy},
    {"created_at", &accessRequest::CreatedAt},
    {"decided_at", &accessRequest::DecidedAt},
    {"ends_at", &accessRequest::EndsAt},
};

inline constexpr fieldSpec<accessAsk> accessAskFields[] = {
    {"duration", &accessAsk::Duration},
    {"login", &accessAsk::Login},
    {"reason", &accessAsk::Reason},
    {"server", &accessAsk::Server},
};

// Adds one member per field of the table to w, as the table's types say:
// an optional integer with no value is left out, a list is always an array.
// Every JSON record the manager writes goes through here.
template <class R, size_t N>
void addRecord(json::objectWriter& w, const fieldSpec<R> (&spec)[N], const R& r) {
  for (const auto& f : spec) {
    std::visit(
        [&](auto m) {
          const auto& v = r.*m;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            w.text(f.name, v);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            w.integer(f.name, v);
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            w.unsignedInteger(f.name, v);
          } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
            w.optionalInteger(f.name, v);
          } else {
            static_assert(std::is_same_v<V, std::vector<std::string>>,
                          "a new kind of field needs its JSON form here");
            w.textList(f.name, v);
          }
        },
        f.member);
  }
}

}  // namespace holt
