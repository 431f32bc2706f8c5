#include "manager/records.h"

#include <array>

#include "support/json_read.h"
#include "support/json_write.h"

namespace holt {

namespace {

using json::field;

// The field tables: JSON keys and the members they fill.
std::array<field, 15> fieldsOf(server& s) {
  return {{{"id", &s.ID},
           {"name", &s.Name},
           {"hostname", &s.Hostname},
           {"port", &s.Port},
           {"default_user", &s.DefaultUser},
           {"provider", &s.Provider},
           {"region", &s.Region},
           {"description", &s.Description},
           {"host_key_algorithm", &s.HostKeyAlgorithm},
           {"host_key", &s.HostKey},
           {"host_key_fingerprint", &s.HostKeyFingerprint},
           {"tags", &s.Tags},
           {"created_at", &s.CreatedAt},
           {"updated_at", &s.UpdatedAt},
           {"last_connected_at", &s.LastConnectedAt}}};
}

std::array<field, 8> fieldsOf(device& d) {
  return {{{"id", &d.ID},
           {"name", &d.Name},
           {"fingerprint", &d.Fingerprint},
           {"public_key", &d.PublicKey},
           {"created_at", &d.CreatedAt},
           {"last_seen_at", &d.LastSeenAt},
           {"revoked_at", &d.RevokedAt},
           {"status", &d.Status}}};
}

std::array<field, 5> fieldsOf(certificate& c) {
  return {{{"certificate", &c.Certificate},
           {"serial", &c.Serial},
           {"issued_at", &c.IssuedAt},
           {"expires_at", &c.ExpiresAt},
           {"principal", &c.Principal}}};
}

std::array<field, 4> fieldsOf(pairingStart& p) {
  return {{{"pairing_id", &p.PairingID},
           {"code", &p.Code},
           {"expires_at", &p.ExpiresAt},
           {"url", &p.URL}}};
}

std::array<field, 3> fieldsOf(pairingStatus& p) {
  return {{{"status", &p.Status}, {"device_id", &p.DeviceID}, {"device_token", &p.DeviceToken}}};
}

std::array<field, 1> fieldsOf(apiError& e) { return {{{"error", &e.Error}}}; }

std::array<field, 1> fieldsOf(caPublicKey& k) { return {{{"public_key", &k.PublicKey}}}; }

template <class T>
Status decodeRecord(std::string_view body, std::string_view typeName, T& out) {
  auto fields = fieldsOf(out);
  return json::readObject(body, typeName, fields);
}

template <class T>
Status decodeList(std::string_view body, std::string_view typeName, std::vector<T>& out) {
  decltype(fieldsOf(std::declval<T&>())) fields;
  const size_t first = out.size();
  return json::readObjectList(
      body, typeName, [&](size_t n) { out.reserve(out.size() + n); },
      [&]() -> std::span<const field> {
        fields = fieldsOf(out.emplace_back());
        return fields;
      },
      [&] { out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()); });
}

void writeServer(std::string& out, const server& s) {
  json::objectWriter w;
  w.text("id", s.ID);
  w.text("name", s.Name);
  w.text("hostname", s.Hostname);
  w.integer("port", s.Port);
  w.text("default_user", s.DefaultUser);
  w.text("provider", s.Provider);
  w.text("region", s.Region);
  w.text("description", s.Description);
  w.text("host_key_algorithm", s.HostKeyAlgorithm);
  w.text("host_key", s.HostKey);
  w.text("host_key_fingerprint", s.HostKeyFingerprint);
  w.textList("tags", s.Tags);
  w.integer("created_at", s.CreatedAt);
  w.integer("updated_at", s.UpdatedAt);
  w.optionalInteger("last_connected_at", s.LastConnectedAt);
  w.appendTo(out);
}

void writeDevice(std::string& out, const device& d) {
  json::objectWriter w;
  w.text("id", d.ID);
  w.text("name", d.Name);
  w.text("fingerprint", d.Fingerprint);
  w.text("public_key", d.PublicKey);
  w.integer("created_at", d.CreatedAt);
  w.integer("last_seen_at", d.LastSeenAt);
  w.optionalInteger("revoked_at", d.RevokedAt);
  w.text("status", d.Status);
  w.appendTo(out);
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
Status decodeJSON(std::string_view body, apiError& out) { return decodeRecord(body, "error reply", out); }
Status decodeJSON(std::string_view body, caPublicKey& out) {
  return decodeRecord(body, "CA public key", out);
}
Status decodeJSON(std::string_view body, jsonObject& out) {
  auto keys = json::readObjectKeys(body);
  if (!keys) return std::unexpected(std::move(keys.error()));
  out.keys = std::move(*keys);
  return {};
}

std::string encodePairingRequest(const pairingRequest& r) {
  json::objectWriter w;
  w.text("device_name", r.DeviceName);
  w.text("public_key", r.PublicKey);
  return w.str();
}

std::string encodeRegistration(const registration& r) {
  json::objectWriter w;
  w.text("default_user", r.DefaultUser);
  w.text("description", r.Description);
  w.text("host_key", r.HostKey);
  w.text("hostname", r.Hostname);
  w.text("name", r.Name);
  w.integer("port", r.Port);
  w.text("provider", r.Provider);
  w.text("region", r.Region);
  w.textList("tags", r.Tags);
  return w.str();
}

std::string encodeCertificateRequest(std::string_view serverName) {
  json::objectWriter w;
  w.text("server", serverName);
  return w.str();
}

std::string encodeJSON(const server& s) {
  std::string out;
  writeServer(out, s);
  return out;
}
std::string encodeJSON(const std::vector<server>& list) { return writeList(list, writeServer); }
std::string encodeJSON(const device& d) {
  std::string out;
  writeDevice(out, d);
  return out;
}
std::string encodeJSON(const std::vector<device>& list) { return writeList(list, writeDevice); }

std::string encodeJSON(const certificate& c) {
  json::objectWriter w;
  w.text("certificate", c.Certificate);
  w.unsignedInteger("serial", c.Serial);
  w.integer("issued_at", c.IssuedAt);
  w.integer("expires_at", c.ExpiresAt);
  w.text("principal", c.Principal);
  return w.str();
}

std::string encodeJSON(const pairingStart& p) {
  json::objectWriter w;
  w.text("pairing_id", p.PairingID);
  w.text("code", p.Code);
  w.integer("expires_at", p.ExpiresAt);
  w.text("url", p.URL);
  return w.str();
}

std::string encodeJSON(const pairingStatus& p) {
  json::objectWriter w;
  w.text("status", p.Status);
  w.text("device_id", p.DeviceID);
  w.text("device_token", p.DeviceToken);
  return w.str();
}

std::string encodeJSON(const apiError& e) {
  json::objectWriter w;
  w.text("error", e.Error);
  return w.str();
}

std::string encodeJSON(const caPublicKey& k) {
  json::objectWriter w;
  w.text("public_key", k.PublicKey);
  return w.str();
}

}  // namespace holt
