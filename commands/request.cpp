// `request`: asks the manager for temporary access to one server as one
// login, with a reason, and waits for an admin's decision; `request ls`
// lists this device's requests. Every record from the manager is checked
// (checkAccessRequest) before any of it is used or shown.
#include <algorithm>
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
#include "support/clock.h"
#include "support/flags.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt {
namespace {

// How long `request` waits for a decision, and how often it asks.
constexpr auto decisionTimeout = std::chrono::seconds(600);
// At this interval a full wait makes at most about 300 polls (600 s / 2 s), fewer when the calls
// themselves take time.
constexpr auto decisionPollInterval = std::chrono::milliseconds(2000);

constexpr const char* requestUsage =
    "usage: holt request SERVER --login LOGIN --for DURATION --reason TEXT [--no-wait] | holt "
    "request ls [--json]";

// Whether a failed poll may be followed by another (the manager away for
// the moment); a definite answer ends the wait.
bool worthAskingAgain(const Error& e) {
  // These kinds say nothing about the request itself, so the wait goes on; an error of another
  // kind, such as forbidden, ends it at once.
  for (ErrorKind k : {ErrorKind::unreachable, ErrorKind::timeout, ErrorKind::cutOff,
                      ErrorKind::peerFailure, ErrorKind::unavailable}) {
    if (e.is(k)) return true;
  }
  return false;
}

// "in 42m" / "12s ago" for a grant's end.
std::string untilText(int64_t endsAt, int64_t nowSeconds) {
  // An end equal to the current second already counts as ended: with nowSeconds 1000, an endsAt of
  // 1060 shows the 60 seconds left, while 1000 gives "ended".
  if (endsAt > nowSeconds) return "ends in " + compactDuration(endsAt - nowSeconds);
  return "ended";
}

// EndsAt is read only for an approved request; in another state the column holds "-". The reason
// comes last, unpadded, so its length cannot shift the other columns.
std::string requestLine(const accessRequest& r, int64_t nowSeconds) {
  std::string when = r.State == "approved" ? untilText(r.EndsAt, nowSeconds) : "-";
  return padRight(terminalText(r.ID), 20) + "  " + padRight(terminalText(r.Server), 20) + "  " +
         padRight(terminalText(r.Login), 12) + "  " + padRight(compactDuration(r.Duration), 5) +
         "  " + padRight(terminalText(r.State), 8) + "  " + padRight(when, 14) + "  " +
         quote(r.Reason) + "\n";
}

Status listRequests(const apiClient& client, bool asJSON) {
  std::vector<accessRequest> list;
  HOLT_TRY(client.request("GET", endpoint::requests, nullptr, &list));
  // The whole list is checked before anything is printed, so one bad record fails the command
  // without partial output, in JSON mode too.
  for (const auto& r : list) HOLT_TRY(checkAccessRequest(r));
  if (asJSON) {
    std::cout << encodeJSON(list) << "\n";
    return {};
  }
  std::string out;
  // One clock reading serves all rows, so their remaining times are comparable.
  const int64_t t = unixNow();
  for (const auto& r : list) out += requestLine(r, t);
  std::cout << out << std::flush;
  return {};
}

// Asks for the request until its state is no longer pending, for at most
// decisionTimeout. The deadline is checked before each poll.
Result<accessRequest> waitForDecision(const apiClient& client, const std::string& id) {
  const auto deadline = now() + decisionTimeout;
  const std::string path = endpoint::request(id);
  std::optional<Error> lastFailure;
  for (;;) {
    // Since the test comes before the poll and not during it, a call begun just before the
    // deadline may end after it, and its decision still counts. If the latest poll failed, the
    // timeout text carries that failure.
    if (!(now() < deadline)) {
      std::string text = "no decision on request " + id + " within " +
                         itoa(decisionTimeout.count()) +
                         " s; it stays pending: holt request ls shows it";
      if (!lastFailure) return fail(ErrorKind::timeout, text);
      return fail(wrap(text + " (the manager's last answer: ", std::move(*lastFailure), ")"));
    }
    accessRequest r;
    if (auto st = client.request("GET", path, nullptr, &r); !st) {
      if (!worthAskingAgain(st.error())) return std::unexpected(std::move(st.error()));
      // An empty lastFailure means the previous poll was answered or this is the first, so a run
      // of failed polls prints this notice once.
      if (!lastFailure) {
        std::cerr << "the manager did not answer (" << st.error().text
                  << "); asking again until the wait ends\n"
                  << std::flush;
      }
      lastFailure = std::move(st.error());
    } else {
      HOLT_TRY(checkAccessRequest(r));
      // A well-formed record can still belong to another request, whose approval must not be taken
      // for this one.
      if (r.ID != id) return fail(ErrorKind::invalidInput, "the manager sent another request");
      if (lastFailure) std::cerr << "the manager answers again; still waiting\n" << std::flush;
      // Clearing it lets a later outage be announced again and keeps an old failure out of the
      // timeout message.
      lastFailure.reset();
      // Any state but "pending" ends the wait, a refusal included; the caller tells approval from
      // the rest.
      if (r.State != "pending") return r;
    }
    sleepFor(decisionPollInterval);
  }
}

}  // namespace

