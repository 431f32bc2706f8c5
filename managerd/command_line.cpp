#include <cstdio>

#include "managerd/commands.h"
#include "managerd/database.h"
#include "managerd/clock.h"
#include "managerd/datadir.h"
#include "platform/fs.h"
#include "support/text.h"

namespace holt::managerd {

int usageError(const std::string& text) {
  std::fprintf(stderr, "holt-manager: %s\n%s", text.c_str(), usageText);
  return 2;
}

int usageLine(const std::string& text) {
  std::fprintf(stderr, "holt-manager: %s\n", text.c_str());
  return 2;
}

int failure(const Error& e) {
  std::fprintf(stderr, "holt-manager: %s\n", e.text.c_str());
  return 1;
}

invocation::invocation(std::initializer_list<std::string_view> processKeys, needs n)
    : flags_("holt-manager", flagSet::style::mixed), needs_(n) {
  configFile_ = &flags_.String("config", "", "");
  for (auto key : processKeys) {
    std::string name(key);
    process_.emplace_back(name, &flags_.String(name, "", ""));
  }
}

int invocation::parse(const std::vector<std::string>& args) {
  if (auto s = flags_.parse(args); !s) return usageError(s.error().text);
  for (const auto& [name, value] : process_) {
    if (!flags_.given(name)) continue;
    if (auto s = checkProcessOption(name, *value); !s) return usageError("--" + s.error().text);
  }
  auto cfg = reread();
  if (!cfg) return failure(cfg.error());
  config_ = std::move(*cfg);
  const bool haveData = !config_.value("data").empty();
  const bool haveDB = !config_.value("db").empty();
  if (needs_ == needs::dataDir && !haveData) {
    return usageError("--data DIR is required (or data = DIR in the configuration file)");
  }
  if (needs_ == needs::store && !haveData && !haveDB) {
    return usageError(
        "--data DIR or --db URL is required (or data = DIR in the configuration file)");
  }
  return 0;
}

Result<managerConfig> invocation::reread() const {
  std::optional<std::string> file;
  if (flags_.given("config")) file = *configFile_;
  HOLT_TRY_ASSIGN(managerConfig cfg, managerConfig::load(file));
  for (const auto& [name, value] : process_) {
    if (flags_.given(name)) cfg.override(name, *value);
  }
  // --data alone names the SQLite store of DIR: the file's db goes.
  if (flags_.given("data") && !flags_.given("db")) cfg.override("db", "");
  return cfg;
}

std::string storeLocation(const managerConfig& cfg) {
  if (!cfg.value("db").empty()) return withoutPassword(cfg.value("db"));
  return joinPath(cfg.value("data"), databaseName);
}

namespace {

// An admin command's store: its schema is checked, never changed (see
// storeUse).
Result<std::unique_ptr<Store>> openConfigured(const managerConfig& cfg, bool create) {
  if (!cfg.value("db").empty()) return Store::open(cfg.value("db"), storeUse::admin);
  const std::string& dataDir = cfg.value("data");
  std::string path = joinPath(dataDir, databaseName);
  if (create) {
    HOLT_TRY(makeDataDir(dataDir));
    return Store::open(path, storeUse::admin);
  }
  HOLT_TRY_ASSIGN(auto have, lookupPath(path));
  if (have == lookup::absent) {
    return fail(ErrorKind::notFound,
                "no manager database in " + dataDir + " (run holt-manager serve first)");
  }
  return Store::open(path, storeUse::admin);
}

}  // namespace

Result<std::unique_ptr<Store>> openAdminStore(const managerConfig& cfg, bool create) {
  HOLT_TRY_ASSIGN(auto store, openConfigured(cfg, create));
  HOLT_TRY_ASSIGN(auto moved, store->setting(movedToKey));
  if (moved) {
    return fail(ErrorKind::conflict,
                "the store " + storeLocation(cfg) + " was moved to " + *moved +
                    " by holt-manager migrate; name that one with --db or db = in the "
                    "configuration file");
  }
  HOLT_TRY_ASSIGN(auto servedAt, store->setting(servedAtKey));
  int64_t at = 0;
  if (servedAt) {
    if (auto n = numberValue(servedAtKey, *servedAt, 0, INT64_MAX); n) at = *n;
  }
  std::string where = storeLocation(cfg);
  if (at == 0) {
    std::fprintf(stderr,
                 "holt-manager: warning: no manager has served from %s yet; the managers that "
                 "serve may use another store (check --config, --data and --db)\n",
                 terminalText(where).c_str());
  } else if (unixTime() - at > servedAtStale) {
    std::fprintf(stderr,
                 "holt-manager: warning: no manager has served from %s in the last %lld "
                 "minutes; the managers that serve may use another store (check --config, "
                 "--data and --db)\n",
                 terminalText(where).c_str(), static_cast<long long>(servedAtStale / 60));
  }
  return store;
}

}  // namespace holt::managerd
