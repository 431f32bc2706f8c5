// holt add [user@]host --name NAME: bring one server under management.
//
// The flow: scan and confirm the host key, install the manager's user CA on
// the server over the user's own SSH access, register the server, pin its
// host key and prove certificate login with a fresh certificate.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/certs.h"
#include "commands/commands.h"
#include "commands/onboard.h"
#include "commands/wait_notice.h"
#include "manager/api.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "openssh/knownhosts.h"
#include "openssh/session.h"
#include "openssh/tools.h"
#include "state/config.h"
#include "state/paths.h"
#include "support/flags.h"
#include "support/json_write.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/text.h"

namespace holt {
namespace {

void say(std::string_view text) { std::cout << text << std::flush; }

// What a failed scan means for the user, from its kind: the host name
// does not resolve, nothing listens on the port, or the host stays silent.
Error explainScanFailure(Error e, const std::string& host, int64_t port) {
  const std::string where = host + ":" + itoa(port);
  std::string why;
  if (e.is(ErrorKind::notFound)) {
    why = host + " does not resolve: check the host name";
  } else if (e.is(ErrorKind::timeout)) {
    why = where +
          " did not answer within 10 s: the host is down, or a firewall drops the "
          "connection";
  } else if (e.is(ErrorKind::cutOff)) {
    why = where + " closed the connection before sending a host key: is it an SSH server?";
  } else if (e.is(ErrorKind::unreachable)) {
    why = where + " refused the connection: nothing listens on port " + itoa(port) +
          " (check --port and that sshd runs)";
  } else {
    return e;
  }
  return wrap("", std::move(e), " (" + why + ")");
}

// The texts of the registration that the manager checks (manager/validate.h)
// and the client can check alone.
Status checkRecordTexts(const std::string& name, const std::string& provider,
                        const std::string& region, const std::string& description,
                        const std::string& tags) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"name", &name}, {"provider", &provider}, {"region", &region}, {"description", &description}};
  auto refuse = [](std::string_view option, const std::string& value) {
    return fail(ErrorKind::invalidInput, "invalid --" + std::string(option) + " " + quote(value) +
                                             ": holds control characters the manager refuses");
  };
  for (const auto& [option, value] : texts) {
    // A region of white space alone counts as none: the manager fills in
    // its own, so only a region with text is checked.
    if (option == "region" && trimSpace(*value).empty()) continue;
    if (hasHiddenText(*value)) return refuse(option, *value);
  }
  for (const auto& tag : splitTags(tags)) {
    if (hasHiddenText(tag)) return refuse("tags", tag);
  }
  return {};
}

// Asks the manager for the record of `name` before anything changes on the
// server. No record: the name is free. A record for the same host, port and
// host key: a repeat of an earlier add, which goes on with that record (a
// server registered before bindings is brought over by it). Any other
// record, or any other answer, stops the command.
Result<std::optional<server>> heldRecord(const apiClient& client, const std::string& name,
                                         const std::string& host, int64_t port,
                                         const std::string& fingerprint) {
  server held;
  Status read;
  {
    waitNotice waiting("waiting for the manager (up to 30 s)");
    read = client.request("GET", endpoint::server(name), nullptr, &held);
  }
  if (!read) {
    if (read.error().is(ErrorKind::notFound)) return std::optional<server>();
    return fail(std::move(read.error()));
  }
  const std::string shown = quote(name);
  if (held.Hostname != host || held.Port != port) {
    return fail(ErrorKind::conflict,
                "the manager already holds a server named " + shown + " at " +
                    terminalText(held.Hostname) + ":" + itoa(held.Port) +
                    "; choose another --name, or holt remove it first; nothing was changed on " +
                    host);
  }
  if (held.HostKeyFingerprint != fingerprint) {
    return fail(ErrorKind::conflict,
                "the manager already holds " + shown + " at this address with another host key (" +
                    terminalText(held.HostKeyFingerprint) +
                    "); if the server's key was changed on purpose, holt remove it first, then "
                    "add it again; nothing was changed on " +
                    host);
  }
  return std::optional<server>(std::move(held));
}

