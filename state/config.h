// cliConfig and its file config.json.
//
// The file is one JSON object, two-space indented, members in field order,
// "certificates" left out when the cache is empty, "<" ">" "&" U+2028 U+2029
// escaped as \u003c \u003e \u0026 \u2028 \u2029, one newline at the end.
// Reading matches keys exactly, else ASCII case-insensitively; unknown
// members are ignored and null leaves a field empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

struct certCache {
  std::string Path;
  std::string Principal;
  int64_t ExpiresAt = 0;

  bool operator==(const certCache&) const = default;
};

struct cliConfig {
  std::string ManagerURL;
  std::string DeviceID;
  std::string DeviceToken;
  std::string PublicKey;
  std::string PrivateKey;
  std::map<std::string, certCache> Certs;  // std::map: byte order of names

  bool operator==(const cliConfig&) const = default;
};

struct loadedConfig {
  cliConfig config;
  std::string path;  // the configuration file
};

// Loads config.json. A missing file (or state directory) gives an empty
// configuration and no error. An unparsable file fails with
// "invalid PATH: <reader's error>"; other read errors come back unchanged.
Result<loadedConfig> loadCLIConfig();

// Saves the whole configuration: creates the state directory (0700), then
// replaces config.json through a temporary file and a rename, mode 0600.
Status saveCLIConfig(const cliConfig& cfg);

// The exact bytes saveCLIConfig writes, final newline included.
std::string encodeCLIConfig(const cliConfig& cfg);
// Parses file content; the error is the reader's own text.
Result<cliConfig> decodeCLIConfig(std::string_view data);

}  // namespace holt
