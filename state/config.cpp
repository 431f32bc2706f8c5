#include "state/config.h"

#include <array>
#include <map>
#include <span>
#include <string_view>
#include <variant>

#include "state/paths.h"
#include "platform/fs.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace holt {

namespace {

// config.json described once: one table per object, one row per member, in
// the order the file holds them. The reader and the writer below are both
// derived from these tables.
template <class R>
using configMember =
    std::variant<std::string R::*, int64_t R::*, std::map<std::string, certCache> R::*>;

template <class R>
struct configField {
  std::string_view key;
  configMember<R> member;
};

constexpr configField<certCache> certCacheFields[] = {
    {"path", &certCache::Path},
    {"principal", &certCache::Principal},
    {"expires_at", &certCache::ExpiresAt},
};

// "certificates", a map of cached certificates by server name, is left out
// when it is empty.
constexpr configField<cliConfig> cliConfigFields[] = {
    {"manager_url", &cliConfig::ManagerURL},   {"device_id", &cliConfig::DeviceID},
    {"device_token", &cliConfig::DeviceToken}, {"public_key", &cliConfig::PublicKey},
    {"private_key", &cliConfig::PrivateKey},   {"certificates", &cliConfig::Certs},
};

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

template <class R, size_t N>
void writeFields(json::layoutWriter& w, const configField<R> (&table)[N], const R& r) {
  for (const auto& f : table) {
    std::visit(overloaded{[&](std::string R::*m) { w.text(f.key, r.*m); },
                          [&](int64_t R::*m) { w.integer(f.key, r.*m); },
                          [&](std::map<std::string, certCache> R::*m) {
                            const auto& certs = r.*m;
                            if (certs.empty()) return;
                            w.openObject(f.key);
                            for (const auto& [name, cert] : certs) {  // std::map: byte order
                              w.openObject(name);
                              writeFields(w, certCacheFields, cert);
                              w.closeObject();
                            }
                            w.closeObject();
                          }},
               f.member);
  }
}

// The reader's fields for the members of `r`. A map member reads through
// `map`, which must outlive the fields.
template <class R, size_t N>
std::array<json::field, N> fieldsOf(const configField<R> (&table)[N], R& r,
                                    const json::objectMap* map = nullptr) {
  std::array<json::field, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i].key = table[i].key;
    std::visit(overloaded{[&](std::string R::*m) { out[i].to = &(r.*m); },
                          [&](int64_t R::*m) { out[i].to = &(r.*m); },
                          [&](std::map<std::string, certCache> R::*) { out[i].to = map; }},
               table[i].member);
  }
  return out;
}

}  // namespace

std::string encodeCLIConfig(const cliConfig& cfg) {
  json::layoutWriter w;
  writeFields(w, cliConfigFields, cfg);
  return w.finish();
}

Result<cliConfig> decodeCLIConfig(std::string_view data) {
  cliConfig cfg;
  std::array<json::field, std::size(certCacheFields)> certFields{};
  const json::objectMap certs{[&] { cfg.Certs.clear(); },
                              [&](std::string_view name) -> std::span<const json::field> {
                                certCache& entry = cfg.Certs[std::string(name)] = certCache{};
                                certFields = fieldsOf(certCacheFields, entry);
                                return certFields;
                              }};
  const auto fields = fieldsOf(cliConfigFields, cfg, &certs);
  HOLT_TRY(json::readObject(data, "configuration", fields));
  return cfg;
}

Result<loadedConfig> loadCLIConfig() {
  HOLT_TRY_ASSIGN(auto p, paths());
  HOLT_TRY_ASSIGN(auto content, readFileIfExists(p.configFile));
  if (content.absent) return loadedConfig{cliConfig{}, p.configFile};
  auto cfg = decodeCLIConfig(content.data);
  if (!cfg) {
    return std::unexpected(wrap("invalid " + p.configFile + ": ", std::move(cfg.error())));
  }
  return loadedConfig{std::move(*cfg), p.configFile};
}

Status saveCLIConfig(const cliConfig& cfg) {
  HOLT_TRY_ASSIGN(auto p, paths());
  HOLT_TRY(makeDirs(p.stateDir, 0700));
  // A temporary file renamed over config.json: a failed write never leaves
  // half a file behind and never loses the device token.
  return writeFileAtomic(p.configFile, encodeCLIConfig(cfg), 0600);
}

}  // namespace holt
