// holt status: who this device is, whether the manager answers, and the
// cached certificates; holt logout: forget the token and the certificates.
//
// status ends with 0 when the device is logged in and the manager answers,
// 2 when a login is needed (no token, or the manager answers 401), and 1 on
// any other failure, the manager being unreachable included.
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "commands/commands.h"
#include "commands/lastrecords.h"
#include "commands/hints.h"
#include "manager/api.h"
#include "manager/escape.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "manager/records.h"
#include "state/config.h"
#include "state/devicekey.h"
#include "state/paths.h"
#include "support/clock.h"
#include "support/flags.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt {
namespace {

constexpr long unauthorizedStatus = 401;
constexpr std::string_view notLoggedInText = "not logged in; run holt login first";

// "1h 2m 3s", "4m 0s", "59s".
std::string duration(int64_t seconds) {
  std::string out;
  if (seconds >= 86400) out += itoa(seconds / 86400) + "d ";
  if (seconds >= 3600) out += itoa(seconds % 86400 / 3600) + "h ";
  if (seconds >= 60) out += itoa(seconds % 3600 / 60) + "m ";
  out += itoa(seconds % 60) + "s";
  return out;
}

// What became of the manager call: transport failures are "unreachable",
// every other failure (the HTTPS rule, an error reply, a reply that does
// not decode) is "error".
enum class managerState { notLoggedIn, answers, loginNeeded, unreachable, failed };

std::string_view stateName(managerState s) {
  switch (s) {
    case managerState::notLoggedIn: return "not logged in";
    case managerState::answers: return "answers";
    case managerState::loginNeeded: return "login needed";
    case managerState::unreachable: return "unreachable";
    case managerState::failed: return "error";
  }
  return "";
}

struct report {
  managerState manager = managerState::notLoggedIn;
  std::string deviceName;  // from the manager's device list
  std::optional<Error> problem;
};

// Asks the manager for the device list: it proves that the manager answers
// and that it still accepts the token, and gives this device's name.
report askManager(const cliConfig& cfg) {
  report r;
  auto client = newAPI(cfg);
  if (!client) {
    r.manager = managerState::failed;  // the HTTPS rule
    r.problem = client.error();
    return r;
  }
  auto reply = client->exchange("GET", endpoint::devices, nullptr);
  if (!reply) {
    r.manager = managerState::unreachable;
    r.problem = wrap("manager unreachable: ", std::move(reply.error()));
    return r;
  }
  if (reply->status == unauthorizedStatus) {
    r.manager = managerState::loginNeeded;
    r.problem = loginNeeded(replyError(*reply));
    return r;
  }
  if (reply->status < 200 || reply->status > 299) {
    r.manager = managerState::failed;
    r.problem = replyError(*reply);
    return r;
  }
  std::vector<device> devices;
  if (!trimASCIISpace(reply->body).empty()) {
    if (auto st = decodeJSON(reply->body, devices); !st) {
      r.manager = managerState::failed;
      r.problem = st.error();
      return r;
    }
  }
  r.manager = managerState::answers;
  for (const auto& d : devices) {
    if (d.ID == cfg.DeviceID) r.deviceName = d.Name;
  }
  return r;
}

std::string textReport(const cliConfig& cfg, const report& r, int64_t now) {
  std::string out;
  out += "device:       ";
  if (cfg.DeviceID.empty()) {
    out += "-";
  } else {
    out += terminalText(cfg.DeviceID);
    if (!r.deviceName.empty()) out += " (" + terminalText(r.deviceName) + ")";
  }
  out += "\nmanager:      ";
  out += cfg.ManagerURL.empty() ? std::string("-") : terminalText(cfg.ManagerURL);
  out += " (" + std::string(stateName(r.manager)) + ")\n";
  out += "certificates:";
  if (cfg.Certs.empty()) out += " none";
  out += '\n';
  for (const auto& [name, entry] : cfg.Certs) {
    out += "  " + padRight(terminalText(name), 20) + " ";
    int64_t left = entry.ExpiresAt - now;
    out += left > 0 ? "valid for " + duration(left) : std::string("expired");
    out += '\n';
  }
  return out;
}

std::string jsonReport(const cliConfig& cfg, const report& r, int64_t now) {
  std::vector<json::objectWriter> certs;
  for (const auto& [name, entry] : cfg.Certs) {
    const int64_t left = entry.ExpiresAt - now;
    json::objectWriter& c = certs.emplace_back();
    c.boolean("expired", left <= 0);
    c.integer("expires_at", entry.ExpiresAt);
    c.text("path", entry.Path);
    c.text("principal", entry.Principal);
    c.integer("remaining_seconds", left > 0 ? left : 0);
    c.text("server", name);
  }
  json::objectWriter w;
  w.objectList("certificates", certs);
  w.text("device_id", cfg.DeviceID);
  w.text("device_name", r.deviceName);
  w.textOrNull("error",
               r.problem ? std::optional<std::string_view>(r.problem->text) : std::nullopt);
  w.boolean("logged_in", !cfg.ManagerURL.empty() && !cfg.DeviceToken.empty());
  w.text("manager", stateName(r.manager));
  w.text("manager_url", cfg.ManagerURL);
  return w.str() + "\n";
}

}  // namespace

