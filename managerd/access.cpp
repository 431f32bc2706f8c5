/*
 * Decides whether a caller may log in to a server, and checks the names, roles, selectors and
 * login lists involved. parseServerSelector and parseLogins bring rule text into a canonical
 * comma-separated form, which selectorMatches and loginsAllow read back. decideAccess asks
 * decideByRules first and turns to the caller's temporary grants only when the rules refuse;
 * decisionRefusal settles separately who may decide a request. The functions keep no state, so the
 * caller must bring its rules, grants and default setting along.
 */
#include "managerd/access.h"

#include <algorithm>

#include "manager/validate.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '@' || c == '-';
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "a, b ,c" as {"a", "b", "c"}; empty items are kept (and refused by the
// callers).
std::vector<std::string> splitList(std::string_view text) {
  // Text without a comma, the empty text included, gives one item, and "a," gives "a" and an empty
  // one. The result therefore has at least one item, and an empty list cannot slip past the
  // callers' checks on items.
  std::vector<std::string> out;
  for (;;) {
    size_t comma = text.find(',');
    out.emplace_back(trimASCIISpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ",";
    out += i;
  }
  return out;
}

}  // namespace

bool isReservedPersonName(std::string_view name) {
  return equalFoldASCII(name, "admin") || equalFoldASCII(name, "anonymous") ||
         (name.size() >= 4 && equalFoldASCII(name.substr(0, 4), "dev_"));
}

bool validPersonName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !isAlnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), isNameChar) && !isReservedPersonName(name);
}

Status checkPersonName(std::string_view name) {
  if (validPersonName(name)) return {};
  if (isReservedPersonName(name)) {
    return fail(ErrorKind::invalidInput,
                "the person name " + quote(name) +
                    " is reserved for the audit trail's actors that are not people (admin, "
                    "anonymous, dev_...)");
  }
  return fail(ErrorKind::invalidInput,
              "a person's name is 1 to 64 letters, digits, '.', '_', '@' or '-', beginning "
              "with a letter or digit");
}

Status checkRole(std::string_view role) {
  if (role == roleAdmin || role == roleMember) return {};
  return fail(ErrorKind::invalidInput, "role must be admin or member");
}

std::string personNameFor(std::string_view deviceName) {
  std::string out;
  for (char c : deviceName) {
    char k = isNameChar(c) ? c : '-';
    // A character outside the allowed set becomes '-', and a run of '-' shrinks to one: "My
    // laptop!" becomes "My-laptop-" here and "My-laptop" after the trimming below.
    if (k == '-' && (out.empty() || out.back() == '-')) continue;
    out += k;
  }
  while (!out.empty() && !isAlnum(out.front())) out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 56) out.resize(56);  // room for a "-N" suffix
  while (!out.empty() && !isAlnum(out.back())) out.pop_back();
  if (out.empty()) return "device";
  // Tested after the trimming, which can itself bring out a reserved name: "(admin)" has become
  // "admin" by now and ends as "device-admin". The prefix makes a name of 56 characters 63 long,
  // hence the second cut.
  if (isReservedPersonName(out)) {
    out = "device-" + out;
    if (out.size() > 56) out.resize(56);
    while (!isAlnum(out.back())) out.pop_back();
  }
  return out;
}

Result<std::string> parseServerSelector(std::string_view text) {
  text = trimASCIISpace(text);
  if (text == "*") return std::string("*");
  std::vector<std::string> terms;
  for (auto& term : splitList(text)) {
    size_t eq = term.find('=');
    std::string key =
        eq == std::string::npos ? term : std::string(trimASCIISpace(term.substr(0, eq)));
    // "*" is accepted only as the whole text; as one term among others it has no '=' and is
    // refused.
    if (eq == std::string::npos || (key != "name" && key != "tag" && key != "region")) {
      return fail(ErrorKind::invalidInput,
                  "server selector term " + quote(term) +
                      " is not name=GLOB, tag=GLOB or region=GLOB (or * for every server)");
    }
    std::string value(trimASCIISpace(std::string_view(term).substr(eq + 1)));
    if (value.empty() || hasHiddenText(value) || value.find(',') != std::string::npos) {
      return fail(ErrorKind::invalidInput,
                  "server selector term " + quote(term) + " needs a pattern after \"=\"");
    }
    // White space around '=' is dropped here because selectorMatches does not trim there: "name =
    // web*" becomes "name=web*".
    terms.push_back(key + "=" + value);
  }
  return joinList(terms);
}

