// holt cert SERVER: make sure a valid certificate for the server is in the
// cache and print its path; and the renewal lines of the exported OpenSSH
// configuration that run it.
#include <iostream>
#include <string>
#include <string_view>

#include "commands/certs.h"
#include "commands/commands.h"
#include "commands/hints.h"
#include "commands/renewal.h"
#include "manager/api.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "openssh/knownhosts.h"
#include "openssh/sshconfig.h"
#include "state/config.h"
#include "state/paths.h"
#include "platform/fs.h"
#include "support/text.h"

namespace holt {
namespace {

// Characters no configuration line written here can carry unchanged.
// OpenSSH versions differ on backslash escapes inside quoted words (9.2
// keeps them as they are in a Match exec command), so neither a quote nor
// a backslash is written at all.
bool unwritable(std::string_view s) {
  return anyRune(s, [](char32_t r) {
    return isControlRune(r) || r == U'"' || r == U'\\' || r == U'\'';
  });
}

// Every "%" doubled: OpenSSH expands % tokens in exec and CertificateFile.
std::string escapePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A word in single quotes for the shell, read the same way by sh, bash,
// zsh and fish (OpenSSH runs the command with the user's shell). The text
// holds no single quote or backslash (see unwritable()).
std::string shellQuote(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

bool renewableName(std::string_view name) {
  if (name.empty()) return false;
  return !anyRune(name, [](char32_t r) {
    if (r < 0x80) {
      bool plain = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                   r == '.' || r == '_' || r == '-';
      return !plain;
    }
    return !isLetter(r);  // an invalid byte decodes to U+FFFD, not a letter
  });
}

Result<renewalWriter> renewalWriter::make(std::string holtPath, std::string certDir) {
  using named = std::pair<std::string_view, const std::string*>;
  for (const auto& [what, path] :
       {named{"holt", &holtPath}, named{"the certificate directory", &certDir}}) {
    if (unwritable(*path)) {
      return fail("cannot write renewal lines: the path of " + std::string(what) + " " +
                  quote(*path) + " holds a control character, a quote or a backslash");
    }
  }
  renewalWriter w;
  w.holtCommand_ = escapePercent(shellQuote(holtPath));
  w.certDir_ = std::move(certDir);
  return w;
}

std::string renewalWriter::linesFor(const server& srv, std::string_view alreadyListed) {
  std::string out;
  const std::string certPath = joinPath(certDir_, certFileName(srv));
  if (certPath != alreadyListed && !unwritable(certPath)) {
    if (auto value = sshConfigValue("CertificateFile", certPath)) {
      out += "  CertificateFile " + *value + "\n";
    }
  }
  if (!renewableName(srv.Name)) {
    skipped_.push_back(srv.Name);
    return out;
  }
  // The name needs no escaping: it holds nothing a shell, the OpenSSH
  // parser or its % expansion treats specially.
  out += "Match originalhost " + srv.Name + " exec \"" + holtCommand_ + " cert '" + srv.Name +
         "'\"\n";
  return out;
}

void warnNotRenewed(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::cerr << "warning: no renewal line for " << quote(name)
              << ": only letters, digits, \".\", \"_\" and \"-\" may stand in one; plain ssh "
                 "will not renew its certificate\n";
  }
  std::cerr.flush();
}

Status commandCert(args_t args) {
  if (args.size() != 1) return fail("usage: holt cert SERVER");
  const std::string& name = args[0];
  auto loaded = loadCLIConfig();
  if (!loaded) return fail(std::move(loaded.error()));
  cliConfig& cfg = loaded->config;

  // The common case, run by plain ssh on every connection: the cached
  // certificate is still good, and the manager is not asked.
  if (auto it = cfg.Certs.find(name); it != cfg.Certs.end() && certificateUsable(it->second)) {
    std::cout << it->second.Path << '\n' << std::flush;
    return {};
  }

  auto client = newAPI(cfg);
  if (!client) return fail(std::move(client.error()));
  server srv;
  if (auto st = client->request("GET", endpoint::server(name), nullptr, &srv); !st) {
    return fail(serverLookupFailed(std::move(st.error()), name));
  }
  auto state = paths();
  if (!state) return fail(std::move(state.error()));
  // As for holt ssh: the pinned host key goes to the private known-hosts
  // file that the exported configuration names.
  if (auto st = appendKnownHost(state->knownHosts,
                                makeKnownHostsLine(srv.Hostname, srv.Port, srv.HostKey));
      !st) {
    return st;
  }
  auto cert = getCertificate(*client, cfg, srv);
  if (!cert) return fail(std::move(cert.error()));
  std::cout << cert->path << '\n' << std::flush;
  return {};
}

}  // namespace holt
