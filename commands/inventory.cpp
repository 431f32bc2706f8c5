// Server inventory: the read-only views (ls, find, info), upkeep (remove,
// sync) and the OpenSSH client configuration export.
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/commands.h"
#include "commands/hints.h"
#include "commands/lastrecords.h"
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
  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  return newAPI(loaded.config);
}

Result<std::vector<server>> fetchServers(const apiClient& client, const std::string& path) {
  std::vector<server> list;
  HOLT_TRY(client.request("GET", path, nullptr, &list));
  return list;
}

// GET path, then each server of the list to `each` as it is read (see
// decodeEachServer); a blank body is an empty list.
Status forEachServer(const apiClient& client, std::string_view path,
                     const std::function<void(const server&)>& each,
                     const std::function<void()>& restart) {
  HOLT_TRY_ASSIGN(auto body, client.send("GET", path, nullptr));
  if (trimASCIISpace(body).empty()) return {};
  return decodeEachServer(body, each, restart);
}

// The names of the certificate cache, to be crossed off as a full listing
// holds them; what is left at the end has left the inventory (or this
// device's view of it), and its cache entry and kept record are dropped, so
// that status and completion stop naming it. Best effort: the listing has
// succeeded whatever happens here.
class goneServers {
 public:
  explicit goneServers(const cliConfig& cfg) {
    for (const auto& [name, entry] : cfg.Certs) left_.insert(name);
  }
  void listed(const std::string& name) {
    if (!left_.empty()) left_.erase(name);
  }
  void forget(cliConfig& cfg) const {
    if (left_.empty()) return;
    for (const auto& name : left_) cfg.Certs.erase(name);
    (void)saveCLIConfig(cfg);
    (void)dropLastRecords(left_, true);
  }

 private:
  std::set<std::string, std::less<>> left_;
};

// Writes the whole text in one go: large listings stay one write.
void print(const std::string& text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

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
    return isUnicodeSpace(r) || isControlRune(r) || r == U'"' || r == U'\'';
  });
}

// The names that already reach a host on this machine without holt: the
// machine's own name, the names the user's own OpenSSH configuration gives
// a Host line, and the single-word names of the inventory that the
// resolver answers for (hosts file, DNS search domains). Looked up once per
// export, side by side, within a bounded time.
class hostsOutsideHolt {
 public:
  hostsOutsideHolt(const std::vector<server>& servers, const std::string& userConfig) {
    if (auto own = hostName(); !own.empty()) taken_.insert(toLower(own));
    if (auto target = resolveLinks(userConfig)) {
      if (auto text = readFileIfExists(*target); text && !text->absent) {
        for (auto& name : literalHostNames(text->data)) taken_.insert(std::move(name));
      }
    }
    std::vector<std::string> candidates;
    for (const auto& s : servers) {
      if (!isHostAlias(s.Name) || nameCanShadowHost(s.Name)) continue;
      if (!taken_.contains(toLower(s.Name))) candidates.push_back(s.Name);
    }
    auto resolves = resolvableHostNames(candidates, std::chrono::milliseconds(1500));
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (resolves[i]) taken_.insert(toLower(candidates[i]));
    }
  }
  bool names(std::string_view name) const { return taken_.contains(toLower(name)); }

 private:
  std::unordered_set<std::string> taken_;
};

// The record as it may be exported: a name OpenSSH reads back as one alias
// that no other host has, and fields that pass the record checks. A name
// that could also be a host reached outside holt ("github.com",
// "localhost", "10.0.0.5", a name in the hosts file or the user's own
// configuration) gets no block: its Host line would send the user's own
// `ssh github.com` to this record's address with the device key. Such names
// are collected in `shadowing`.
std::optional<checkedServer> exportable(const server& s, const hostsOutsideHolt& outside,
                                        std::vector<std::string>& shadowing) {
  if (!isHostAlias(s.Name)) return std::nullopt;
  auto checked = checkServer(s);
  if (!checked) return std::nullopt;
  if (nameCanShadowHost(s.Name) || outside.names(s.Name)) {
    shadowing.push_back(s.Name);
    return std::nullopt;
  }
  return std::move(*checked);
}

