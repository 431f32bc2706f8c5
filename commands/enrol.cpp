// Device enrolment: `login` pairs this device with a manager through the
// browser approval flow; `device` lists and revokes the user's devices.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "manager/api.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "state/config.h"
#include "state/devicekey.h"
#include "state/paths.h"
#include "support/clock.h"
#include "support/flags.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/text.h"

#ifndef HOLT_DEFAULT_MANAGER_URL
#define HOLT_DEFAULT_MANAGER_URL "https://manager.holtwarden.example"
#endif

namespace holt {
namespace {

constexpr auto pairingTimeout = std::chrono::seconds(120);
constexpr auto pollInterval = std::chrono::milliseconds(2000);

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The name the manager shows for this device: the option, else the host
// name, else a fixed fallback.
std::string chooseDeviceName(const std::string& option) {
  std::string name(trimSpace(option));
  if (!name.empty()) return name;
  name = hostName();
  if (!name.empty()) return name;
  return "windows device";
}

// Whether a failed poll may be followed by another: the manager could not
// be reached or failed for the moment (a restart, a reset connection, a
// 5xx). A definite answer (the pairing is unknown, expired or refused, any
// other 4xx) ends the wait.
bool worthPollingAgain(const Error& e) {
  for (ErrorKind k : {ErrorKind::unreachable, ErrorKind::timeout, ErrorKind::cutOff,
                      ErrorKind::peerFailure, ErrorKind::unavailable}) {
    if (e.is(k)) return true;
  }
  return false;
}

// Polls the pairing until it is approved with a token. The deadline is
// checked only before each poll, so a poll under way when it passes is
// still evaluated. Polls that fail for the moment are repeated until the
// deadline; the user hears of it once per outage.
Result<pairingStatus> waitForApproval(const apiClient& client, const std::string& pairingID) {
  const auto deadline = now() + pairingTimeout;
  const std::string path = endpoint::pairingStatus(pairingID);
  std::optional<Error> lastFailure;
  for (;;) {
    if (!(now() < deadline)) {
      if (!lastFailure) return fail("等待设备审批超时");
      return fail(
          wrap("等待设备审批超时 (the manager's last answer: ", std::move(*lastFailure), ")"));
    }
    pairingStatus status;
    if (auto st = client.request("GET", path, nullptr, &status); !st) {
      if (!worthPollingAgain(st.error())) return std::unexpected(std::move(st.error()));
      if (!lastFailure) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now());
        std::cerr << "the manager did not answer (" << st.error().text
                  << "); asking again until the approval times out (" << itoa(left.count())
                  << " s left)\n"
                  << std::flush;
      }
      lastFailure = std::move(st.error());
    } else {
      if (lastFailure) std::cerr << "the manager answers again; still waiting\n" << std::flush;
      lastFailure.reset();
      if (status.Status == "approved" && !status.DeviceToken.empty()) return status;
    }
    sleepFor(pollInterval);
  }
}

}  // namespace