Status commandRequest(args_t args) {
  flagSet flags("request", flagSet::style::mixed);
  std::string& login = flags.String("login", "", "login user");
  std::string& duration = flags.String("for", "", "how long");
  std::string& reason = flags.String("reason", "", "why");
  bool& noWait = flags.Bool("no-wait", false, "do not wait for the decision");
  bool& asJSON = flags.Bool("json", false, "JSON output");
  HOLT_TRY(flags.parse(args));
  const auto& pos = flags.args();
  if (pos.size() != 1) return fail(ErrorKind::invalidInput, requestUsage);

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));

  // This comes before the option checks because listing needs no login, duration or reason. It
  // also means that a server named "ls" or "list" cannot be requested here.
  if (pos[0] == "ls" || pos[0] == "list") return listRequests(client, asJSON);

  accessAsk ask;
  ask.Server = pos[0];
  ask.Login = login;
  ask.Reason = reason;
  // The reason is tested by presence, not content: an explicit empty --reason passes here and is
  // left to checkRequestReason.
  if (login.empty() || duration.empty() || !flags.given("reason")) {
    return fail(ErrorKind::invalidInput, requestUsage);
  }
  if (!isValidLoginUser(login)) {
    return fail(ErrorKind::invalidInput, "login " + quote(login) + " is not a plain user name");
  }
  HOLT_TRY_ASSIGN(ask.Duration, parseDuration(duration));
  HOLT_TRY(checkRequestReason(reason));

  const std::string body = encodeAccessAsk(ask);
  accessRequest made;
  HOLT_TRY(client.request("POST", endpoint::requests, &body, &made));
  HOLT_TRY(checkAccessRequest(made));
  // The ID is printed and waited on only after the reply is known to name the server and login
  // that were asked for.
  if (made.Server != ask.Server || made.Login != ask.Login) {
    return fail(ErrorKind::invalidInput, "the manager sent a request for another server or login");
  }
  // Standard output gets the bare ID first, flushed before a wait of up to 600 s, so a script can
  // read it at once; the waiting notices go to standard error.
  std::cout << made.ID << "\n" << std::flush;
  if (noWait) return {};

  std::cerr << "waiting up to " << itoa(decisionTimeout.count())
            << " s for an admin to approve or deny " << made.ID
            << " (Ctrl-C stops waiting; the request stays: holt request ls)\n"
            << std::flush;
  HOLT_TRY_ASSIGN(auto decided, waitForDecision(client, made.ID));
  if (decided.State == "approved") {
    std::cout << "approved by " << terminalText(decided.DecidedBy) << ": log in to "
              << terminalText(decided.Server) << " as " << terminalText(decided.Login)
              << " with holt ssh " << terminalText(decided.Server) << "; the grant "
              << untilText(decided.EndsAt, unixNow()) << "\n"
              << std::flush;
    return {};
  }
  // Every final state other than "approved" makes the command fail, so a script can rely on the
  // exit status. The " by" part is dropped when the record names nobody.
  return fail(
      ErrorKind::forbidden,
      "request " + made.ID + " was " + decided.State +
          (decided.DecidedBy.empty() ? std::string() : " by " + terminalText(decided.DecidedBy)));
}

}  // namespace holt