// The block of one server, or nothing when one of its values cannot be
// written (a certificate path holding a double quote, say).
std::optional<std::string> hostBlock(const checkedServer& checked, const std::string& identityFile,
                                     const std::string& knownHostsFile, const cliConfig& cfg) {
  const server& s = checked.record();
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

// With `renewal`, each block is followed by its renewal lines. The names
// left out because they could take over another host go to `shadowing`,
// the names written to `exported`.
Result<std::string> sshConfigText(const std::vector<server>& servers, const cliConfig& cfg,
                                  const std::string& home, const hostsOutsideHolt& outside,
                                  renewalWriter* renewal, std::vector<std::string>& shadowing,
                                  std::vector<std::string>& exported) {
  std::string text =
      "# Generated by holt export ssh-config. Certificates are refreshed by holt ssh.\n";
  std::string identityFile;
  std::string knownHostsFile;
  bool globalsReady = false;
  for (const auto& record : servers) {
    auto s = exportable(record, outside, shadowing);
    if (!s) continue;
    // The paths every block shares are checked once, when the first block
    // needs them; an empty export needs neither.
    if (!globalsReady) {
      HOLT_TRY_ASSIGN(auto identity, sshConfigValue("IdentityFile", cfg.PrivateKey));
      HOLT_TRY_ASSIGN(auto known,
                      sshConfigValue("UserKnownHostsFile",
                                     joinPath(joinPath(home, ".holtwarden"), "known_hosts")));
      identityFile = std::move(identity);
      knownHostsFile = std::move(known);
      globalsReady = true;
    }
    if (auto block = hostBlock(*s, identityFile, knownHostsFile, cfg)) {
      text += *block;
      exported.push_back(s->name());
      if (renewal != nullptr) {
        std::string_view cachedPath;
        if (auto it = cfg.Certs.find(s->name()); it != cfg.Certs.end()) {
          cachedPath = it->second.Path;
        }
        text += renewal->linesFor(*s, cachedPath);
      }
    }
  }
  return text;
}

// One line per name on standard error: the server got no Host block.
void warnShadowing(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::cerr << "warning: no Host block for " << quote(name)
              << ": the name could also be a host outside holt, and plain ssh to that host "
                 "must not come here; use holt ssh "
              << quote(name) << "\n";
  }
  std::cerr.flush();
}

// ---- the Include line in the user's OpenSSH configuration ----

// The exported file and the user's configuration under the home directory.
struct exportPaths {
  explicit exportPaths(const std::string& home)
      : dir(joinPath(joinPath(home, ".ssh"), "config.d")),
        file(joinPath(dir, "holtwarden")),
        userConfig(joinPath(joinPath(home, ".ssh"), "config")) {}

  // "Include " and the file's path as OpenSSH reads it back exactly,
  // whatever its spaces, quotes or "%".
  Result<std::string> includeLine() const {
    HOLT_TRY_ASSIGN(const std::string value, sshIncludeValue(file));
    return "Include " + value;
  }

  std::string dir, file, userConfig;
};

// Calls `f` with every line of `text` and the line end that follows it
// ("\n", or "" for a last line without one).
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      f(text, std::string_view());
      return;
    }
    f(text.substr(0, nl), text.substr(nl, 1));
    text.remove_prefix(nl + 1);
  }
}

bool holdsLine(std::string_view text, std::string_view line) {
  bool found = false;
  forEachLine(text,
              [&](std::string_view l, std::string_view) { found = found || trimSpace(l) == line; });
  return found;
}

// Puts `line` first in the configuration file unless it is already there
// before the first Host or Match line (white space around a line ignored):
// an Include must come before the first block to apply to every host. The rest of
// the file keeps its bytes; the file keeps its mode (0600 when new) and is
// replaced in one step. Returns whether the line was added.
// One line on standard error per exported server that a Host block of the
// user's configuration matches before the Include line: OpenSSH takes the
// first value of each setting, so that block's settings win over the
// server's. A block for every host ("Host *") is left out.
void warnEarlierBlocks(const std::string& userConfig, const std::string& includeLine,
                       const std::vector<std::string>& exported) {
  auto target = resolveLinks(userConfig);
  if (!target) return;
  auto text = readFileIfExists(*target);
  if (!text || text->absent) return;
  const linePlacement place = placeOfLine(text->data, includeLine);
  for (const auto& name : exported) {
    for (const auto& patterns : place.earlierHosts) {
      if (patterns == std::vector<std::string>{"*"} || !hostPatternsMatch(patterns, name)) continue;
      std::cerr << "warning: " << quote(name) << " is also matched by \"Host "
                << terminalText(join(patterns, " ")) << "\" before the Include line in "
                << userConfig << "; that block's settings come first for plain ssh " << quote(name)
                << "\n";
      break;
    }
  }
  std::cerr.flush();
}

