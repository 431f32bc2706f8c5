// Commands of admin people, run from their own enrolled device: `approve`
// and `refuse` decide a pending pairing by its code, as the approval page
// does, under this device's token. The manager refuses them (403) unless
// the device's owner is an admin.
#include <iostream>
#include <string>

#include "commands/commands.h"
#include "manager/api.h"
#include "state/config.h"
#include "support/flags.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt {
namespace {

// What the manager says of an approval or a refusal.
struct pairingDecided {
  std::string DeviceID;
  std::string DeviceName;
  std::string Person;
  std::string Reach;  // what a new person reaches; empty for a known one
};

Status readDecision(std::string_view body, pairingDecided& out) {
  const json::field fields[] = {{"device_id", &out.DeviceID},
                                {"device_name", &out.DeviceName},
                                {"person", &out.Person},
                                {"reach", &out.Reach}};
  return json::readObject(body, "pairing decision", fields);
}

}  // namespace

Status commandApprove(args_t args) {
  static constexpr const char* usage = "usage: holt approve CODE [--person NAME]";
  flagSet flags("approve", flagSet::style::mixed);
  std::string& person = flags.String("person", "", "the person the device belongs to");
  HOLT_TRY(flags.parse(args));
  if (flags.args().size() != 1) return fail(ErrorKind::invalidInput, usage);

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));
  json::objectWriter w;
  w.text("code", flags.args()[0]);
  if (flags.given("person")) w.text("person", person);
  const std::string body = w.str();
  HOLT_TRY_ASSIGN(auto reply, client.send("POST", "/api/pairings/approve", &body));
  pairingDecided d;
  HOLT_TRY(readDecision(reply, d));
  std::string out = "approved device " + terminalText(d.DeviceName) + " (" +
                    terminalText(d.DeviceID) + ") for " + terminalText(d.Person) + "\n";
  if (!d.Reach.empty()) {
    out += "new member " + terminalText(d.Person) + " " + terminalText(d.Reach) + "\n";
  }
  std::cout << out;
  return {};
}

Status commandRefuse(args_t args) {
  static constexpr const char* usage = "usage: holt refuse CODE";
  if (args.size() != 1) return fail(ErrorKind::invalidInput, usage);
  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));
  json::objectWriter w;
  w.text("code", args[0]);
  const std::string body = w.str();
  HOLT_TRY_ASSIGN(auto reply, client.send("POST", "/api/pairings/refuse", &body));
  pairingDecided d;
  HOLT_TRY(readDecision(reply, d));
  std::cout << "refused the pairing of device " + terminalText(d.DeviceName) + "\n";
  return {};
}

}  // namespace holt
