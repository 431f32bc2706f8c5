// Who may reach a server, now or at a past time: the answer of
// `holt-manager access SERVER [--at TIME]`, made by the same decision the
// certificate route takes (decideAccess) over the people, rules, devices,
// settings and server record of that time.
//
// A past time is answered from the present state and the audit trail,
// undoing what the trail says happened since: people added, changed or
// removed, rules added or removed, devices approved, assigned or revoked,
// settings changed, servers registered or deleted; the grants live then
// are those approved before it, ending after it and not ended by then. Where undoing needs a
// value the trail does not hold (a setting's value before a change whose
// earlier value was pruned, a rule removed whose terms are not in the
// trail, a time older than the trail's pruning), the state says so in
// `unknown` instead of guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "managerd/access.h"
#include "managerd/store.h"
#include "manager/records.h"
#include "support/error.h"

namespace holt::managerd {

// The things that decide who reaches one server, as they stood at a time.
struct accessState {
  std::optional<server> srv;  // none: no server of that name then
  // False when the server's tags and region at that time are not known (a
  // server deleted since, known only from its registration's record).
  bool serverLabelsKnown = true;
  std::vector<person> people;
  std::vector<accessRule> rules;
  std::vector<ownedDevice> devices;          // revoked ones too
  std::optional<std::string> allowedUsers;   // none: the built-in "*"
  std::optional<std::string> defaultAccess;  // none: the built-in "all"
  // The grants of access requests for the server live at that time, with
  // their person.
  std::vector<std::pair<std::string, liveGrant>> grants;
  // What the trail cannot tell about that time, one sentence each.
  std::vector<std::string> unknown;
};

// One who reaches the server: a person (with its live devices), or a
// device without owner (person empty, the device alone in `devices`).
struct accessGrant {
  std::string person;
  std::string role;
  std::string via;  // "admin", "default-access all" or the rule
  std::vector<device> devices;
};

struct accessAnswer {
  std::string login;         // the server's login user, the one certificates name
  bool loginAllowed = true;  // by allowed-users
  std::string allowedUsers;  // allowed-users described
  std::vector<accessGrant> grants;
};

// Who reaches st.srv in state `st`, with devices live at `at`; fails when
// the state has unknowns that the answer depends on, or no server.
Result<accessAnswer> whoMayReach(const accessState& st, int64_t at);

// The state of server `name` at `at`, from the present one (`now`, read at
// `nowTime`) and the trail (oldest first, as Store::listAudit reads it).
// `prunedBefore`: records before this time were pruned (none: never).
accessState accessStateAt(const std::string& name, accessState now,
                          const std::vector<auditRecord>& trail, int64_t at,
                          std::optional<int64_t> prunedBefore);

}  // namespace holt::managerd