Result<bool> installLine(const std::string& configPath, const std::string& line) {
  HOLT_TRY_ASSIGN(const std::string target, resolveLinks(configPath));
  HOLT_TRY_ASSIGN(const fileContent existing, readFileIfExists(target));
  modeBits mode = 0600;
  if (!existing.absent) {
    // A line after a Host or Match line applies only inside that block:
    // it does not count, and the line goes first all the same.
    if (placeOfLine(existing.data, line).beforeBlocks) return false;
    HOLT_TRY_ASSIGN(mode, fileMode(target));
  }
  // A file written with CRLF line ends gets one too.
  size_t nl = existing.data.find('\n');
  const bool crlf = nl != std::string::npos && nl > 0 && existing.data[nl - 1] == '\r';
  HOLT_TRY(writeFileAtomic(target, line + (crlf ? "\r\n" : "\n") + existing.data, mode));
  return true;
}

// Removes every line that is `line` (white space around it ignored) with
// its line end; the other lines keep their bytes and order. Returns whether
// a line was removed.
Result<bool> uninstallLine(const std::string& configPath, const std::string& line) {
  HOLT_TRY_ASSIGN(const std::string target, resolveLinks(configPath));
  HOLT_TRY_ASSIGN(const fileContent existing, readFileIfExists(target));
  if (existing.absent || !holdsLine(existing.data, line)) return false;
  std::string kept;
  kept.reserve(existing.data.size());
  forEachLine(existing.data, [&](std::string_view l, std::string_view end) {
    if (trimSpace(l) == line) return;
    kept.append(l);
    kept.append(end);
  });
  HOLT_TRY_ASSIGN(const modeBits mode, fileMode(target));
  HOLT_TRY(writeFileAtomic(target, kept, mode));
  return true;
}

}  // namespace

Status commandList(args_t args) {
  flagSet flags("ls");
  std::string& tag = flags.String("tag", "", "filter by tag");
  std::string& region = flags.String(
      "region", "", "filter by region (case-insensitive; matches subdivisions such as US-CA)");
  bool& asJSON = flags.Bool("json", false, "print the records as one JSON document");
  HOLT_TRY(flags.parse(args));

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));
  const std::string path = endpoint::serverList(tag, region);
  // Only a listing without filters shows what has left the inventory.
  const bool full = tag.empty() && region.empty();
  goneServers gone(loaded.config);
  if (asJSON) {
    HOLT_TRY_ASSIGN(auto servers, fetchServers(client, path));
    print(encodeJSON(servers) + "\n");
    if (full) {
      for (const auto& s : servers) gone.listed(s.Name);
      gone.forget(loaded.config);
    }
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
  HOLT_TRY(forEachServer(
      client, path,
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
        gone.listed(s.Name);
      },
      [&] {
        start();
        gone = goneServers(loaded.config);
      }));
  print(rows == 0 ? std::string("暂无纳管服务器\n") : out);
  if (full) gone.forget(loaded.config);
  return {};
}

Status commandFind(args_t args) {
  const bool asJSON = trailingJSON(args);
  if (args.size() != 1 && !asJSON) return fail("usage: holt find TEXT");
  HOLT_TRY_ASSIGN(auto client, loggedInClient());
  const std::string needle = toLower(args[0]);
  std::string out;
  std::string haystack;
  std::vector<server> found;
  auto each = [&](const server& s) {
    haystack.clear();
    for (std::string_view part :
         {std::string_view(s.Name), std::string_view(s.Hostname), std::string_view(s.Provider),
          std::string_view(s.Region), std::string_view(s.Description)}) {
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
  HOLT_TRY(forEachServer(client, endpoint::servers, each, [&] {
    out.clear();
    found.clear();
  }));
  if (asJSON) out = encodeJSON(found) + "\n";
  print(out);
  return {};
}

Status commandInfo(args_t args) {
  const bool asJSON = trailingJSON(args);
  if (args.size() != 1 && !asJSON) return fail("usage: holt info SERVER");
  HOLT_TRY_ASSIGN(auto client, loggedInClient());
  server s;
  if (auto st = client.request("GET", endpoint::server(args[0]), nullptr, &s); !st) {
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
  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));
  const std::string& name = args[0];
  if (auto st = client.request("DELETE", endpoint::server(name), nullptr); !st) {
    return fail(serverLookupFailed(std::move(st.error()), name));
  }

  cliConfig& cfg = loaded.config;
  cfg.Certs.erase(name);
  // The manager record is gone already; a cache entry that could not be
  // dropped does no harm and must not turn the removal into a failure.
  (void)saveCLIConfig(cfg);
  (void)dropLastRecords({name}, true);
  print("已删除平台记录；远端 VPS 未修改。\n");
  return {};
}

Status commandSync(args_t) {
  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));
  HOLT_TRY_ASSIGN(auto servers, fetchServers(client, std::string(endpoint::servers)));
  HOLT_TRY_ASSIGN(auto state, paths());
  HOLT_TRY(makeDirs(state.stateDir, 0700));

  // A record that could turn into a host pattern or a broken line is left
  // out with one warning; the others are still pinned, and the summary
  // counts the records pinned, with a line for those left out.
  knownHostsAppender knownHosts(state.knownHosts);
  goneServers gone(loaded.config);
  size_t skipped = 0;
  for (const auto& s : servers) {
    gone.listed(s.Name);
    auto checked = checkServer(s);
    if (!checked) {
      std::cerr << "holt: skipping " + checked.error().text + "\n" << std::flush;
      ++skipped;
      continue;
    }
    HOLT_TRY(knownHosts.append(makeKnownHostsLine(*checked)));
  }
  gone.forget(loaded.config);
  print("已同步 " + itoa(static_cast<int64_t>(servers.size() - skipped)) +
        " 台服务器和 Host Identity。\n");
  if (skipped > 0) {
    std::cerr << "holt: skipped " << skipped << " of " << servers.size()
              << " servers whose records failed the checks (named above); ask the manager's "
                 "admin to correct them\n"
              << std::flush;
  }
  return {};
}

