// sshd-test-host: the throw-away sshd of the end-to-end tests, for scripts
// (scripts/demo.sh). Starts a real sshd on 127.0.0.1 in private mount and
// pid namespaces (see testlib/sshd_host.h), prints
//
//   port=PORT
//   key=PRIVATE_KEY_ACCEPTED_FOR_ROOT
//
// and keeps it running until SIGTERM, SIGINT or SIGHUP; then stops sshd and
// removes its directory. Without root (or namespaces, or sshd) it prints
// the reason on standard error and exits with status 2.
#include <signal.h>

#include <cstdio>
#include <string>

#include "testlib/sshd_host.h"

int main() {
  using holt::test::sshdHost;
  if (auto why = sshdHost::skipReason(); !why.empty()) {
    std::fprintf(stderr, "sshd-test-host: %s\n", why.c_str());
    return 2;
  }
  // The signals that end the host are taken by sigwait below, never by
  // their default action, so the destructors always clean up.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int status = 0;
  {
    sshdHost host;
    if (auto e = host.start(); !e.empty()) {
      std::fprintf(stderr, "sshd-test-host: %s\n", e.c_str());
      status = 1;
    } else {
      std::printf("port=%d\nkey=%s\n", host.port(), host.bootstrapKey().c_str());
      std::fflush(stdout);
      int sig = 0;
      sigwait(&stop, &sig);
    }
  }
  return status;
}
