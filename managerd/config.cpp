#include "managerd/config.h"

#include <charconv>
#include <cstdlib>

#include "managerd/access.h"
#include "managerd/client_address.h"
#include "managerd/krl.h"
#include "managerd/policy.h"
#include "managerd/store.h"
#include "manager/validate.h"
#include "platform/fs.h"
#include "support/text.h"

namespace holt::managerd {

std::string_view originName(origin o) {
  switch (o) {
    case origin::builtIn: return "default";
    case origin::store: return "store";
    case origin::file: return "file";
    case origin::commandLine: return "command-line";
  }
  return "default";
}

Result<int64_t> numberValue(std::string_view name, std::string_view text, int64_t low,
                            int64_t high) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low ||
      v > high) {
    return fail(ErrorKind::invalidInput,
                std::string(name) + " must be a number from " + itoa(low) + " to " + itoa(high));
  }
  return v;
}

Result<listenAddress> parseListen(std::string_view text) {
  listenAddress out;
  std::string_view portText;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fail("listen must be HOST:PORT");
    out.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("listen must be HOST:PORT");
    out.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), out.port);
  if (out.host.empty() || portText.empty() || ec != std::errc() ||
      end != portText.data() + portText.size() || out.port < 0 || out.port > 65535) {
    return fail("listen must be HOST:PORT with a port from 0 to 65535");
  }
  return out;
}

Status checkProcessOption(std::string_view name, std::string_view value) {
  if (name == "listen") {
    HOLT_TRY(parseListen(value));
  } else if (name == "max-connections-per-address") {
    HOLT_TRY(numberValue(name, value, 1, 4096));
  } else if (name == "trusted-proxies") {
    HOLT_TRY(trustedProxies::parse(value));
  } else if (name == "head-timeout") {
    HOLT_TRY(numberValue(name, value, 1, 300));
  } else if (name == "request-timeout") {
    HOLT_TRY(numberValue(name, value, 1, 3600));
  } else if (name == "max-connections") {
    HOLT_TRY(numberValue(name, value, 1, 65536));
  } else if (name == "db-connections") {
    HOLT_TRY(numberValue(name, value, 1, 1000));
  } else if (name == "public-url") {
    if (!value.empty() && !value.starts_with("https://") && !value.starts_with("http://")) {
      return fail("public-url must start with https:// or http://");
    }
  }
  return {};
}

Result<std::map<std::string, configValue, std::less<>>> parseConfigText(std::string_view text,
                                                                        const std::string& path) {
  std::map<std::string, configValue, std::less<>> out;
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string where = path + ":" + itoa(static_cast<int64_t>(lineNumber));
    line = trimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail(ErrorKind::invalidInput, where + ": expected KEY = VALUE, got " + quote(line));
    }
    std::string key(trimSpace(line.substr(0, eq)));
    std::string value(trimSpace(line.substr(eq + 1)));
    bool known = false;
    for (const auto& o : processOptions) known = known || o.name == key;
    if (!known) {
      if (findStoreSetting(key) != nullptr) {
        return fail(ErrorKind::invalidInput,
                    where + ": " + key +
                        " is a setting of the store, the same for every manager: run "
                        "holt-manager set " +
                        key + " VALUE");
      }
      return fail(ErrorKind::invalidInput, where + ": unknown key " + quote(key));
    }
    if (auto it = out.find(key); it != out.end()) {
      return fail(ErrorKind::invalidInput,
                  where + ": " + key + " is set already in line " +
                      it->second.where.substr(it->second.where.rfind(':') + 1));
    }
    if (auto s = checkProcessOption(key, value); !s) {
      return fail(ErrorKind::invalidInput, where + ": " + s.error().text);
    }
    out[key] = configValue{value, origin::file, where};
  }
  return out;
}

Result<managerConfig> managerConfig::load(const std::optional<std::string>& configOption) {
  managerConfig cfg;
  for (const auto& o : processOptions) {
    cfg.values_[std::string(o.name)] = configValue{std::string(o.builtIn), origin::builtIn, {}};
  }
  std::string path = defaultConfigFile;
  bool named = false;
  if (configOption) {
    path = *configOption;
    named = true;
  } else if (const char* env = std::getenv(configFileVariable); env != nullptr && *env != '\0') {
    path = env;
    named = true;
  }
  if (path.empty()) return fail(ErrorKind::invalidInput, "--config needs a file name");
  HOLT_TRY_ASSIGN(auto content, readFileIfExists(path));
  if (content.absent) {
    if (named) return fail(ErrorKind::notFound, "no configuration file " + path);
    return cfg;
  }
  HOLT_TRY_ASSIGN(auto values, parseConfigText(content.data, path));
  for (auto& [key, v] : values) cfg.values_[key] = std::move(v);
  cfg.file_ = path;
  return cfg;
}

void managerConfig::override(std::string_view name, std::string value) {
  values_[std::string(name)] = configValue{std::move(value), origin::commandLine, {}};
}

