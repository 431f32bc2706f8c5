// holt ssh SERVER [-- COMMAND ...]: log in to a managed server with a
// short-lived certificate, or run one command there.
#include <iostream>
#include <string>
#include <vector>

#include "commands/certs.h"
#include "commands/commands.h"
#include "manager/api.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "openssh/knownhosts.h"
#include "openssh/session.h"
#include "state/config.h"
#include "state/paths.h"

namespace holt {
namespace {

// What ssh prints when the server refuses a terminal, for example because
// the certificate was issued without permit-pty.
constexpr std::string_view refusedTerminal = "PTY allocation request failed";

}  // namespace

Status commandSSH(args_t args) {
  if (args.empty()) return fail("usage: holt ssh SERVER [-- COMMAND ...]");
  const std::string& name = args[0];
  std::vector<std::string> words(args.begin() + 1, args.end());
  if (!words.empty() && words.front() == "--") words.erase(words.begin());

  auto loaded = loadCLIConfig();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  cliConfig& cfg = loaded->config;
  auto client = newAPI(cfg);
  if (!client) return std::unexpected(std::move(client.error()));

  server fetched;
  if (auto st = client->request("GET", endpoint::server(name), nullptr, &fetched); !st) return st;
  // Every field that reaches ssh or the known-hosts file is checked before
  // anything is written.
  HOLT_TRY_ASSIGN(const checkedServer checked, checkServer(std::move(fetched)));
  const server& srv = checked.record();

  auto state = paths();
  if (!state) return std::unexpected(std::move(state.error()));
  // The state directory is there once the device is logged in; it is not
  // created here.
  if (auto st = appendKnownHost(state->knownHosts, makeKnownHostsLine(checked)); !st) return st;

  auto cert = getCertificate(*client, cfg, srv);
  if (!cert) return std::unexpected(std::move(cert.error()));
  Status session = runSSH(cfg.PrivateKey, cert->path, state->knownHosts, words, checked, false);

  // A certificate without permit-pty cannot open an interactive login: drop
  // it, get a fresh one and try once more.
  if (!session && words.empty() &&
      session.error().text.find(refusedTerminal) != std::string::npos) {
    cfg.Certs.erase(srv.Name);
    if (auto st = saveCLIConfig(cfg); !st) {
      return fail(wrap("刷新 SSH Certificate 缓存失败：", std::move(st.error())));
    }
    std::cerr << "当前 SSH Certificate 不允许交互终端，正在刷新证书…\n" << std::flush;
    cert = getCertificate(*client, cfg, srv);
    if (!cert) return std::unexpected(std::move(cert.error()));
    session = runSSH(cfg.PrivateKey, cert->path, state->knownHosts, words, checked, false);
  }
  if (!session) return session;

  // The report only feeds the manager's "last connected" time; the session
  // has already succeeded whatever it answers.
  (void)client->request("POST", endpoint::serverConnected(srv.Name), nullptr);
  return {};
}

}  // namespace holt
