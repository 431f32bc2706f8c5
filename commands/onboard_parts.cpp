// The pieces of `add`: target and tag arguments, host-key acquisition and
// the remote CA bootstrap script.
#include <array>
#include <chrono>
#include <memory>

#include "commands/onboard.h"
#include "manager/validate.h"
#include "openssh/tools.h"
#include "platform/gcrypt.h"
#include "support/sshkey.h"
#include "support/text.h"

namespace holt {

namespace {

// Options of `add` whose value is the next argument; that argument is
// never the target.
constexpr std::array<std::string_view, 8> kValueOptions = {"--name", "--region",   "--port",
                                                           "--user", "--provider", "--description",
                                                           "--tags", "--identity"};

bool takesValue(std::string_view arg) {
  for (auto opt : kValueOptions)
    if (opt == arg) return true;
  return false;
}

// Host-key types in order of preference, best first.
constexpr std::array<std::string_view, 5> kHostKeyPreference = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

constexpr std::string_view kScanAdvice =
    "; 请检查目标 VPS 的 SSH 端口、防火墙和本机到目标的网络连通性";

// The script run on the server through `bash -c`. The first "%s" takes the
// CA key in base64, the second the server's binding, and "%%" stands for
// "%"; nothing else is substituted. The drop-in makes sshd accept a
// certificate for target user U only when it names the principal
// "U@BINDING": the echo prints that one line as the allowed principals,
// run as nobody (sshd wants the command absolute, owned by root and not
// writable by others).
constexpr std::string_view kRemoteScriptTemplate =
    "set -eu\n"
    "ca_b64='%s'\n"
    "binding='%s'\n"
    "tmp=\"$(mktemp)\"\n"
    "printf '%%s' \"$ca_b64\" | base64 -d > \"$tmp\"\n"
    "if [ \"$(id -u)\" -eq 0 ]; then sudo_cmd=\"\"; else sudo_cmd=\"sudo\"; fi\n"
    "echo_cmd=/usr/bin/echo\n"
    "[ -x \"$echo_cmd\" ] || echo_cmd=/bin/echo\n"
    "$sudo_cmd install -d -m 755 /etc/ssh/holtwarden\n"
    "$sudo_cmd install -m 644 \"$tmp\" /etc/ssh/holtwarden/trusted_user_ca_keys\n"
    "rm -f \"$tmp\"\n"
    "conf=/etc/ssh/sshd_config.d/90-holtwarden.conf\n"
    "printf 'TrustedUserCAKeys /etc/ssh/holtwarden/trusted_user_ca_keys\\nPubkeyAuthentication "
    "yes\\nPermitTTY yes\\nAuthorizedPrincipalsCommand %%s %%%%u@%%s\\n"
    "AuthorizedPrincipalsCommandUser nobody\\n' \"$echo_cmd\" \"$binding\" | $sudo_cmd tee "
    "\"$conf\" >/dev/null\n"
    "$sudo_cmd sshd -t\n"
    "if command -v systemctl >/dev/null 2>&1; then\n"
    "  ($sudo_cmd systemctl reload ssh 2>/dev/null || $sudo_cmd systemctl reload sshd 2>/dev/null "
    "|| true)\n"
    "fi\n";

}  // namespace

extractedTarget extractTarget(std::span<const std::string> args) {
  extractedTarget result;
  bool found = false;
  bool expectValue = false;
  for (const auto& arg : args) {
    if (expectValue) {
      result.rest.push_back(arg);
      expectValue = false;
    } else if (!found && !arg.starts_with("-")) {
      // An empty argument is taken too, but leaves the search open.
      result.target = arg;
      found = !arg.empty();
    } else {
      result.rest.push_back(arg);
      expectValue = takesValue(arg);
    }
  }
  return result;
}

Result<splitTargetResult> splitTarget(std::string_view target) {
  std::string_view t = trimSpace(target);
  if (t.empty() || t.find_first_of(" \t\r\n/") != std::string_view::npos) {
    return fail("invalid SSH target");
  }
  splitTargetResult result;
  auto at = t.rfind('@');
  if (at != std::string_view::npos && at > 0) {
    result.user = std::string(t.substr(0, at));
    result.host = std::string(t.substr(at + 1));
  } else {
    result.host = std::string(t);
  }
  // A host that looks like an option would be read as one by the tools.
  if (result.host.empty() || result.host.starts_with("-")) return fail("invalid SSH host");
  return result;
}

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> tags;
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    auto piece = trimSpace(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tags;
}

Result<std::string> pickHostKey(std::string_view scanOutput) {
  std::vector<std::vector<std::string_view>> lines;
  size_t start = 0;
  while (start <= scanOutput.size()) {
    auto nl = scanOutput.find('\n', start);
    auto line = scanOutput.substr(
        start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto f = fields(line);
    if (f.size() >= 3) lines.push_back(std::move(f));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (auto type : kHostKeyPreference) {
    for (const auto& f : lines) {
      if (f[1] == type) return std::string(f[1]) + " " + std::string(f[2]);
    }
  }
  return fail("没有获取到 SSH Host Key");
}

namespace {

// Why a scan that ran found nothing, from what ssh-keyscan leaves behind:
// it names a host it cannot resolve on standard error, says nothing about a
// refused connection, and says nothing either when the host stays silent
// for its whole time limit.
ErrorKind scanFailureKind(const processOutcome& outcome, std::chrono::steady_clock::duration took) {
  if (!outcome.started) return ErrorKind::other;
  const std::string_view err = outcome.err;
  auto has = [&](std::string_view s) { return err.find(s) != std::string_view::npos; };
  if (has("getaddrinfo") || has("Name or service not known") ||
      has("Temporary failure in name resolution")) {
    return ErrorKind::notFound;
  }
  if (has("Connection closed") || has("Connection reset")) return ErrorKind::cutOff;
  // The scan gives up after 10 s; a failure that took nearly as long is a
  // host that did not answer.
  if (took >= std::chrono::seconds(9)) return ErrorKind::timeout;
  if (trimSpace(err).empty()) return ErrorKind::unreachable;
  return ErrorKind::other;
}

}  // namespace

Result<std::string> scanHostKey(const std::string& host, int64_t port) {
  const auto started = std::chrono::steady_clock::now();
  processOutcome outcome = scanHostKeys(host, port);
  if (!outcome.status && outcome.out.empty()) {
    // No scanner at all: nothing about the server is known yet.
    if (outcome.status.error().is(ErrorKind::missingProgram)) return fail(outcome.status.error());
    const ErrorKind kind = scanFailureKind(outcome, std::chrono::steady_clock::now() - started);
    // Built by concatenation: the tool's text may hold "%".
    Error failure = outcome.status.error();
    std::string text = "ssh-keyscan failed: " + failure.text;
    std::string_view detail = trimSpace(outcome.err);
    if (!detail.empty()) {
      text += " (";
      text += detail;
      text += ")";
    }
    text += kScanAdvice;
    Error e{std::move(text), std::make_shared<const Error>(std::move(failure))};
    e.kind = kind;
    return fail(std::move(e));
  }
  return pickHostKey(outcome.out);
}

Result<normalizedKey> normalizeSSHKey(std::string_view text) {
  auto parsed = parseAuthorizedKey(trimSpace(text));
  if (!parsed || parsed->rest) return fail("invalid SSH public key");
  if (isCertificateType(parsed->key.type)) return fail("SSH certificate is not a host key");
  normalizedKey result;
  result.line = std::string(trimSpace(canonicalKeyLine(parsed->key)));
  result.type = parsed->key.type;
  result.fingerprint = fingerprintSHA256(parsed->key);
  return result;
}

Result<serverBinding> serverBinding::from(std::string_view text) {
  if (!isValidBinding(text)) {
    return fail(ErrorKind::invalidInput, "invalid server binding " + quote(text) +
                                             ": a binding is 32 lowercase hexadecimal digits");
  }
  return serverBinding(std::string(text));
}

Result<serverBinding> serverBinding::fresh() {
  const gcryptAPI* g = gcrypt();
  if (g == nullptr) {
    return fail("cannot make a server binding: libgcrypt (libgcrypt20) could not be loaded");
  }
  unsigned char bytes[bindingLength / 2];
  g->gcry_randomize(bytes, sizeof bytes, GCRY_STRONG_RANDOM);
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bindingLength);
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return serverBinding(std::move(text));
}

std::string remoteScript(std::string_view caPublicKey, const serverBinding& binding) {
  const std::string encoded = base64Encode(caPublicKey);
  const std::string_view values[] = {encoded, binding.text()};
  size_t next = 0;
  std::string script;
  script.reserve(kRemoteScriptTemplate.size() + encoded.size() + bindingLength);
  for (size_t i = 0; i < kRemoteScriptTemplate.size(); ++i) {
    char c = kRemoteScriptTemplate[i];
    if (c == '%' && i + 1 < kRemoteScriptTemplate.size()) {
      char after = kRemoteScriptTemplate[i + 1];
      if (after == 's' && next < std::size(values)) {
        script += values[next++];
        ++i;
        continue;
      }
      if (after == '%') {
        script += '%';
        ++i;
        continue;
      }
    }
    script += c;
  }
  return script;
}

std::string remoteScriptArgument(std::string_view caPublicKey, const serverBinding& binding) {
  return "bash -c " + shellQuote(remoteScript(caPublicKey, binding));
}

Result<std::string> revocationSetupArgument(std::string_view script) {
  constexpr size_t kMaxScript = 64 * 1024;
  if (trimSpace(script).empty() || script.size() > kMaxScript ||
      script.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::invalidInput,
                "the manager's revocation setup script is empty, too large or not text");
  }
  const std::string quoted = shellQuote(script);
  return "if [ \"$(id -u)\" -eq 0 ]; then sh -c " + quoted + " holt-revocation; else sudo sh -c " +
         quoted + " holt-revocation; fi";
}

Status bootstrapRemote(const std::string& destination, int64_t port, const std::string& identity,
                       std::string_view caPublicKey, const serverBinding& binding,
                       const std::string& knownHostsFile, int* sshStatus) {
  return runBootstrapSession(port, knownHostsFile, identity, destination,
                             remoteScriptArgument(caPublicKey, binding), sshStatus);
}

}  // namespace holt
