// The configuration every holt-manager command reads, and the settings of
// the store.
//
// Process options say how one manager process runs: where its data is
// (data, db), where it listens and with which TLS files, its public URL
// and its connection limits. They come from the configuration file
// (`--config FILE`, else $HOLT_MANAGER_CONFIG, else
// /etc/holt-manager/holt-manager.conf, which may be missing), and the
// options of the command line override the file one by one. The file
// holds "key = value" lines named like the long options; "#" starts a
// comment line; blank lines are ignored; a value runs to the end of the
// line, spaces around it dropped, no quoting. An unknown key, a key given
// twice and a bad value are errors naming the file and the line.
//
// Settings shape certificates and records and mean one thing for every
// manager sharing a store: they live in the store, change only by
// `holt-manager set` and are read per request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt::managerd {

class storedSettings;

inline constexpr const char* defaultConfigFile = "/etc/holt-manager/holt-manager.conf";
// Names the configuration file when --config does not.
inline constexpr const char* configFileVariable = "HOLT_MANAGER_CONFIG";

// Where a value came from.
enum class origin { builtIn, store, file, commandLine };
// "default", "store", "file", "command-line".
std::string_view originName(origin o);

struct processOption {
  std::string_view name;
  std::string_view builtIn;  // the value when nobody gives one
};

// The options of the file, in the order `holt-manager get` shows them.
inline constexpr processOption processOptions[] = {
    {"data", ""},
    {"db", ""},
    {"listen", "127.0.0.1:8443"},
    {"tls-cert", ""},
    {"tls-key", ""},
    {"public-url", ""},
    {"revocation-ca", ""},
    {"max-connections-per-address", "64"},
    {"trusted-proxies", ""},
    {"head-timeout", "10"},
    {"request-timeout", "60"},
    {"max-connections", "4096"},
    {"db-connections", "8"},
};

// Checks a process option's value; the error text starts with the
// option's name ("listen must be HOST:PORT").
Status checkProcessOption(std::string_view name, std::string_view value);

struct listenAddress {
  std::string host;
  int port = 0;
};
Result<listenAddress> parseListen(std::string_view text);

// A whole number from `low` to `high`; the error text is "NAME must be a
// number from LOW to HIGH".
Result<int64_t> numberValue(std::string_view name, std::string_view text, int64_t low,
                            int64_t high);

struct configValue {
  std::string value;
  origin from = origin::builtIn;
  std::string where;  // "FILE:LINE" for a value of the file
};

// The process options a command runs with.
class managerConfig {
 public:
  // Reads the file named by `configOption` (when given; a missing file is
  // an error), else by $HOLT_MANAGER_CONFIG (the same), else the default
  // file (which may be missing). Errors name the file and the line.
  static Result<managerConfig> load(const std::optional<std::string>& configOption);
  // The value given on the command line; checked by the caller.
  void override(std::string_view name, std::string value);

  const configValue& get(std::string_view name) const;
  const std::string& value(std::string_view name) const { return get(name).value; }
  // The file read; "" when none was.
  const std::string& file() const { return file_; }

 private:
  std::map<std::string, configValue, std::less<>> values_;
  std::string file_;
};

// Reads configuration text as load does; `path` names it in errors.
Result<std::map<std::string, configValue, std::less<>>> parseConfigText(std::string_view text,
                                                                        const std::string& path);

// A database location with any password in it replaced by "***", for
// what commands print.
std::string withoutPassword(std::string_view location);

struct storeSetting {
  std::string_view name;
  std::string_view builtIn;
  // The value as stored, or an error naming the setting.
  Result<std::string> (*normalize)(std::string_view value);
};

// The settings of the store, in the order `holt-manager get` shows them.
std::span<const storeSetting> storeSettings();
const storeSetting* findStoreSetting(std::string_view name);

// Lifetime of issued certificates unless `set cert-validity` says
// otherwise: plain ssh renews them on its own, and the revocation list
// covers the rest of a revoked certificate's life.
inline constexpr int64_t defaultCertValidity = 900;
// The longest certificate lifetime `set cert-validity` takes.
inline constexpr int64_t maxCertValidity = 366 * 86400;

// The settings the service reads per request: the stored value, else the
// default. A stored value out of its range (written by other means than
// `set`) is an error.
Result<int64_t> certValidity(const storedSettings& stored);
std::string defaultRegion(const storedSettings& stored);

// How long the audit trail keeps a record: an age of hours, days or weeks
// ("48h", "365d", "52w"), none for "forever" or "0" (keep every record).
Result<std::optional<int64_t>> parseAuditRetention(std::string_view text);
// The setting audit-retention as stored, else a year (365d).
Result<std::optional<int64_t>> auditRetentionOf(const std::optional<std::string>& stored);
// Access requests: the longest duration one may ask for unless `set
// request-max-duration` says otherwise, and the shortest one may ask for
// (or set as that cap).
inline constexpr int64_t defaultRequestMaxDuration = 8 * 3600;
inline constexpr int64_t minRequestDuration = 60;
Result<int64_t> requestMaxDuration(const storedSettings& stored);
// Whether an admin's own request needs another admin's decision when there
// is more than one admin (request-second-admin, default true).
Result<bool> requestSecondAdmin(const storedSettings& stored);

// The setting default-access as stored, else "all"; a stored value other
// than all or none is an error.
enum class defaultAccess;
Result<defaultAccess> defaultAccessOf(const std::optional<std::string>& stored);

}  // namespace holt::managerd
