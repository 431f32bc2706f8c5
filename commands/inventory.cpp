// Server inventory: the read-only views (ls, find, info), upkeep (remove,
// sync) and the OpenSSH client configuration export.
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
#include "support/flags.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/text.h"

namespace holt {
namespace {

// Loads the configuration and builds the authenticated client from it.
Result<apiClient> loggedInClient() {
  auto loaded = loadCLIConfig();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return newAPI(loaded->config);
}

Result<std::vector<server>> fetchServers(const apiClient& client, const std::string& path) {
  std::vector<server> list;
  if (auto st = client.request("GET", path, nullptr, &list); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return list;
}

// GET path, then each server of the list to `each` as it is read (see
// decodeEachServer); a blank body is an empty list.
Status forEachServer(const apiClient& client, std::string_view path,
                     const std::function<void(const server&)>& each,
                     const std::function<void()>& restart) {
  auto body = client.send("GET", path, nullptr);
  if (!body) return std::unexpected(std::move(body.error()));
  if (trimASCIISpace(*body).empty()) return {};
  return decodeEachServer(*body, each, restart);
}

// Writes the whole text in one go: large listings stay one write.
void print(const std::string& text) { std::cout.write(text.data(), static_cast<std::streamsize>(text.size())); }

// terminalText(value) padded to width, and a space: the cell of a table
// row, written straight into the row.
void appendCell(std::string& out, std::string_view value, size_t width) {
  size_t start = out.size();
  appendTerminalText(out, value);
  size_t n = runeCount(std::string_view(out).substr(start));
  out.append(n < width ? width - n + 1 : 1, ' ');
}

// One row of the ls table from the values as they came; each is made safe
// to print here.
void appendListRow(std::string& out, std::string_view name, std::string_view address,
                   std::string_view user, std::string_view region, std::string_view tags) {
  appendCell(out, name, 20);
  appendCell(out, address, 28);
  appendCell(out, user, 16);
  appendCell(out, region, 12);
  appendTerminalText(out, tags);
  out += '\n';
}

std::string address(const server& s) { return s.Hostname + ":" + itoa(s.Port); }

// `find TEXT --json` and `info SERVER --json`: two words, the last one
// "--json". One word, whatever it is, keeps its old meaning.
bool trailingJSON(args_t args) { return args.size() == 2 && args[1] == "--json"; }

// ---- export ssh-config ----

// A name for a Host line: one word OpenSSH reads back as it is (not empty,
// no white space, control character or quote character, no leading "#"),
// and no pattern character, which would make the block match other hosts,
// or none.
bool isHostAlias(std::string_view name) {
  if (name.empty() || name.front() == '#') return false;
  if (name.find_first_of("*?!,") != std::string_view::npos) return false;
  return !anyRune(name, [](char32_t r) {
    return isUnicodeSpace(r) || isControlRune(r) || r == U'"' ||
           r == U'\'';
  });
}

bool exportable(const server& s) {
  return isHostAlias(s.Name) && isValidHost(s.Hostname) && isValidPort(s.Port) &&
         isValidLoginUser(s.DefaultUser);
}

// The block of one server, or nothing when one of its values cannot be
// written (a certificate path holding a double quote, say).
std::optional<std::string> hostBlock(const server& s, const std::string& identityFile,
                                     const std::string& knownHostsFile, const cliConfig& cfg) {
  auto alias = sshConfigValue("Host", s.Name);
  auto hostName = sshConfigValue("HostName", s.Hostname);
  auto user = sshConfigValue("User", s.DefaultUser);
  if (!alias || !hostName || !user) return std::nullopt;
  std::string block = "\nHost " + *alias;
  block += "\n  HostName " + *hostName;
  block += "\n  User " + *user;
  block += "\n  Port " + itoa(s.Port);
  block += "\n  IdentityFile " + identityFile;
  block += "\n  UserKnownHostsFile " + knownHostsFile;
  block += "\n  IdentitiesOnly yes\n";
  if (auto it = cfg.Certs.find(s.Name); it != cfg.Certs.end() && !it->second.Path.empty()) {
    auto cert = sshConfigValue("CertificateFile", it->second.Path);
    if (!cert) return std::nullopt;
    block += "  CertificateFile " + *cert + "\n";
  }
  return block;
}

// With `renewal`, each block is followed by its renewal lines.
Result<std::string> sshConfigText(const std::vector<server>& servers, const cliConfig& cfg,
                                  const std::string& home, renewalWriter* renewal) {
  std::string text = "# Generated by holt export ssh-config. Certificates are refreshed by holt ssh.\n";
  std::string identityFile;
  std::string knownHostsFile;
  bool globalsReady = false;
  for (const auto& s : servers) {
    if (!exportable(s)) continue;
    // The paths every block shares are checked once, when the first block
    // needs them; an empty export needs neither.
    if (!globalsReady) {
      auto identity = sshConfigValue("IdentityFile", cfg.PrivateKey);
      if (!identity) return std::unexpected(std::move(identity.error()));
      auto known = sshConfigValue("UserKnownHostsFile",
                                  joinPath(joinPath(home, ".holtwarden"), "known_hosts"));
      if (!known) return std::unexpected(std::move(known.error()));
      identityFile = std::move(*identity);
      knownHostsFile = std::move(*known);
      globalsReady = true;
    }
    if (auto block = hostBlock(s, identityFile, knownHostsFile, cfg)) {
      text += *block;
      if (renewal != nullptr) {
        std::string_view cachedPath;
        if (auto it = cfg.Certs.find(s.Name); it != cfg.Certs.end()) cachedPath = it->second.Path;
        text += renewal->linesFor(s, cachedPath);
      }
    }
  }
  return text;
}

}  // namespace

Status commandList(args_t args) {
  flagSet flags("ls");
  std::string& tag = flags.String("tag", "", "filter by tag");
  std::string& region = flags.String(
      "region", "", "filter by region (case-insensitive; matches subdivisions such as US-CA)");
  bool& asJSON = flags.Bool("json", false, "print the records as one JSON document");
  if (auto st = flags.parse(args); !st) return st;

  auto client = loggedInClient();
  if (!client) return fail(std::move(client.error()));
  const std::string path = endpoint::serverList(tag, region);
  if (asJSON) {
    auto servers = fetchServers(*client, path);
    if (!servers) return fail(std::move(servers.error()));
    print(encodeJSON(*servers) + "\n");
    return {};
  }
  // Rows are made as the records are read; none is kept.
  std::string out;
  size_t rows = 0;
  std::string addr;
  std::string tags;
  auto start = [&] {
    out.clear();
    rows = 0;
    appendListRow(out, "NAME", "ADDRESS", "USER", "REGION", "TAGS");
  };
  start();
  auto st = forEachServer(
      *client, path,
      [&](const server& s) {
        addr.assign(s.Hostname);
        addr += ':';
        addr += itoa(s.Port);
        tags.clear();
        for (size_t i = 0; i < s.Tags.size(); ++i) {
          if (i > 0) tags += ',';
          tags += s.Tags[i];
        }
        appendListRow(out, s.Name, addr, s.DefaultUser, s.Region, tags);
        ++rows;
      },
      start);
  if (!st) return fail(std::move(st.error()));
  print(rows == 0 ? std::string("暂无纳管服务器\n") : out);
  return {};
}

Status commandFind(args_t args) {
  const bool asJSON = trailingJSON(args);
  if (args.size() != 1 && !asJSON) return fail("usage: holt find TEXT");
  auto client = loggedInClient();
  if (!client) return fail(std::move(client.error()));
  const std::string needle = toLower(args[0]);
  std::string out;
  std::string haystack;
  std::vector<server> found;
  auto each = [&](const server& s) {
    haystack.clear();
    for (std::string_view part : {std::string_view(s.Name), std::string_view(s.Hostname),
                                  std::string_view(s.Provider), std::string_view(s.Region),
                                  std::string_view(s.Description)}) {
      haystack += part;
      haystack += ' ';
    }
    for (size_t i = 0; i < s.Tags.size(); ++i) {
      if (i > 0) haystack += ' ';
      haystack += s.Tags[i];
    }
    if (toLower(haystack).find(needle) == std::string::npos) return;
    if (asJSON) {
      found.push_back(s);
      return;
    }
    out += padRight(terminalText(s.Name), 20);
    out += ' ';
    out += terminalText(s.DefaultUser) + "@" + terminalText(address(s)) + " [" +
           terminalText(join(s.Tags, ",")) + "]\n";
  };
  auto st = forEachServer(*client, endpoint::servers, each, [&] {
    out.clear();
    found.clear();
  });
  if (!st) return fail(std::move(st.error()));
  if (asJSON) out = encodeJSON(found) + "\n";
  print(out);
  return {};
}

Status commandInfo(args_t args) {
  const bool asJSON = trailingJSON(args);
  if (args.size() != 1 && !asJSON) return fail("usage: holt info SERVER");
  auto client = loggedInClient();
  if (!client) return fail(std::move(client.error()));
  server s;
  if (auto st = client->request("GET", endpoint::server(args[0]), nullptr, &s); !st) {
    return fail(serverLookupFailed(std::move(st.error()), args[0]));
  }
  if (asJSON) {
    print(encodeJSON(s) + "\n");
    return {};
  }
  print("名称: " + terminalText(s.Name) + "\n地址: " + terminalText(address(s)) +
        "\n用户: " + terminalText(s.DefaultUser) + "\nProvider: " + terminalText(s.Provider) +
        "\nRegion: " + terminalText(s.Region) + "\n标签: " + terminalText(join(s.Tags, ", ")) +
        "\nHost Key: " + terminalText(s.HostKeyAlgorithm) +
        "\nFingerprint: " + terminalText(s.HostKeyFingerprint) + "\n");
  return {};
}

Status commandRemove(args_t args) {
  if (args.size() != 1) return fail("usage: holt remove SERVER");
  auto loaded = loadCLIConfig();
  if (!loaded) return fail(std::move(loaded.error()));
  auto client = newAPI(loaded->config);
  if (!client) return fail(std::move(client.error()));
  const std::string& name = args[0];
  if (auto st = client->request("DELETE", endpoint::server(name), nullptr); !st) {
    return fail(serverLookupFailed(std::move(st.error()), name));
  }

  cliConfig& cfg = loaded->config;
  cfg.Certs.erase(name);
  // The manager record is gone already; a cache entry that could not be
  // dropped does no harm and must not turn the removal into a failure.
  (void)saveCLIConfig(cfg);
  print("已删除平台记录；远端 VPS 未修改。\n");
  return {};
}

Status commandSync(args_t) {
  auto client = loggedInClient();
  if (!client) return fail(std::move(client.error()));
  auto servers = fetchServers(*client, std::string(endpoint::servers));
  if (!servers) return fail(std::move(servers.error()));
  auto state = paths();
  if (!state) return fail(std::move(state.error()));
  if (auto st = makeDirs(state->stateDir, 0700); !st) return st;

  // A record that could turn into a host pattern or a broken line is left
  // out with one warning; the others are still pinned, and the summary
  // counts the records of the reply.
  knownHostsAppender knownHosts(state->knownHosts);
  for (const auto& s : *servers) {
    if (auto st = checkServerRecord(s); !st) {
      std::cerr << "holt: skipping " + st.error().text + "\n" << std::flush;
      continue;
    }
    if (auto st = knownHosts.append(makeKnownHostsLine(s.Hostname, s.Port, s.HostKey)); !st) {
      return st;
    }
  }
  print("已同步 " + itoa(static_cast<int64_t>(servers->size())) + " 台服务器和 Host Identity。\n");
  return {};
}

Status commandExport(args_t args) {
  // "--renew" after the word adds the renewal lines (commands/renewal.h).
  const bool renew = args.size() == 2 && args[0] == "ssh-config" && args[1] == "--renew";
  if (!renew && (args.size() != 1 || args[0] != "ssh-config")) {
    return fail("usage: holt export ssh-config");
  }
  auto loaded = loadCLIConfig();
  if (!loaded) return fail(std::move(loaded.error()));
  auto client = newAPI(loaded->config);
  if (!client) return fail(std::move(client.error()));
  auto servers = fetchServers(*client, std::string(endpoint::servers));
  if (!servers) return fail(std::move(servers.error()));
  auto home = homeDir();
  if (!home) return fail(std::move(home.error()));

  // The text is complete before anything is created, so a value that cannot
  // be written leaves no trace.
  std::optional<renewalWriter> renewal;
  if (renew) {
    auto state = paths();
    if (!state) return fail(std::move(state.error()));
    auto self = executablePath();
    if (!self) return fail(std::move(self.error()));
    auto writer = renewalWriter::make(*self, state->certDir);
    if (!writer) return fail(std::move(writer.error()));
    renewal = std::move(*writer);
  }
  auto text = sshConfigText(*servers, loaded->config, *home, renewal ? &*renewal : nullptr);
  if (!text) return fail(std::move(text.error()));
  const std::string dir = joinPath(joinPath(*home, ".ssh"), "config.d");
  if (auto st = makeDirs(dir, 0700); !st) return st;
  const std::string file = joinPath(dir, "holtwarden");
  if (auto st = writeFileAtomic(file, *text, 0600); !st) return st;
  if (renewal) warnNotRenewed(renewal->skipped());
  print("已写入 " + file + "；请在 ~/.ssh/config 中加入：Include " + file + "\n");
  return {};
}

}  // namespace holt
