// Who may do what on the manager: people with a role, the devices they own,
// and the access rules that narrow which servers and login users a member
// reaches.
//
// Roles: an admin sees and revokes every device, deletes any server and
// reaches every server; a member sees and revokes only its own person's
// devices, deletes only the servers its person registered and reaches the
// servers its rules allow. A device enrolled before people existed has no
// owner: it sees only itself and reaches what a member without rules does,
// until the admin assigns it to a person.
//
// Rules: a member without rules reaches what the setting "default-access"
// says: every server with every login user the global "allowed-users"
// setting allows ("all", the default), or none ("none"). Once a member has rules, a
// server and login user are reachable only when one rule matches both:
//   servers  "*", or terms joined by "," that must all hold:
//              name=GLOB    the server's name
//              tag=GLOB     one of the server's tags
//              region=GLOB  the server's region, ignoring letter case
//            GLOB: "*" any run of characters, "?" one character, the rest
//            itself.
//   logins   "*" (every globally allowed user) or user names joined by ",".
// Rules only narrow: the global setting still applies on top of them.
//
// Grants: an approved access request (manager/records.h accessRequest)
// lets its person reach one server as one login until its end, beside the
// rules; it never widens the global setting either. A certificate issued
// under a grant ends no later than the grant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/records.h"
#include "support/error.h"

namespace holt::managerd {

inline constexpr std::string_view roleAdmin = "admin";
inline constexpr std::string_view roleMember = "member";

struct person {
  std::string name;
  std::string role;  // roleAdmin or roleMember
  int64_t createdAt = 0;
};

struct accessRule {
  std::string id;       // "rule_" and hex
  std::string person;   // whose access it describes
  std::string servers;  // the server selector, as checked by parseServerSelector
  std::string logins;   // "*" or names joined by ","
  int64_t createdAt = 0;
};

// A person's name: 1 to 64 of letters, digits, ".", "_", "@" and "-",
// beginning with a letter or digit, and not a reserved name.
bool validPersonName(std::string_view name);
// Names the audit trail gives actors that are not people, which no person
// may take, in any case: "admin" (the admin token and the admin commands),
// "anonymous" (callers without credentials), and names beginning with
// "dev_" (the id of a device without owner).
bool isReservedPersonName(std::string_view name);
Status checkPersonName(std::string_view name);
Status checkRole(std::string_view role);

// The name of the person a device gets when it is approved without one:
// its name with every character a person's name cannot hold made "-",
// "device" when nothing is left, and "device-" before a reserved name.
std::string personNameFor(std::string_view deviceName);

// A selector or login list checked and written in its one canonical form
// (terms without spaces, in the order given).
Result<std::string> parseServerSelector(std::string_view text);
Result<std::string> parseLogins(std::string_view text);

bool globMatch(std::string_view pattern, std::string_view text);
bool selectorMatches(std::string_view selector, const server& s);
bool loginsAllow(std::string_view logins, std::string_view user);

// "rule_ab12 (servers tag=web, logins deploy)".
std::string describeRule(const accessRule& r);

// What a caller without access rules reaches: the setting default-access.
enum class defaultAccess { all, none };
// "all" or "none"; anything else is an error naming the setting.
Result<defaultAccess> parseDefaultAccess(std::string_view text);
std::string_view defaultAccessName(defaultAccess d);

// A live grant: an approved request whose end has not come.
struct liveGrant {
  std::string requestID;
  std::string server;
  std::string login;
  int64_t endsAt = 0;
};

// Who is calling, as the checks need it: the owner person of the device
// (none for a device enrolled before people existed) and its rules.
struct caller {
  device dev;
  std::optional<person> owner;
  std::vector<accessRule> rules;
  // The owner's grants that were live when the caller was read.
  std::vector<liveGrant> grants;
  // What it reaches while it has no rules, read with them; nothing unless
  // the setting was read.
  defaultAccess withoutRules = defaultAccess::none;

  bool isAdmin() const { return owner && owner->role == roleAdmin; }
  // The owner's name, or "" for a device without one.
  std::string personName() const { return owner ? owner->name : std::string(); }
};

// Whether the caller's rules let it reach server `s` as `login`; the text
// of the refusal names the rules that refused. Admins reach everything,
// callers without rules what withoutRules says (the global login-user
// policy is checked apart).
// An allowed decision says what allowed it: "admin", "default-access all",
// the rule (describeRule) or "request ID" (a grant).
struct accessDecision {
  bool allowed = true;
  std::string refusal;
  std::string grant;
  // When only a grant allows it (`grant` then names its request), the
  // grant: whatever the caller gets from it must end no later than it.
  std::optional<liveGrant> grantUsed;
};
accessDecision decideAccess(const caller& who, const server& s, std::string_view login);

// Whether a caller may approve or deny request `r` through the API: only
// an admin person decides, never for a request of its own person unless
// it is an admin and no other admin could (there is one admin, or the
// setting request-second-admin is false). The refusal's text, or none.
std::optional<std::string> decisionRefusal(const caller& who, const accessRequest& r,
                                           int64_t adminCount, bool ownNeedsSecondAdmin);

}  // namespace holt::managerd