bool isWebAddress(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() && equalFoldASCII(url.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

Status commandLogin(args_t args) {
  flagSet flags("login");
  std::string& serverOption = flags.String("server", "", "manager URL");
  std::string& nameOption = flags.String("name", "", "device name");
  bool& noBrowser = flags.Bool("no-browser", false, "do not open browser");
  HOLT_TRY(flags.parse(args));

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  cliConfig cfg = std::move(loaded.config);

  std::string managerURL = cfg.ManagerURL;
  if (!serverOption.empty()) managerURL = withoutTrailingSlashes(trimSpace(serverOption));
  if (managerURL.empty()) {
    return fail(std::string("first login requires --server ") + HOLT_DEFAULT_MANAGER_URL);
  }
  HOLT_TRY(validateManagerURL(managerURL));

  HOLT_TRY_ASSIGN(auto state, paths());
  HOLT_TRY(makeDirs(state.stateDir, 0700));
  // A configuration that names a public key while the key file is gone:
  // the key was retired (logout --revoke) or removed, and the pair made
  // now is a new one.
  HOLT_TRY_ASSIGN(auto keyFile, lookupPath(state.privateKey));
  const bool replacesKey = keyFile == lookup::absent && !cfg.PublicKey.empty();
  HOLT_TRY(ensureDeviceKey(state.privateKey, state.publicKey, nameOption));
  if (replacesKey) {
    std::cout << "made a new device key pair in " << state.privateKey
              << " (the previous key was revoked or removed)\n"
              << std::flush;
  }
  HOLT_TRY_ASSIGN(auto publicKeyFile, readFile(state.publicKey));
  std::string publicKey(trimSpace(publicKeyFile));
  const std::string deviceName = chooseDeviceName(nameOption);

  // The pairing calls carry no token.
  const apiClient client{withoutTrailingSlashes(managerURL), ""};
  std::string body = encodePairingRequest({deviceName, publicKey});
  pairingStart start;
  Status started = client.request("POST", endpoint::pairingsStart, &body, &start);
  // 409: the manager will not enrol this key again (it belongs to a revoked
  // device, or to an enrolment of its own). A new pair is made beside it and
  // replaces it once this pairing is approved.
  std::optional<stagedDeviceKey> staged;
  if (!started && started.error().is(ErrorKind::conflict)) {
    HOLT_TRY_ASSIGN(staged, stageNewDeviceKey(state.privateKey, nameOption));
    std::cout << "the manager no longer accepts this device's key; made a new key pair for this "
                 "login\n"
              << std::flush;
    publicKey = staged->publicKeyText;
    body = encodePairingRequest({deviceName, publicKey});
    start = {};
    started = client.request("POST", endpoint::pairingsStart, &body, &start);
  }
  HOLT_TRY(std::move(started));

  std::cout << "请在浏览器中批准设备 " << quote(deviceName) << "。\n配对码："
            << terminalText(start.Code) << "\n审批地址：" << terminalText(start.URL) << "\n";
  std::cout.flush();
  // A browser that fails to start is no error.
  if (!noBrowser && isWebAddress(start.URL)) (void)openBrowser(start.URL);
  std::cout << "等待审批…\n";
  std::cout.flush();
  // How long the wait lasts goes beside the output, on standard error.
  std::cerr << "(waiting up to " << itoa(pairingTimeout.count()) << " s for the approval)\n"
            << std::flush;

  HOLT_TRY_ASSIGN(auto approved, waitForApproval(client, start.PairingID));
  // The token goes into every later request's Authorization header.
  if (!isValidDeviceToken(approved.DeviceToken)) return fail("invalid device token");

  if (staged) HOLT_TRY(installStagedDeviceKey(*staged, state.privateKey, state.publicKey));
  cfg.ManagerURL = managerURL;
  cfg.DeviceID = approved.DeviceID;
  cfg.DeviceToken = approved.DeviceToken;
  cfg.PublicKey = publicKey;
  cfg.PrivateKey = state.privateKey;
  HOLT_TRY(saveCLIConfig(cfg));

  std::cout << "设备已注册：" << terminalText(approved.DeviceID) << "\n配置已保存到 "
            << state.configFile << "\n";
  std::cout.flush();
  return commandSync({});
}

Status commandDevice(args_t args) {
  static constexpr const char* usage = "usage: holt device ls|revoke DEVICE_ID";
  if (args.empty()) return fail(usage);

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  // The client comes first: a device that is not logged in hears that
  // before anything about its sub-command.
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));

  const std::string& sub = args[0];
  if (sub == "ls" || sub == "list") {
    std::vector<device> devices;
    HOLT_TRY(client.request("GET", endpoint::devices, nullptr, &devices));
    std::string out;
    for (const auto& d : devices) {
      out += padRight(terminalText(d.ID), 38);
      out += ' ';
      out += padRight(terminalText(d.Name), 20);
      out += ' ';
      out += padRight(terminalText(d.Status), 9);
      out += ' ';
      out += terminalText(d.Fingerprint);
      out += '\n';
    }
    std::cout << out;
    return {};
  }
  if (sub == "revoke") {
    if (args.size() != 2) return fail("usage: holt device revoke DEVICE_ID");
    HOLT_TRY(client.request("POST", endpoint::deviceRevoke(args[1]), nullptr));
    std::cout << "设备已撤销。\n";
    return {};
  }
  return fail(usage);
}

}  // namespace holt
