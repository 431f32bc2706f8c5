// Telling the service manager that holt-manager serves: systemd's
// readiness protocol, one datagram "READY=1" to the AF_UNIX socket named by
// $NOTIFY_SOCKET (a path, or an abstract name after "@"), so that a unit of
// Type=notify is started, and `systemctl reload` sent, only once the
// manager listens and handles SIGHUP. Without the variable nothing is sent.
#pragma once

#include "support/error.h"

namespace holt::managerd {

Status notifyReady();

}  // namespace holt::managerd