Status commandStatus(args_t args) {
  flagSet flags("status");
  bool& asJSON = flags.Bool("json", false, "print one JSON document");
  HOLT_TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: holt status [--json]");

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  const cliConfig& cfg = loaded.config;

  report r;
  if (cfg.ManagerURL.empty() || cfg.DeviceToken.empty()) {
    r.problem = withExitStatus(makeError(std::string(notLoggedInText)), loginNeededStatus);
  } else {
    r = askManager(cfg);
  }
  const int64_t now = unixNow();
  const std::string out = asJSON ? jsonReport(cfg, r, now) : textReport(cfg, r, now);
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
  if (r.problem) return fail(std::move(*r.problem));
  return {};
}

Status commandLogout(args_t args) {
  flagSet flags("logout");
  bool& revoke = flags.Bool("revoke", false, "also revoke this device on the manager");
  HOLT_TRY(flags.parse(args));
  if (!flags.args().empty()) return fail("usage: holt logout [--revoke]");

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  cliConfig& cfg = loaded.config;
  HOLT_TRY_ASSIGN(auto state, paths());

  // Revocation comes first: when the manager refuses, nothing local changes
  // and the command can simply be run again.
  if (revoke) {
    HOLT_TRY_ASSIGN(auto client, newAPI(cfg));
    if (cfg.DeviceID.empty()) return fail("no device id recorded; cannot revoke this device");
    HOLT_TRY(client.request("POST", endpoint::deviceRevoke(cfg.DeviceID), nullptr));
    std::cout << "device " << terminalText(cfg.DeviceID) << " revoked on the manager\n";
  }

  // The certificate files: those the cache names and every other
  // "*-cert.pub" left in the certificate directory (remove keeps the file
  // of a server it forgets), so no exported configuration keeps access.
  std::vector<std::string> files;
  for (const auto& [name, entry] : cfg.Certs) {
    if (!entry.Path.empty() && entry.Path.ends_with("-cert.pub")) files.push_back(entry.Path);
  }
  // A directory that cannot be read leaves only the files the cache names.
  if (auto names = listDir(state.certDir)) {
    for (const auto& name : *names) {
      if (name.ends_with("-cert.pub")) files.push_back(joinPath(state.certDir, name));
    }
  }

  const bool hadToken = !cfg.DeviceToken.empty();
  cfg.DeviceToken.clear();
  cfg.DeviceID.clear();
  cfg.Certs.clear();
  HOLT_TRY(saveCLIConfig(cfg));
  (void)dropLastRecords({}, false);

  size_t removed = 0;
  std::optional<Error> firstFailure;
  for (const auto& file : files) {
    auto gone = removeFile(file);
    if (gone && *gone) {
      ++removed;
    } else if (!gone && !firstFailure) {
      firstFailure = std::move(gone.error());
    }
  }
  std::cout << (hadToken ? "logged out" : "not logged in") << "; " << removed
            << " certificate file(s) removed; ";
  // A revoked key never serves again: the pair goes, and the next login
  // makes a new one.
  if (revoke) {
    auto retired = retireDeviceKey(state.privateKey, state.publicKey);
    std::cout << "the revoked device key " << (retired ? "was removed from " : "stays in ")
              << state.privateKey << "; the next holt login makes a new one\n";
    if (!retired && !firstFailure) firstFailure = std::move(retired.error());
  } else {
    std::cout << "the device key stays in " << state.privateKey << "\n";
  }
  std::cout << std::flush;
  if (firstFailure) return fail(std::move(*firstFailure));
  return {};
}

}  // namespace holt
