// The commands of holt-manager: what they share (reading the command line
// over the configuration file, opening the store it names, the exit
// statuses) and the commands themselves. Exit status 2 is a usage error, 1
// any other failure.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "managerd/config.h"
#include "managerd/store.h"
#include "support/error.h"
#include "support/flags.h"

namespace holt::managerd {

// The whole usage text (main.cpp).
extern const char* const usageText;

inline constexpr const char* databaseName = "holt-manager.db";

// "holt-manager: TEXT" and the usage on standard error; returns 2.
int usageError(const std::string& text);
// Only the line "holt-manager: TEXT" on standard error, for a bad value
// whose message says what it takes; returns 2.
int usageLine(const std::string& text);
// "holt-manager: TEXT" on standard error; returns 1.
int failure(const Error& e);

// What a command needs of the process options before it runs.
enum class needs { nothing, store, dataDir };

// One command's command line: its own options (defined on flags() before
// parse) and the process options it takes, laid over the configuration
// file.
class invocation {
 public:
  invocation(std::initializer_list<std::string_view> processKeys, needs n);
  flagSet& flags() { return flags_; }
  // Parses the arguments and reads the configuration; 0 when the command
  // may go on, else the exit status (the error printed).
  int parse(const std::vector<std::string>& args);
  const managerConfig& config() const { return config_; }
  // The configuration read again from the same file (or the one the
  // environment names now), the command line laid over it as parse did.
  Result<managerConfig> reread() const;
  const std::vector<std::string>& args() const { return flags_.args(); }

 private:
  flagSet flags_;
  needs needs_;
  std::vector<std::pair<std::string, std::string*>> process_;
  std::string* configFile_ = nullptr;
  managerConfig config_;
};

// Keys of the store's own bookkeeping in its settings table: the Unix time
// a manager last said it serves from the store, and where `migrate` moved a
// SQLite store's data.
inline constexpr std::string_view servedAtKey = "served-at";
inline constexpr std::string_view movedToKey = "moved-to";
// How often a serving manager renews servedAtKey, and how old it may get
// before an admin command warns that no manager serves from the store.
inline constexpr int64_t servedAtInterval = 60;
inline constexpr int64_t servedAtStale = 300;

// Where the configuration keeps its data, for messages: the --db location
// without a password, else DATA/holt-manager.db.
std::string storeLocation(const managerConfig& cfg);

// The store an admin command acts on: the database at db, else the one in
// the data directory (which must exist unless `create`). A store whose
// data `migrate` moved elsewhere is refused; one no manager has served
// from in servedAtStale seconds gets a warning on standard error.
Result<std::unique_ptr<Store>> openAdminStore(const managerConfig& cfg, bool create);

int commandApprove(const std::vector<std::string>& args);
int commandSet(const std::vector<std::string>& args);
int commandGet(const std::vector<std::string>& args);
int commandUser(const std::vector<std::string>& args);
int commandDevice(const std::vector<std::string>& args);
int commandServer(const std::vector<std::string>& args);
int commandRule(const std::vector<std::string>& args);
int commandAudit(const std::vector<std::string>& args);
int commandToken(const std::vector<std::string>& args);
int commandAccess(const std::vector<std::string>& args);
int commandRequest(const std::vector<std::string>& args);

}  // namespace holt::managerd
