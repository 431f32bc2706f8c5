// The record of each server as the last successful `holt ssh` fetched it,
// kept in ~/.holtwarden/servers.json (a JSON list of server records, mode
// 0600), so that `holt ssh` can still connect with a cached certificate
// while the manager cannot be reached. A record read back passes the same
// checks as one from the manager before any of it reaches ssh.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "manager/records.h"
#include "manager/validate.h"
#include "support/error.h"

namespace holt {

// The kept record of `name`; none when there is none, or when the file
// cannot be read or its record fails the checks (it is only a fallback).
std::optional<checkedServer> lastRecord(std::string_view name);

// Keeps `srv` as the last record of its name. Writes only when it differs
// from the kept one.
Status keepLastRecord(const server& srv);

// Drops the kept records whose names are not in `names` (or, with
// `onlyThese`, whose names are in it). Nothing is written when nothing
// changes.
Status dropLastRecords(const std::set<std::string, std::less<>>& names, bool onlyThese);

}  // namespace holt
