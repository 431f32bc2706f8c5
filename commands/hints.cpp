/*
 * Adds next steps to errors, choosing by kind; a kind that no helper matches passes through
 * unchanged.
 */
#include "commands/hints.h"

#include <string>

#include "support/text.h"

namespace holt {

Error loginNeeded(Error e) {
  return withExitStatus(
      wrap("the manager does not accept this device's token (", std::move(e), "); run holt login"),
      loginNeededStatus);
}

Error explainFailure(Error e) {
  // An error that has been through loginNeeded carries status 2 and stops here, so its text is not
  // wrapped twice.
  if (e.quiet || e.exitStatus != 1) return e;
  if (e.is(ErrorKind::unauthorized)) return loginNeeded(std::move(e));
  if (e.is(ErrorKind::peerFailure)) {
    return wrap("", std::move(e),
                " (the manager failed to answer this request; try again, and "
                "if it keeps "
                "failing, ask the manager's admin)");
  }
  return e;
}

bool managerAway(const Error& e) {
  for (ErrorKind k : {ErrorKind::unreachable, ErrorKind::timeout, ErrorKind::tls, ErrorKind::cutOff,
                      ErrorKind::unavailable}) {
    if (e.is(k)) return true;
  }
  return false;
}

std::string durationText(int64_t seconds) {
  if (seconds < 60) return itoa(seconds) + "s";
  // 418 gives "6m58s" (418 / 60 is 6, remainder 58) and 120 gives "2m", without "0s". Hours are
  // not split off: 3600 gives "60m".
  return itoa(seconds / 60) + "m" + (seconds % 60 != 0 ? itoa(seconds % 60) + "s" : "");
}

Error serverLookupFailed(Error e, std::string_view name) {
  if (!e.is(ErrorKind::notFound)) return e;
  return wrap("", std::move(e),
              ": the manager holds no server named " + quote(name) +
                  "; list the servers with holt ls, or search with holt find TEXT");
}

}  // namespace holt
