// holt ssh SERVER [-- COMMAND ...]: log in to a managed server with a
// short-lived certificate, or run one command there.
#include <iostream>
#include <string>
#include <vector>

#include "commands/certs.h"
#include "commands/commands.h"
#include "commands/hints.h"
#include "commands/lastrecords.h"
#include "commands/wait_notice.h"
#include "manager/api.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "openssh/knownhosts.h"
#include "openssh/session.h"
#include "platform/fs.h"
#include "state/config.h"
#include "state/paths.h"
#include "support/clock.h"
#include "support/text.h"

namespace holt {
namespace {

// What ssh prints when the server refuses a terminal, for example because
// the certificate was issued without permit-pty.
constexpr std::string_view refusedTerminal = "PTY allocation request failed";

// "web1 (root@10.0.0.5:22)": the server as the user knows it and where ssh
// went.
std::string describe(const server& srv) {
  return terminalText(srv.Name) + " (" + terminalText(srv.DefaultUser) + "@" +
         terminalText(srv.Hostname) + ":" + itoa(srv.Port) + ")";
}

// The likely cause of a connection that failed, and what to do, from
// ssh's own words (which session.cpp has already read into the kind).
std::string unreachableCause(std::string_view sshText, const server& srv) {
  auto has = [&](std::string_view s) { return sshText.find(s) != std::string_view::npos; };
  const std::string host = terminalText(srv.Hostname);
  if (has("Connection refused")) {
    return "; nothing listens on port " + itoa(srv.Port) + " of " + host +
           ": check that sshd runs there and that the manager's record has the right port";
  }
  if (has("Could not resolve hostname")) {
    return "; the name " + host + " does not resolve here: check your DNS or VPN";
  }
  if (has("No route to host") || has("Network is unreachable")) {
    return "; there is no route to " + host + " from here: check your network or VPN";
  }
  if (has("Connection closed by") || has("Connection reset by")) {
    return "; the server closed the connection before the login: a firewall, or sshd refusing "
           "connections (it may be reloading; try again)";
  }
  return "";
}

// The failure of ssh itself (not of the remote command) as one line that
// names it and the next step. ssh's own messages are on the console
// already and are not repeated.
Error sshFailed(const Error& e, const server& srv) {
  // The bare failure: "exit status 255", "signal: ...", or why ssh could
  // not start.
  const Error* bare = &e;
  while (bare->inner) bare = bare->inner.get();
  const std::string detail = " (ssh: " + bare->text + ")";
  const std::string name = terminalText(srv.Name);
  std::string text;
  if (e.is(ErrorKind::conflict)) {
    text = "the host key of " + describe(srv) +
           " does not match the key pinned for it; holt pins the key the manager holds for " +
           name + " before every connection, so ssh-keygen -R does not help. If the server's " +
           "key was changed on purpose, have the manager's record updated (ask the manager's " +
           "admin, or run holt remove " + name + " and holt add it again), then connect " +
           "again; otherwise do not connect: the server may not be the one you think";
  } else if (e.text.find(refusedTerminal) != std::string::npos) {
    text =
        describe(srv) + " refused an interactive terminal, also with a fresh certificate" + detail;
  } else if (e.is(ErrorKind::forbidden)) {
    text = describe(srv) + " refused the certificate login" + detail +
           "; check that the server still trusts the manager's CA (holt add " + name +
           " sets that up)";
  } else if (e.is(ErrorKind::timeout)) {
    text = "could not connect to " + describe(srv) + ": no answer in time" + detail +
           "; the host may be down, or a firewall drops the connection: check that it runs and "
           "that port " +
           itoa(srv.Port) + " is open to you";
  } else if (e.is(ErrorKind::unreachable)) {
    text = "could not connect to " + describe(srv) + detail + unreachableCause(e.text, srv);
  } else {
    text = "ssh to " + describe(srv) + " failed" + detail;
  }
  return withExitStatus(makeError(e.kind, std::move(text)), sshOwnFailure);
}

// The request command for `name` as `login`, as a next step: given only
// for a name a shell takes as one word as written ("" otherwise).
std::string requestStep(const std::string& name, const std::string& login) {
  if (name.empty() || hasHiddenText(name) ||
      name.find_first_of(" '\"$`\\!*?[]{}()<>|&;#~") != std::string::npos) {
    return "";
  }
  return ", or ask for temporary access: holt request " + name + " --login " + login +
         " --for 1h --reason TEXT";
}

// A certificate the manager refused by its policy: its reason names the
// rule; only the manager's admin can change it, or grant a request.
Error certificateRefused(Error e, const server& srv) {
  if (!e.is(ErrorKind::forbidden)) return e;
  std::string next =
      isValidLoginUser(srv.DefaultUser) ? requestStep(srv.Name, srv.DefaultUser) : "";
  return wrap("", std::move(e),
              "; access is decided by the manager: ask its admin for a rule that lets you log in "
              "to " +
                  terminalText(srv.Name) + " as " + terminalText(srv.DefaultUser) + next);
}

// The server's record refused by the manager's rules: the login is not
// known here, so the request names it LOGIN.
Error lookupRefused(Error e, const std::string& name) {
  if (!e.is(ErrorKind::forbidden)) return e;
  return wrap("", std::move(e),
              "; access is decided by the manager: ask its admin for a rule that lets you reach " +
                  terminalText(name) + requestStep(name, "LOGIN"));
}

// A certificate cached for the session must still be valid this long after
// the start, for ssh to present it.
constexpr int64_t cachedSessionMargin = 10;

// The manager could not be reached: connect with the record and the
// certificate of the last successful run while that certificate is valid,
// still pinning the host key that record holds; otherwise fail with the
// manager's error and what the user can do.
Status connectFromCache(Error away, std::string_view name, const cliConfig& cfg,
                        const std::vector<std::string>& words) {
  const int64_t now = unixNow();
  auto entry = cfg.Certs.find(std::string(name));
  const bool certValid = entry != cfg.Certs.end() && !entry->second.Path.empty() &&
                         entry->second.ExpiresAt > now + cachedSessionMargin &&
                         lookupPath(entry->second.Path).value_or(lookup::absent) == lookup::exists;
  auto record = certValid ? lastRecord(name) : std::nullopt;
  if (!record || record->defaultUser() != entry->second.Principal) {
    std::string next =
        certValid
            ? "; plain ssh " + terminalText(name) +
                  " still works with the exported configuration " +
                  "(holt export ssh-config) while its certificate lasts (" +
                  durationText(entry->second.ExpiresAt - now) + "), or connect again when the " +
                  "manager answers (holt status shows whether it does)"
            : "; no certificate cached for " + terminalText(name) +
                  " is still valid, so connect again when the manager answers (holt status " +
                  "shows whether it does)";
    return fail(wrap("", std::move(away), next));
  }
  std::cerr << "the manager cannot be reached (" << terminalText(away.text) << "); connecting to "
            << terminalText(record->name())
            << " with the certificate of the last run, valid for another "
            << durationText(entry->second.ExpiresAt - now) << "\n"
            << std::flush;
  HOLT_TRY_ASSIGN(auto state, paths());
  HOLT_TRY(appendKnownHost(state.knownHosts, makeKnownHostsLine(*record)));
  Status session =
      runSSH(cfg.PrivateKey, entry->second.Path, state.knownHosts, words, *record, false);
  if (!session && !session.error().quiet && session.error().exitStatus == sshOwnFailure) {
    return fail(sshFailed(session.error(), record->record()));
  }
  return session;
}

}  // namespace

Status commandSSH(args_t args) {
  if (args.empty()) return fail("usage: holt ssh SERVER [-- COMMAND ...]");
  const std::string& name = args[0];
  std::vector<std::string> words(args.begin() + 1, args.end());
  // holt passes no options to ssh: a word that looks like one, without
  // "--" before it, is a mistake (holt ssh web1 -l root), not a remote
  // command.
  if (!words.empty() && words.front().starts_with("-") && words.front() != "--") {
    std::string rest;
    for (const auto& w : words) rest += " " + w;
    return fail(ErrorKind::invalidInput,
                "holt ssh takes no ssh options (" + quote(words.front()) +
                    "): it logs in as the user the manager holds for the server; to run a "
                    "remote command that begins with \"-\", put -- before it: holt ssh " +
                    terminalText(name) + " --" + terminalText(rest));
  }
  if (!words.empty() && words.front() == "--") words.erase(words.begin());

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  cliConfig& cfg = loaded.config;
  HOLT_TRY_ASSIGN(auto client, newAPI(cfg));

  server fetched;
  Status got;
  {
    waitNotice waiting("waiting for the manager (up to 30 s)");
    got = client.request("GET", endpoint::server(name), nullptr, &fetched);
  }
  if (!got) {
    if (managerAway(got.error())) return connectFromCache(std::move(got.error()), name, cfg, words);
    return fail(lookupRefused(serverLookupFailed(std::move(got.error()), name), name));
  }
  // Every field that reaches ssh or the known-hosts file is checked before
  // anything is written.
  HOLT_TRY_ASSIGN(const checkedServer checked, checkServer(std::move(fetched)));
  const server& srv = checked.record();

  HOLT_TRY_ASSIGN(auto state, paths());
  // The state directory is there once the device is logged in; it is not
  // created here.
  HOLT_TRY(appendKnownHost(state.knownHosts, makeKnownHostsLine(checked)));

  auto issued = getCertificate(client, cfg, srv);
  if (!issued) return fail(certificateRefused(std::move(issued.error()), srv));
  auto cert = std::move(*issued);
  // The record that goes with the cached certificate, for when the manager
  // is away. Only a fallback: a failure to keep it does not stop the
  // session.
  (void)keepLastRecord(srv);
  Status session = runSSH(cfg.PrivateKey, cert.path, state.knownHosts, words, checked, false);

  // A certificate without permit-pty cannot open an interactive login: drop
  // it, get a fresh one and try once more.
  if (!session && words.empty() &&
      session.error().text.find(refusedTerminal) != std::string::npos) {
    cfg.Certs.erase(srv.Name);
    if (auto st = saveCLIConfig(cfg); !st) {
      return fail(wrap("刷新 SSH Certificate 缓存失败：", std::move(st.error())));
    }
    std::cerr << "当前 SSH Certificate 不允许交互终端，正在刷新证书…\n" << std::flush;
    HOLT_TRY_ASSIGN(cert, getCertificate(client, cfg, srv));
    session = runSSH(cfg.PrivateKey, cert.path, state.knownHosts, words, checked, false);
  }
  if (!session) {
    // The remote command or shell ended with its own status: holt ends
    // with it and adds nothing.
    if (session.error().quiet) return session;
    // Anything else that is not ssh's own failure (an argument ssh could
    // not take) is returned as it is.
    if (session.error().exitStatus != sshOwnFailure) return session;
    return fail(sshFailed(session.error(), srv));
  }

  // The report only feeds the manager's "last connected" time; the session
  // has already succeeded whatever it answers.
  (void)client.request("POST", endpoint::serverConnected(srv.Name), nullptr);
  return {};
}

}  // namespace holt