const configValue& managerConfig::get(std::string_view name) const {
  static const configValue none;
  auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

std::string withoutPassword(std::string_view location) {
  std::string out(location);
  // userinfo: scheme://user:password@host
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    auto at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at > start) {
      auto colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // a password parameter: ...?password=secret&...
  for (size_t at = out.find("password="); at != std::string::npos;
       at = out.find("password=", at + 1)) {
    size_t from = at + 9;
    size_t to = out.find('&', from);
    out.replace(from, (to == std::string::npos ? out.size() : to) - from, "***");
  }
  return out;
}

namespace {

Result<std::string> normalizeAllowedUsers(std::string_view v) {
  HOLT_TRY_ASSIGN(auto users, parseAllowedUsers(v));
  return users.any ? std::string("*") : join(users.users, ",");
}

Result<std::string> normalizeExtensions(std::string_view v) {
  HOLT_TRY_ASSIGN(auto list, parseExtensions(v));
  return list.empty() ? std::string("none") : join(list, ",");
}

Result<std::string> normalizePermitPTY(std::string_view v) {
  HOLT_TRY(checkPermitPTY(v));
  return std::string(v);
}

Result<std::string> normalizeMemberServers(std::string_view v) {
  if (v != "true" && v != "false") return fail("member-servers is true or false");
  return std::string(v);
}

Result<std::string> normalizeRevocationRefresh(std::string_view v) {
  HOLT_TRY_ASSIGN(int64_t n,
                  numberValue("revocation-refresh", v, minRevocationRefresh, maxRevocationRefresh));
  return itoa(n);
}

Result<std::string> normalizeCertValidity(std::string_view v) {
  HOLT_TRY_ASSIGN(int64_t n, numberValue("cert-validity", v, 1, maxCertValidity));
  return itoa(n);
}

Result<std::string> normalizeDefaultRegion(std::string_view v) {
  std::string_view t = trimSpace(v);
  if (t.size() > 255) return fail("default-region must be at most 255 bytes");
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return fail("default-region must not hold control characters");
  }
  return std::string(t);
}

Result<std::string> normalizeDefaultAccess(std::string_view v) {
  HOLT_TRY_ASSIGN(auto d, parseDefaultAccess(v));
  return std::string(defaultAccessName(d));
}

Result<std::string> normalizeAuditRetention(std::string_view v) {
  HOLT_TRY_ASSIGN(auto kept, parseAuditRetention(v));
  if (!kept) return std::string("forever");
  return *kept % 86400 == 0 ? itoa(*kept / 86400) + "d" : itoa(*kept / 3600) + "h";
}

Result<std::string> normalizeRequestMaxDuration(std::string_view v) {
  auto d = parseDuration(trimSpace(v));
  if (!d || *d < minRequestDuration) {
    return fail("request-max-duration is a duration of at least 1m, such as 30m, 8h or 2d");
  }
  return compactDuration(*d);
}

Result<std::string> normalizeRequestSecondAdmin(std::string_view v) {
  if (v != "true" && v != "false") return fail("request-second-admin is true or false");
  return std::string(v);
}

constexpr storeSetting settingsTable[] = {
    {"allowed-users", "*", normalizeAllowedUsers},
    {"extensions", "permit-pty,permit-port-forwarding", normalizeExtensions},
    {"permit-pty", "true", normalizePermitPTY},
    {"member-servers", "true", normalizeMemberServers},
    {"revocation-refresh", "300", normalizeRevocationRefresh},
    {"cert-validity", "900", normalizeCertValidity},  // defaultCertValidity
    {"default-region", "", normalizeDefaultRegion},
    {"default-access", "all", normalizeDefaultAccess},
    {"audit-retention", "365d", normalizeAuditRetention},  // defaultAuditRetention
    {"request-max-duration", "8h", normalizeRequestMaxDuration},
    {"request-second-admin", "true", normalizeRequestSecondAdmin},
};

}  // namespace

std::span<const storeSetting> storeSettings() { return settingsTable; }

Result<int64_t> certValidity(const storedSettings& stored) {
  auto value = stored.get("cert-validity");
  if (!value) return defaultCertValidity;
  return numberValue("cert-validity", *value, 1, maxCertValidity);
}

std::string defaultRegion(const storedSettings& stored) {
  return stored.get("default-region").value_or(std::string());
}

Result<int64_t> requestMaxDuration(const storedSettings& stored) {
  auto value = stored.get("request-max-duration");
  if (!value) return defaultRequestMaxDuration;
  auto d = parseDuration(*value);
  if (!d || *d < minRequestDuration) {
    return fail("the stored request-max-duration " + quote(*value) + " is not a duration");
  }
  return *d;
}

Result<bool> requestSecondAdmin(const storedSettings& stored) {
  auto value = stored.get("request-second-admin").value_or("true");
  if (value != "true" && value != "false") {
    return fail("the stored request-second-admin " + quote(value) + " is not true or false");
  }
  return value == "true";
}

Result<defaultAccess> defaultAccessOf(const std::optional<std::string>& stored) {
  return parseDefaultAccess(stored.value_or("all"));
}

Result<std::optional<int64_t>> parseAuditRetention(std::string_view text) {
  text = trimSpace(text);
  if (text == "forever" || text == "0") return std::optional<int64_t>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, text.data() + text.size() - end);
  int64_t scale = unit == "h" ? 3600 : unit == "d" ? 86400 : unit == "w" ? 7 * 86400 : 0;
  // From an hour to a hundred years.
  if (ec != std::errc() || scale == 0 || n < 1 || n > int64_t{100} * 366 * 86400 / scale) {
    return fail(ErrorKind::invalidInput,
                "audit-retention is an age such as 365d, 52w or 48h (at least 1h), or "
                "forever (or 0) to keep every record");
  }
  return std::optional<int64_t>(n * scale);
}

Result<std::optional<int64_t>> auditRetentionOf(const std::optional<std::string>& stored) {
  return parseAuditRetention(stored.value_or("365d"));
}

const storeSetting* findStoreSetting(std::string_view name) {
  for (const auto& s : settingsTable) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace holt::managerd