Status commandExport(args_t args) {
  // After the word: "--renew" adds the renewal lines (commands/renewal.h);
  // "--install" also puts the Include line into ~/.ssh/config, and
  // "--uninstall" (alone) only takes it out again.
  bool renew = false, install = false, uninstall = false;
  bool wordsOK = !args.empty() && args[0] == "ssh-config";
  for (size_t i = 1; wordsOK && i < args.size(); ++i) {
    bool* option = args[i] == "--renew"       ? &renew
                   : args[i] == "--install"   ? &install
                   : args[i] == "--uninstall" ? &uninstall
                                              : nullptr;
    wordsOK = option != nullptr && !*option;
    if (wordsOK) *option = true;
  }
  if (!wordsOK || (uninstall && args.size() != 2)) return fail("usage: holt export ssh-config");

  if (uninstall) {
    HOLT_TRY_ASSIGN(const std::string home, homeDir());
    const exportPaths where(home);
    HOLT_TRY_ASSIGN(const std::string includeLine, where.includeLine());
    HOLT_TRY_ASSIGN(const bool removed, uninstallLine(where.userConfig, includeLine));
    print((removed ? "已从 " + where.userConfig + " 中移除：" : where.userConfig + " 中没有：") +
          includeLine + "\n");
    return {};
  }

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));
  HOLT_TRY_ASSIGN(auto servers, fetchServers(client, std::string(endpoint::servers)));
  HOLT_TRY_ASSIGN(auto home, homeDir());
  const exportPaths where(home);
  const std::string& dir = where.dir;
  const std::string& file = where.file;
  // The Include line is checked before anything is written when it is to be
  // installed.
  auto includeLine = where.includeLine();
  if (install && !includeLine) return fail(std::move(includeLine.error()));

  // The text is complete before anything is created, so a value that cannot
  // be written leaves no trace.
  std::optional<renewalWriter> renewal;
  if (renew) {
    HOLT_TRY_ASSIGN(auto state, paths());
    HOLT_TRY_ASSIGN(auto self, executablePath());
    HOLT_TRY_ASSIGN(auto writer, renewalWriter::make(self, state.certDir));
    renewal = std::move(writer);
  }
  std::vector<std::string> shadowing, exported;
  const hostsOutsideHolt outside(servers, where.userConfig);
  HOLT_TRY_ASSIGN(const std::string text,
                  sshConfigText(servers, loaded.config, home, outside,
                                renewal ? &*renewal : nullptr, shadowing, exported));
  HOLT_TRY(makeDirs(dir, 0700));
  HOLT_TRY(writeFileAtomic(file, text, 0600));
  warnShadowing(shadowing);
  if (renewal) warnNotRenewed(renewal->skipped());
  if (!install) {
    // A path no configuration line can carry is still shown as it is.
    print("已写入 " + file + "；请在 ~/.ssh/config 中加入：" +
          (includeLine ? *includeLine : "Include " + file) + "\n");
    if (includeLine) warnEarlierBlocks(where.userConfig, *includeLine, exported);
    return {};
  }
  HOLT_TRY_ASSIGN(const bool added, installLine(where.userConfig, *includeLine));
  print("已写入 " + file +
        (added ? "；已在 " + where.userConfig + " 开头加入："
               : "；" + where.userConfig + " 中已有：") +
        *includeLine + "\n");
  warnEarlierBlocks(where.userConfig, *includeLine, exported);
  return {};
}

}  // namespace holt