Result<std::string> parseLogins(std::string_view text) {
  text = trimASCIISpace(text);
  if (text == "*") return std::string("*");
  std::vector<std::string> users;
  for (auto& u : splitList(text)) {
    bool plain = !u.empty() && u.size() <= 32 && u[0] != '-' &&
                 std::all_of(u.begin(), u.end(),
                             [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
    if (!plain) {
      return fail(ErrorKind::invalidInput,
                  "login user " + quote(u) + " is not a plain user name (or * for every one)");
    }
    users.push_back(u);
  }
  return joinList(users);
}

bool globMatch(std::string_view p, std::string_view t) {
  // Iterative matching with one backtrack point: linear in practice.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "a*c" and "abc" the star first takes nothing, 'c' fails against 'b', mark moves from 1 to
      // 2, and 'c' then fits.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Once the text is used up, only stars may be left in the pattern: "web*" matches "web", but
  // "web?" does not.
  return pi == p.size();
}

bool selectorMatches(std::string_view selector, const server& s) {
  if (selector == "*") return true;
  for (const auto& term : splitList(selector)) {
    size_t eq = term.find('=');
    // A malformed selector matches no server: a term without '=' ends here, and an unknown key
    // leaves ok false. The empty selector fails too, since splitList makes it one empty term.
    if (eq == std::string::npos) return false;
    std::string_view key = std::string_view(term).substr(0, eq);
    std::string_view pat = std::string_view(term).substr(eq + 1);
    bool ok = false;
    if (key == "name") {
      ok = globMatch(pat, s.Name);
    } else if (key == "region") {
      // Region is folded to lower case on both sides; names and tags are compared as written, so
      // "tag=Prod" misses the tag "prod".
      ok = globMatch(lowerASCII(pat), lowerASCII(s.Region));
    } else if (key == "tag") {
      ok = std::any_of(s.Tags.begin(), s.Tags.end(),
                       [&](const std::string& t) { return globMatch(pat, t); });
    }
    // All terms must hold: "tag=web,region=eu" needs both, though one fitting tag is enough for
    // the first.
    if (!ok) return false;
  }
  return true;
}

bool loginsAllow(std::string_view logins, std::string_view user) {
  if (logins == "*") return true;
  auto list = splitList(logins);
  return std::find(list.begin(), list.end(), user) != list.end();
}

std::string describeRule(const accessRule& r) {
  return r.id + " (servers " + r.servers + ", logins " + r.logins + ")";
}

Result<defaultAccess> parseDefaultAccess(std::string_view text) {
  if (text == "all") return defaultAccess::all;
  if (text == "none") return defaultAccess::none;
  return fail(ErrorKind::invalidInput, "default-access is all or none");
}

std::string_view defaultAccessName(defaultAccess d) {
  return d == defaultAccess::all ? "all" : "none";
}

namespace {

accessDecision decideByRules(const caller& who, const server& s, std::string_view login);

}  // namespace

accessDecision decideAccess(const caller& who, const server& s, std::string_view login) {
  accessDecision byRules = decideByRules(who, s, login);
  if (byRules.allowed) return byRules;
  // A grant of the owner for this server and login; of several, the one
  // that lasts longest.
  const liveGrant* best = nullptr;
  for (const auto& g : who.grants) {
    // Server and login must be equal to the grant's, with no patterns. The strict > keeps the
    // first of two grants that end together.
    if (g.server == s.Name && g.login == login && (!best || g.endsAt > best->endsAt)) best = &g;
  }
  // With no grant to fall back on, the refusal from the rules is returned, as its text tells the
  // caller why.
  if (!best) return byRules;
  accessDecision out;
  out.grant = "request " + best->requestID;
  out.grantUsed = *best;
  return out;
}

std::optional<std::string> decisionRefusal(const caller& who, const accessRequest& r,
                                           int64_t adminCount, bool ownNeedsSecondAdmin) {
  if (!who.isAdmin()) return std::string("only an admin approves or denies access requests");
  // The count lets a lone admin decide their own request: with ownNeedsSecondAdmin set, adminCount
  // 1 passes and 2 is refused.
  if (r.Person == who.personName() && ownNeedsSecondAdmin && adminCount > 1) {
    return "request " + r.ID + " is " + r.Person +
           "'s own: another admin decides it (request-second-admin is true)";
  }
  return std::nullopt;
}

namespace {

accessDecision decideByRules(const caller& who, const server& s, std::string_view login) {
  if (who.isAdmin()) return {true, {}, "admin"};
  // The default counts only for a caller with no rules at all. Under default-access all, adding a
  // first rule therefore narrows what a member reaches to what that rule covers.
  if (who.rules.empty()) {
    if (who.withoutRules == defaultAccess::all) return {true, {}, "default-access all"};
    accessDecision out;
    out.allowed = false;
    std::string whom = who.owner ? who.personName() : "device " + who.dev.ID;
    out.refusal = whom + " has no access rules and default-access is none: no server " + s.Name;
    return out;
  }
  std::vector<const accessRule*> serverOnly;
  for (const auto& r : who.rules) {
    if (!selectorMatches(r.servers, s)) continue;
    // Rules add up: the first to cover both server and login decides, and one that falls short
    // does not block those after it.
    if (loginsAllow(r.logins, login)) return {true, {}, describeRule(r)};
    // Kept for the refusal text, which tells a covered server with the wrong login from a server
    // that no rule covers. The pointers lead into who.rules, which stays unchanged here.
    serverOnly.push_back(&r);
  }
  accessDecision out;
  out.allowed = false;
  if (!serverOnly.empty()) {
    std::string names;
    for (const auto* r : serverOnly) names += (names.empty() ? "" : "; ") + describeRule(*r);
    out.refusal = "access rule " + names + " of " + who.personName() +
                  " does not allow login user " + quote(login) + " on server " + s.Name;
    return out;
  }
  std::string names;
  for (const auto& r : who.rules) names += (names.empty() ? "" : "; ") + describeRule(r);
  out.refusal = "no access rule of " + who.personName() + " covers server " + s.Name +
                " (rules: " + names + ")";
  return out;
}

}  // namespace

}  // namespace holt::managerd
