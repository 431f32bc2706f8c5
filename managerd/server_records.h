// Server records as registration makes them and as they change afterwards:
// one check for both, so a record that could not be registered can never
// be reached by changing one that was.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/records.h"
#include "managerd/audit.h"
#include "managerd/policy.h"
#include "managerd/store.h"
#include "support/error.h"

namespace holt::managerd {

// The server record of a registration, held against every rule a stored
// record meets: required fields, lengths, the port, a single public host
// key (stored as its canonical line, with its algorithm and fingerprint),
// the client's own rules for what may reach OpenSSH, and no host text that
// names one machine to one program and another to the next. An empty
// region becomes `regionIfNone`. Fails with invalidInput and one line.
Result<server> serverFromRegistration(registration r, const std::string& regionIfNone);

// A change of a stored server's record: the fields given change, the rest
// stay as they are. The name, address, binding and registrant never change.
struct serverChange {
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> region;
  std::optional<std::string> description;
  std::optional<std::string> defaultUser;
  std::optional<std::string> hostKey;  // a public key line
};

// Tags as the command line gives them: names joined by ",", white space
// around each trimmed, empty ones dropped ("" is no tags).
std::vector<std::string> tagsFromList(std::string_view text);

// The record `stored` becomes with `change`, checked as serverFromRegistration
// checks a registration (the same function decides). The record keeps its
// id, name, address, provider, binding and times but UpdatedAt.
Result<server> changedServer(const server& stored, const serverChange& change,
                             const std::string& regionIfNone);

// The edit Store::changeServer applies for `change`: changedServer, then
// a login user that changes held against the allowed-users policy
// `users`, then `mayHold` (a member's own access rules) on the new record.
// A refusal of the policy or of `mayHold` fails with ErrorKind::forbidden,
// a record that breaks the rules with invalidInput.
using serverEdit = std::function<Result<server>(const server&)>;
serverEdit editFor(serverChange change, std::string regionIfNone, userPolicy users,
                   std::function<Status(const server&)> mayHold = {});

// One field that differs between two records of a server: its JSON key and
// the two values as text (tags joined by ",").
struct fieldChange {
  std::string field;
  std::string before;
  std::string after;
};
// The changeable fields (tags, region, description, default_user and the
// host key, by its fingerprint) whose values differ, in that order.
std::vector<fieldChange> differences(const server& before, const server& after);

// The audit event of a change that happened: "server.rekeyed" for a new
// host key (old_fingerprint, new_fingerprint, and in "moved" the other
// servers of the address that took it along), else "server.updated" with
// "changed" (the fields, joined by ",") and old_FIELD and new_FIELD of
// each.
auditEvent changeEvent(const serverChanged& c, auditActor actor, std::string person);

}  // namespace holt::managerd