// Asks the manager whether this device may register the server (or bring
// its record over to a binding) as the body describes, before anything
// runs on the server: the manager answers with the refusal the
// registration itself would give.
Status checkMayRegister(const apiClient& client, const std::string& body, const std::string& host) {
  Status asked;
  {
    waitNotice waiting("waiting for the manager (up to 30 s)");
    asked = client.request("POST", endpoint::serverCheck, &body);
  }
  if (asked) return {};
  if (asked.error().is(ErrorKind::notFound)) {
    return fail(wrap("", std::move(asked.error()),
                     "; this holt-manager predates server bindings: upgrade it before adding "
                     "servers; nothing was changed on " +
                         host));
  }
  return fail(wrap("", std::move(asked.error()), "; nothing was changed on " + host));
}

// Tells the manager the binding of a server registered before bindings,
// whose sshd now accepts only certificates that name it.
Result<server> bindHeldServer(const apiClient& client, const std::string& name,
                              const serverBinding& binding) {
  json::objectWriter w;
  w.text("binding", binding.text());
  const std::string body = w.str();
  server bound;
  HOLT_TRY(client.request("POST", endpoint::serverBinding(name), &body, &bound));
  return bound;
}

// One line on standard error with the likely cause of a failed CA
// bootstrap and the next step, from ssh's exit status (255: ssh's own
// failure; up to 128: the remote script's; above: a signal, such as the
// user's Ctrl-C); the error itself stays ssh's.
void explainBootstrapFailure(int sshStatus, const std::string& login, const std::string& host) {
  const std::string who = terminalText(login) + "@" + terminalText(host);
  if (sshStatus == sshOwnFailure) {
    std::cerr << "ssh could not run the CA bootstrap as " << who
              << " (its messages are above): if the login was refused, give the key that "
              << terminalText(login)
              << " accepts with --identity, or name a login that has access as the target's "
                 "user (--user sets the login of both the bootstrap and the certificates)\n";
  } else if (sshStatus > 0 && sshStatus <= 128) {
    std::cerr << "the CA setup failed on " << terminalText(host) << " as " << terminalText(login)
              << " (its messages are above): the login must be root or "
              << "may use sudo, and sudo asks for its password on this terminal; if sudo is "
              << "refused, run holt add as a login that has it\n";
  }
  std::cerr.flush();
}

// The certificate login probe. Right after a reload (the CA bootstrap's or
// the revocation script's) sshd refuses or drops connections for a moment,
// so a connection that was refused, closed or reset is tried again for a
// bounded time; a refused login, or any other failure, is the answer.
Status probeLogin(const std::string& keyPath, const std::string& certPath,
                  const std::string& knownHostsPath, const checkedServer& srv,
                  const std::string& host) {
  constexpr auto kPatience = std::chrono::seconds(6);
  constexpr auto kPause = std::chrono::milliseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool told = false;
  for (;;) {
    Status st = runSSH(keyPath, certPath, knownHostsPath, {}, srv, true);
    if (st || !st.error().is(ErrorKind::unreachable) ||
        std::chrono::steady_clock::now() + kPause >= deadline) {
      return st;
    }
    if (!told) {
      say("sshd on " + host +
          " is not taking connections yet (reloading?); trying again for up "
          "to 6 s…\n");
      told = true;
    }
    std::this_thread::sleep_for(kPause);
  }
}

// Fetches the manager's revocation setup script for server `name` (its
// fetch names the server, so the manager sees when it last fetched) and
// runs it on the server over the same session as the CA bootstrap.
Status setupRevocation(const apiClient& client, const std::string& name,
                       const std::string& destination, int64_t port, const std::string& identity,
                       const std::string& knownHostsFile) {
  HOLT_TRY_ASSIGN(const std::string script,
                  client.send("GET", endpoint::revocationScriptFor(name), nullptr));
  HOLT_TRY_ASSIGN(const std::string command, revocationSetupArgument(script));
  return runBootstrapSession(port, knownHostsFile, identity, destination, command);
}

}  // namespace

