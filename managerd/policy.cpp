/*
 * Turns the stored policy settings, which are plain text, into values that callers can apply, and
 * refuses bad text with an error that names the setting. The list parsers share one splitter that
 * trims items and drops empty ones, so each parser decides for itself what an empty list means.
 * Nothing is cached here: each call works from the text it is given.
 */
#include "managerd/policy.h"

#include <algorithm>

#include "managerd/ca.h"
#include "manager/validate.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    // Without a comma, npos makes substr take the whole remainder, and the loop ends after that
    // item: " a, ,b" gives "a" and "b".
    size_t comma = value.find(',');
    std::string_view item = trimSpace(value.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

bool userPolicy::allows(std::string_view user) const {
  // Checked before the list, so that "*" still admits plain names only.
  if (!isValidLoginUser(user)) return false;
  return any || std::find(users.begin(), users.end(), user) != users.end();
}

std::string userPolicy::describe() const { return any ? "any plain user name" : join(users, ", "); }

Result<userPolicy> parseAllowedUsers(std::string_view value) {
  userPolicy p;
  if (trimSpace(value) == "*") return p;
  p.any = false;
  p.users = splitList(value);
  if (p.users.empty()) {
    return fail("allowed-users must be a comma-separated list of user names, or * for any");
  }
  for (const auto& u : p.users) {
    if (!isValidLoginUser(u))
      return fail("allowed-users: " + quote(u) + " is not a plain user name");
  }
  return p;
}

Result<std::vector<std::string>> parseExtensions(std::string_view value) {
  if (trimSpace(value) == "none") return std::vector<std::string>{};
  std::vector<std::string> out;
  for (auto& e : splitList(value)) {
    if (std::find(knownExtensions.begin(), knownExtensions.end(), e) == knownExtensions.end()) {
      std::string known;
      for (auto k : knownExtensions) known += (known.empty() ? "" : ", ") + std::string(k);
      return fail("extensions: unknown extension " + quote(e) + " (known: " + known + "; or none)");
    }
    // A repeated name is dropped; the first one keeps its place.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  if (out.empty()) return fail("extensions must be a comma-separated list, or none");
  return out;
}

Status checkPermitPTY(std::string_view value) {
  if (value != "true" && value != "false") return fail("permit-pty must be true or false");
  return {};
}

Result<std::vector<std::string>> effectiveExtensions(const std::optional<std::string>& extensions,
                                                     const std::optional<std::string>& permitPTY) {
  HOLT_TRY_ASSIGN(auto list,
                  parseExtensions(extensions ? *extensions : std::string(defaultExtensions)));
  // Runs on the parsed list, so "false" wins even over an explicit permit-pty. With the default
  // extensions it leaves permit-port-forwarding alone.
  if (permitPTY && *permitPTY == "false") std::erase(list, "permit-pty");
  return list;
}

}  // namespace holt::managerd
