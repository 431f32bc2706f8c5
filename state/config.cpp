#include "state/config.h"

#include <array>

#include "state/paths.h"
#include "platform/fs.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt {

namespace {

// ---- writing --------------------------------------------------------------

void member(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
            bool last) {
  out.append(indent);
  out.push_back('"');
  out.append(key);
  out.append("\": ");
  out.append(value);
  out.append(last ? "\n" : ",\n");
}

}  // namespace

std::string encodeCLIConfig(const cliConfig& cfg) {
  std::string out = "{\n";
  const bool hasCerts = !cfg.Certs.empty();
  member(out, "  ", "manager_url", jsonQuote(cfg.ManagerURL), false);
  member(out, "  ", "device_id", jsonQuote(cfg.DeviceID), false);
  member(out, "  ", "device_token", jsonQuote(cfg.DeviceToken), false);
  member(out, "  ", "public_key", jsonQuote(cfg.PublicKey), false);
  member(out, "  ", "private_key", jsonQuote(cfg.PrivateKey), !hasCerts);
  if (hasCerts) {
    out.append("  \"certificates\": {\n");
    size_t left = cfg.Certs.size();
    for (const auto& [name, cert] : cfg.Certs) {  // std::map: byte order
      out.append("    ");
      out.append(jsonQuote(name));
      out.append(": {\n");
      member(out, "      ", "path", jsonQuote(cert.Path), false);
      member(out, "      ", "principal", jsonQuote(cert.Principal), false);
      member(out, "      ", "expires_at", itoa(cert.ExpiresAt), true);
      out.append(--left == 0 ? "    }\n" : "    },\n");
    }
    out.append("  }\n");
  }
  out.append("}\n");
  return out;
}

Result<cliConfig> decodeCLIConfig(std::string_view data) {
  cliConfig cfg;
  certCache* current = nullptr;
  std::array<json::field, 3> certFields{};
  const json::objectMap certs{[&] { cfg.Certs.clear(); },
                              [&](std::string_view name) -> std::span<const json::field> {
                                current = &(cfg.Certs[std::string(name)] = certCache{});
                                certFields = {{{"path", &current->Path},
                                               {"principal", &current->Principal},
                                               {"expires_at", &current->ExpiresAt}}};
                                return certFields;
                              }};
  const std::array<json::field, 6> fields{{{"manager_url", &cfg.ManagerURL},
                                           {"device_id", &cfg.DeviceID},
                                           {"device_token", &cfg.DeviceToken},
                                           {"public_key", &cfg.PublicKey},
                                           {"private_key", &cfg.PrivateKey},
                                           {"certificates", &certs}}};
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
