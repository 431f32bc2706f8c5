// Errors that say what to do next. The command shell passes every final
// error through explainFailure; commands add what only they know (the name
// the user asked for) with the helpers below. Each decides on the error's
// kind, never on its text, and keeps the text it is given as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

// The exit status of a command that needs a new login: the manager refused
// the device token.
inline constexpr int loginNeededStatus = 2;

// The manager refused the device token (`unauthorized`): the text names the
// fix ("run holt login") and the command ends with loginNeededStatus.
Error loginNeeded(Error e);

// The final error of a command, with the next step for the user where its
// kind tells one: a refused token (see loginNeeded), a manager that failed
// (`peerFailure`). An error that has already
// chosen its exit status or prints no line is returned unchanged.
Error explainFailure(Error e);

// The manager's answer to a read of the server `name`: a server it does not
// know (`notFound`) names the server and suggests `holt find`.
Error serverLookupFailed(Error e, std::string_view name);

// Whether a failed call means that the manager could not be reached or
// could not answer for now (unreachable, a time-out, a TLS failure, a reply
// cut off, 503), as opposed to an answer that refuses.
bool managerAway(const Error& e);

// "6m58s", "42s": a span of seconds as the messages name it.
std::string durationText(int64_t seconds);

}  // namespace holt
