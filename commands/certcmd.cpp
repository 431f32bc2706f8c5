// holt cert SERVER: make sure a valid certificate for the server is in the
// cache and print its path; and the renewal lines of the exported OpenSSH
// configuration that run it.
#include <algorithm>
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
#include "manager/validate.h"
#include "openssh/knownhosts.h"
#include "openssh/sshconfig.h"
#include "state/config.h"
#include "state/paths.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "support/clock.h"
#include "support/text.h"

namespace holt {
namespace {

// Characters no configuration line written here can carry unchanged.
// OpenSSH versions differ on backslash escapes inside quoted words (9.2
// keeps them as they are in a Match exec command), so neither a quote nor
// a backslash is written at all; except on Windows, where every path holds
// backslashes and a doubled one still names the same file, and where the
// certificate directory never stands in the exec text (cmd.exe starts holt
// from holt's own directory): there a CertificateFile value in double
// quotes carries an apostrophe unchanged.
bool unwritable(std::string_view s) {
  const bool windows = pathSeparator == '\\';
  return anyRune(s, [windows](char32_t r) {
    return isControlRune(r) || r == U'"' || (!windows && (r == U'\\' || r == U'\''));
  });
}

// What unwritable() refuses, as the error names it.
std::string_view unwritableWhat() {
  return pathSeparator == '\\' ? "a control character or a double quote"
                               : "a control character, a quote or a backslash";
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
  auto program = shellProgram(holtPath);
  if (!program) return fail(wrap("cannot write renewal lines: ", program.error()));
  if (unwritable(certDir)) {
    return fail(ErrorKind::invalidInput,
                "cannot write renewal lines: the path of the certificate directory " +
                    quote(certDir) + " holds " + std::string(unwritableWhat()));
  }
  renewalWriter w;
  w.holtCommand_ = escapePercent(*program);
  w.certDir_ = std::move(certDir);
  return w;
}

std::string renewalWriter::linesFor(const checkedServer& checked, std::string_view alreadyListed) {
  const server& srv = checked.record();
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
  out += "Match originalhost " + srv.Name + " exec \"" + holtCommand_ + " cert " +
         shellPlainWord(srv.Name) + std::string(shellQuietEnd()) + "\"\n";
  return out;
}

std::string exportedConfigFile(const std::string& home) {
  return joinPath(joinPath(joinPath(home, ".ssh"), "config.d"), "holtwarden");
}

std::vector<std::string> renewalPrograms(std::string_view exportedText) {
  constexpr std::string_view match = "Match originalhost ", exec = " exec \"";
  std::vector<std::string> programs;
  while (!exportedText.empty()) {
    const size_t end = exportedText.find('\n');
    std::string_view line = exportedText.substr(0, end);
    exportedText =
        end == std::string_view::npos ? std::string_view() : exportedText.substr(end + 1);
    const size_t at = line.find(exec);
    if (!line.starts_with(match) || at == std::string_view::npos || !line.ends_with('"')) continue;
    std::string_view command = line.substr(at + exec.size());
    command.remove_suffix(1);
    std::string unescaped;  // "%%" back to "%"
    for (size_t i = 0; i < command.size(); ++i) {
      unescaped += command[i];
      if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == '%') ++i;
    }
    auto program = shellProgramOf(unescaped);
    if (program && std::find(programs.begin(), programs.end(), *program) == programs.end()) {
      programs.push_back(std::move(*program));
    }
  }
  return programs;
}

void warnNotRenewed(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::cerr << "warning: no renewal line for " << quote(name)
              << ": only letters, digits, \".\", \"_\" and \"-\" may stand in one; plain ssh "
                 "will not renew its certificate\n";
  }
  std::cerr.flush();
}

namespace {

// A certificate kept for plain ssh must still be valid this long after
// holt cert answers, for ssh to present it.
constexpr int64_t cachedUseMargin = 10;

// The manager could not be reached: the cached certificate while it is
// valid (ssh presents it through the CertificateFile line), with a line on
// standard error that plain ssh shows; otherwise the manager's error and
// when the certificate expired, since ssh itself only says that the server
// refused the key.
Status certFromCache(Error away, const std::string& name, const cliConfig& cfg) {
  const int64_t now = unixNow();
  auto entry = cfg.Certs.find(name);
  const bool cached = entry != cfg.Certs.end() && !entry->second.Path.empty() &&
                      lookupPath(entry->second.Path).value_or(lookup::absent) == lookup::exists;
  if (cached && entry->second.ExpiresAt > now + cachedUseMargin) {
    std::cerr << "the manager cannot be reached (" << terminalText(away.text)
              << "); the cached certificate for " << terminalText(name) << " is valid for another "
              << durationText(entry->second.ExpiresAt - now) << "\n"
              << std::flush;
    std::cout << entry->second.Path << '\n' << std::flush;
    return {};
  }
  std::string next;
  if (!cached) {
    next = "; no certificate for " + terminalText(name) + " is cached, so ssh has none to present";
  } else if (entry->second.ExpiresAt > now) {
    next = "; the certificate for " + terminalText(name) + " expires in " +
           durationText(entry->second.ExpiresAt - now) + " and cannot be renewed";
  } else {
    next = "; the certificate for " + terminalText(name) + " expired " +
           durationText(now - entry->second.ExpiresAt) + " ago and cannot be renewed";
  }
  next += " until the manager answers (holt status shows whether it does)";
  return fail(wrap("", std::move(away), next));
}

}  // namespace

Status commandCert(args_t args) {
  if (args.size() != 1) return fail("usage: holt cert SERVER");
  const std::string& name = args[0];
  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  cliConfig& cfg = loaded.config;

  // The common case, run by plain ssh on every connection: the cached
  // certificate is still good, and the manager is not asked (so it learns
  // nothing of this connection).
  if (auto it = cfg.Certs.find(name); it != cfg.Certs.end() && certificateUsable(it->second)) {
    std::cout << it->second.Path << '\n' << std::flush;
    return {};
  }

  HOLT_TRY_ASSIGN(auto client, newAPI(cfg));
  server fetched;
  if (auto st = client.request("GET", endpoint::server(name), nullptr, &fetched); !st) {
    if (managerAway(st.error())) return certFromCache(std::move(st.error()), name, cfg);
    return fail(serverLookupFailed(std::move(st.error()), name));
  }
  // As for holt ssh: the record is checked, then its pinned host key goes to
  // the private known-hosts file that the exported configuration names.
  HOLT_TRY_ASSIGN(const checkedServer srv, checkServer(std::move(fetched)));
  HOLT_TRY_ASSIGN(auto state, paths());
  HOLT_TRY(appendKnownHost(state.knownHosts, makeKnownHostsLine(srv)));
  auto cert = getCertificate(client, cfg, srv.record(), certificateUse::plainSSH);
  if (!cert) {
    if (managerAway(cert.error())) return certFromCache(std::move(cert.error()), name, cfg);
    return fail(std::move(cert.error()));
  }
  std::cout << cert->path << '\n' << std::flush;
  return {};
}

}  // namespace holt