Status commandAdd(args_t args) {
  extractedTarget extracted = extractTarget(args);
  if (extracted.target.empty()) return fail("usage: holt add [user@]host --name NAME");

  flagSet flags("add");
  std::string& name = flags.String("name", "", "server name");
  int64_t& port = flags.Int("port", 22, "SSH port");
  std::string& user = flags.String("user", "", "login user");
  std::string& provider = flags.String("provider", "", "provider");
  std::string& region = flags.String("region", "", "region");
  std::string& description = flags.String("description", "", "description");
  std::string& tags = flags.String("tags", "", "comma-separated tags");
  bool& yes = flags.Bool("yes", false, "accept displayed host key");
  std::string& identity = flags.String("identity", "", "SSH identity file");
  bool& revocation =
      flags.Bool("revocation", false, "also put the server under the manager's revocation list");
  HOLT_TRY(flags.parse(extracted.rest));

  if (name.empty()) return fail("--name is required");
  HOLT_TRY_ASSIGN(auto target, splitTarget(extracted.target));
  const std::string& host = target.host;
  // A host or user that no record may hold is refused before anything is
  // scanned or changed on the server.
  if (!isValidHost(host)) return fail("invalid SSH host");
  // The port goes to ssh-keyscan and ssh as it is: checked before either
  // runs.
  if (!isValidPort(port)) {
    return fail(ErrorKind::invalidInput,
                "invalid SSH port " + itoa(port) + ": a port is 1 to 65535");
  }
  const std::string loginUser = !user.empty() ? user : target.user;
  if (loginUser.empty()) return fail("target must be user@host or provide --user");
  if (!isValidLoginUser(loginUser)) return fail("invalid SSH target");
  // Texts the manager refuses to store are refused here, before the server
  // is touched.
  HOLT_TRY(checkRecordTexts(name, provider, region, description, tags));

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  cliConfig& cfg = loaded.config;
  HOLT_TRY_ASSIGN(auto client, newAPI(cfg));

  HOLT_TRY_ASSIGN(auto state, paths());
  HOLT_TRY(makeDirs(state.stateDir, 0700));

  Result<std::string> scanned;
  {
    waitNotice waiting("waiting for " + host + ":" + itoa(port) +
                       " to send its host key (up to 10 s)");
    scanned = scanHostKey(host, port);
  }
  if (!scanned) return fail(explainScanFailure(std::move(scanned.error()), host, port));
  HOLT_TRY_ASSIGN(auto key, normalizeSSHKey(*scanned));
  say("目标 " + host + ":" + itoa(port) + " 的 SSH Host Key：" + key.type + " " + key.fingerprint +
      "\n");

  if (!yes) {
    say("确认这是正确的服务器吗？请输入大写 YES：");
    const std::string answer = readLine();
    if (trimSpace(answer) != "YES") return fail("未确认 Host Key，已取消");
  }

  // A server of this name that the manager holds already: going on is the
  // repeat of an earlier add only for the same host, port and host key;
  // anything else is refused before the CA reaches the server.
  HOLT_TRY_ASSIGN(const std::optional<server> held,
                  heldRecord(client, name, host, port, key.fingerprint));

  // The binding names this server in its certificates' principals: the one
  // the manager holds, or a fresh one for a new server and for a server
  // registered before bindings.
  Result<serverBinding> chosen =
      held && !held->Binding.empty() ? serverBinding::from(held->Binding) : serverBinding::fresh();
  if (!chosen) return fail(std::move(chosen.error()));
  const serverBinding& binding = *chosen;

  registration reg;
  reg.Name = name;
  reg.Hostname = host;
  reg.Port = port;
  reg.DefaultUser = loginUser;
  reg.Provider = provider;
  reg.Region = region;
  reg.Description = description;
  reg.HostKey = key.line;
  reg.Tags = splitTags(tags);
  reg.Binding = binding.text();
  const std::string body = encodeRegistration(reg);
  HOLT_TRY(checkMayRegister(client, body, host));

  caPublicKey ca;
  HOLT_TRY(client.request("GET", endpoint::caPublicKey, nullptr, &ca));

  const std::string knownLine = knownHostsText(host, port, key.line);
  // The known-hosts file of the bootstrap session: one line, in the
  // system's temporary directory, alive only while the command runs. It is
  // removed on every way out, an interrupted bootstrap included (holt
  // ignores Ctrl-C while ssh owns the console, so it gets to unwind).
  HOLT_TRY_ASSIGN(auto bootstrapKnownHosts,
                  tempFile::create("holtwarden-known-", knownLine + "\n"));

  // The bootstrap logs in as the login user, which must be root or may use
  // sudo; certificates name the record's login user. When --user replaced
  // the target's user, say so before anything runs.
  if (!user.empty() && !target.user.empty() && user != target.user) {
    std::cerr << "--user " << terminalText(user) << " replaces " << terminalText(target.user)
              << " of the target: the CA is installed as " << terminalText(user) << "@"
              << terminalText(host) << " (root, or a user who may use sudo), and certificates "
              << "will name the login " << terminalText(held ? held->DefaultUser : user) << "\n"
              << std::flush;
  }
  say("正在通过现有 SSH 凭据配置证书登录；如提示 sudo 密码，请输入远端用户的密码…\n");
  int sshStatus = -1;
  if (auto st = bootstrapRemote(loginUser + "@" + host, port, identity, ca.PublicKey, binding,
                                bootstrapKnownHosts.path(), &sshStatus);
      !st) {
    explainBootstrapFailure(sshStatus, loginUser, host);
    return st;
  }

  server record;
  if (held) {
    record = *held;
  } else if (auto registered = client.request("POST", endpoint::servers, &body, &record);
             !registered) {
    // A server added before, with the same host, port and host key, goes on
    // with the record the manager already holds.
    server stored;
    auto fetched = client.request("GET", endpoint::server(name), nullptr, &stored);
    if (!fetched || stored.Hostname != host || stored.Port != port ||
        stored.HostKeyFingerprint != key.fingerprint) {
      return fail(wrap("远端已安装 CA，但平台记录失败：", std::move(registered.error())));
    }
    record = std::move(stored);
  }
  if (record.Binding.empty()) {
    auto bound = bindHeldServer(client, record.Name, binding);
    if (!bound) {
      return fail(
          wrap("the server now accepts only certificates bound to it, but the manager "
               "did not record its binding: ",
               std::move(bound.error()), "; run holt add again for " + terminalText(record.Name)));
    }
    record = std::move(*bound);
  }
  if (record.Binding != binding.text()) {
    return fail(ErrorKind::conflict, "the manager holds " + quote(record.Name) +
                                         " with another binding (" + terminalText(record.Binding) +
                                         ") than the one just installed on " + host +
                                         "; run holt add again to install the manager's");
  }
  // The probe connects to the record as the manager holds it; the key
  // pinned is the one scanned and confirmed above.
  HOLT_TRY_ASSIGN(const checkedServer checked, checkServer(record));
  server scannedRecord = record;
  scannedRecord.Hostname = host;
  scannedRecord.Port = port;
  scannedRecord.HostKey = key.line;
  HOLT_TRY_ASSIGN(const checkedServer pinned, checkServer(std::move(scannedRecord)));
  HOLT_TRY(appendKnownHost(state.knownHosts, makeKnownHostsLine(pinned)));

  if (revocation) {
    say("正在为服务器安装吊销列表（RevokedKeys 与定时拉取）…\n");
    if (auto st = setupRevocation(client, record.Name, loginUser + "@" + host, port, identity,
                                  bootstrapKnownHosts.path());
        !st) {
      return fail(wrap("revocation setup failed: ", std::move(st.error()),
                       "; " + terminalText(record.Name) +
                           " is registered without revocation; bring it in later with: "
                           "holt-manager revocation-script --manager-url URL --server " +
                           terminalText(shellQuote(record.Name)) + " | ssh root@" + host +
                           " sh -s"));
    }
  }

  if (trimSpace(region).empty() && !record.Region.empty()) {
    say("已根据公网 IP 自动识别地区：" + terminalText(record.Region) + "\n");
  }

  // The probe must prove the new trust, so it never reuses a cached
  // certificate.
  cfg.Certs.erase(record.Name);
  say("正在申请测试证书并验证直连…\n");
  HOLT_TRY_ASSIGN(auto cert, getCertificate(client, cfg, record));
  if (auto st = probeLogin(cfg.PrivateKey, cert.path, state.knownHosts, checked, host); !st) {
    Error failed = wrap("Certificate 登录测试失败：", std::move(st.error()));
    // The CA is installed, yet the certificate is refused: the sshd that
    // answered still runs the configuration from before the bootstrap.
    if (failed.is(ErrorKind::forbidden)) {
      failed = wrap("", std::move(failed),
                    "; sshd on " + host +
                        " has probably not reloaded its configuration "
                        "(the remote script could not reload it); reload it there with: "
                        "sudo kill -HUP \"$(cat /run/sshd.pid)\" then run holt ssh " +
                        terminalText(record.Name));
    }
    return fail(std::move(failed));
  }

  (void)client.request("POST", endpoint::serverConnected(record.Name), nullptr);
  const std::string shownName = terminalText(record.Name);
  say("已纳管 " + shownName + "，可执行：holt ssh " + shownName + "\n");
  return {};
}

}  // namespace holt
