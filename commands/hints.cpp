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

Error serverLookupFailed(Error e, std::string_view name) {
  if (!e.is(ErrorKind::notFound)) return e;
  return wrap("", std::move(e),
              ": the manager holds no server named " + quote(name) +
                  "; list the servers with holt ls, or search with holt find TEXT");
}

}  // namespace holt
