/*
 * Builds the key revocation list that servers fetch, and the shell script that sets a server up to
 * fetch it. For the list, krlCache::get turns the store's revocations into input text for
 * ssh-keygen and runs buildKRL only when that text differs from the last one built. buildKRL first
 * refuses a list that names the CA's own key, then works in a scratch directory it removes again.
 * For the script, fetchTrustOf picks the certificates that revocationSetupScript embeds. The cache
 * and fetchRecorder each guard their own state with a mutex.
 */
#include "managerd/krl.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "managerd/metrics.h"
#include "manager/escape.h"
#include "manager/validate.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/sshkey.h"
#include "support/text.h"

namespace holt::managerd {

// The text is also what krlCache compares to tell whether the revocations changed, so the same
// list must always give the same text. An empty list gives an empty string.
std::string krlInput(const revocationList& list) {
  std::string out;
  for (const auto& k : list.keys) out += "key: " + k + "\n";
  for (int64_t s : list.serials) out += "serial: " + itoa(s) + "\n";
  return out;
}

namespace {

// Fails when the list names the CA's own key, compared by fingerprint
// (whatever the text around the key): such a list would make every server
// refuse every certificate the CA ever signed.
Status refuseCAKey(const revocationList& list, const std::string& caPublicKeyPath) {
  HOLT_TRY_ASSIGN(auto caText, readFile(caPublicKeyPath));
  auto ca = parseAuthorizedKey(caText);
  if (!ca) return fail(wrap("the user CA's public key " + caPublicKeyPath + ": ", ca.error()));
  const std::string caPrint = fingerprintSHA256(ca->key);
  for (const auto& k : list.keys) {
    auto key = parseAuthorizedKey(k);
    // An entry that does not parse cannot be matched here and is passed over; it still goes into
    // the input that ssh-keygen reads.
    if (key && fingerprintSHA256(key->key) == caPrint) {
      return fail(ErrorKind::conflict,
                  "the revocation list would revoke the user CA's own key (" + caPrint +
                      "); refusing to build it: find the device that holds this key with "
                      "holt-manager device ls");
    }
  }
  return {};
}

}  // namespace

Result<std::string> buildKRL(const revocationList& list, const std::string& caPublicKeyPath,
                             const std::string& scratchParent) {
  HOLT_TRY(refuseCAKey(list, caPublicKeyPath));
  std::string dir = joinPath(scratchParent, "krl-XXXXXX");
  // mkdtemp writes the real name over the X's in `dir`, so the paths below can only be joined
  // after it. The directory is open to this user alone.
  if (::mkdtemp(dir.data()) == nullptr) return fail(sysError("mkdtemp", dir, errno));
  std::string input = joinPath(dir, "input");
  std::string out = joinPath(dir, "krl");
  // Runs on every return below, failures included. The files go first because rmdir removes only
  // an empty directory; `out` may not exist yet, and a failed unlink is ignored.
  struct cleanup {
    std::string dir, input, out;
    ~cleanup() {
      ::unlink(input.c_str());
      ::unlink(out.c_str());
      ::rmdir(dir.c_str());
    }
  } removeLater{dir, input, out};
  HOLT_TRY(writeFileAtomic(input, krlInput(list), 0600));
  processSpec p;
  p.program = "ssh-keygen";
  // -k makes a KRL at the path after -f. The serials count for the CA given with -s, since a bare
  // serial number does not say which CA issued it.
  p.args = {"-k", "-f", out, "-s", caPublicKeyPath, input};
  p.in = streamMode::null;
  p.out = streamMode::capture;
  p.err = streamMode::capture;
  p.errLimit = 8192;
  auto outcome = runProcess(p);
  // What ssh-keygen wrote to stderr is added to the error, as the status alone would not say which
  // input it refused.
  if (!outcome.status) {
    return fail(wrap("ssh-keygen -k: ", outcome.status.error(),
                     ": " + std::string(trimSpace(outcome.err))));
  }
  // Read into memory here because the directory is removed when this function returns.
  HOLT_TRY_ASSIGN(auto bytes, readFile(out));
  if (!std::string_view(bytes).starts_with(krlMagic)) {
    return fail("ssh-keygen -k wrote no revocation list");
  }
  return bytes;
}

// A failed build returns its error and leaves the stored input and bytes as they were, so the next
// call with the new list tries again.
Result<std::string> krlCache::get(Store& store, const std::string& caPublicKeyPath,
                                  const std::string& scratchParent, int64_t now) {
  HOLT_TRY_ASSIGN(auto list, store.revocations(now));
  std::string input = krlInput(list);
  // Held through the build: callers that come meanwhile with the same input wait, then get the
  // finished bytes instead of starting an ssh-keygen each.
  std::lock_guard lock(mu_);
  // `built_` tells "nothing built yet" from a built list without revocations, since the input is
  // the empty string in both cases.
  if (built_ && input == input_) return bytes_;
  HOLT_TRY_ASSIGN(auto bytes, buildKRL(list, caPublicKeyPath, scratchParent));
  input_ = std::move(input);
  bytes_ = std::move(bytes);
  built_ = true;
  return bytes_;
}

// The whole text must be one number: "600" gives 600, while "59" (below the minimum), "5m"
// (parsing stops at the m) and "" all give the default of 300. A bad setting is therefore never an
// error here.
int64_t revocationRefresh(const std::optional<std::string>& stored) {
  if (!stored) return defaultRevocationRefresh;
  int64_t n = 0;
  const std::string& text = *stored;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < minRevocationRefresh ||
      n > maxRevocationRefresh) {
    return defaultRevocationRefresh;
  }
  return n;
}

// Copies only what lies between the markers, so a private key or notes elsewhere in the file are
// left behind. One bad block fails the whole call; no partial result is returned.
Result<std::string> pemCertificates(std::string_view text, const std::string& what) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  std::string out;
  for (size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at)) {
    size_t stop = text.find(end, at + begin.size());
    if (stop == std::string_view::npos)
      return fail(what + " holds a certificate that is not closed");
    std::string_view body = text.substr(at + begin.size(), stop - at - begin.size());
    // Base64 and line breaks only: the block goes into a shell script.
    for (char c : body) {
      // '-' is not in the set, so when a block lacks its end marker and runs on into the next
      // block, the next BEGIN line is caught here.
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '/' || c == '=' || c == '\n' || c == '\r';
      if (!ok) return fail(what + " holds a certificate that is not PEM");
    }
    out.append(begin);
    // Carriage returns are dropped, so a file with CRLF line ends gives the same output as one
    // with LF.
    for (char c : body) {
      if (c != '\r') out += c;
    }
    out.append(end).append("\n");
    // The search goes on after this end marker; without this step the loop would find the same
    // block for ever.
    at = stop + end.size();
  }
  if (out.empty()) return fail(what + " holds no PEM certificate");
  return out;
}

// `revocationCA` wins when both are given. With neither, the result keeps its defaults: no
// certificates, and the system's roots.
Result<fetchTrust> fetchTrustOf(const std::string& revocationCA, const std::string& tlsCert) {
  fetchTrust out;
  if (!revocationCA.empty()) {
    HOLT_TRY_ASSIGN(auto text, readFile(revocationCA));
    HOLT_TRY_ASSIGN(out.pem, pemCertificates(text, "revocation-ca " + revocationCA));
    // With a CA named by the admin, the system's roots are switched off, so that only this CA can
    // vouch for the manager.
    out.systemRoots = false;
  } else if (!tlsCert.empty()) {
    HOLT_TRY_ASSIGN(auto text, readFile(tlsCert));
    HOLT_TRY_ASSIGN(out.pem, pemCertificates(text, "tls-cert " + tlsCert));
    out.systemRoots = true;
  }
  return out;
}

bool validServerName(std::string_view name) {
  return !trimSpace(name).empty() && name.size() <= 255 && !hasHiddenText(name);
}

// Checks the map under the lock, asks the store without it, then locks again to note the time. The
// lock is not held over the store call, so one slow write does not hold up other servers. Two
// threads may both get past the check for one name; the store is given the interval too and
// applies its own check.
void fetchRecorder::record(Store& store, std::string_view serverName, int64_t now) {
  if (!validServerName(serverName)) return;
  std::string name(serverName);
  {
    std::lock_guard lock(mu_);
    auto it = recorded_.find(name);
    // With a last record at 1000 and an interval of 30, a fetch at 1029 is skipped and one at 1030
    // goes to the store. One at 990, after the clock was set back, goes through as well; otherwise
    // nothing would be recorded until the clock caught up.
    if (it != recorded_.end() && now - it->second < fetchRecordInterval && now >= it->second) {
      return;
    }
  }
  auto known = store.recordRevocationFetch(name, now, fetchRecordInterval);
  if (!known) {
    managerMetrics().storeError();
    return;
  }
  if (!*known) return;
  std::lock_guard lock(mu_);
  // Registered names only, so the map stays as large as the inventory;
  // a bound all the same, against a store that names very many.
  if (recorded_.size() >= 1000000) recorded_.clear();
  recorded_[name] = now;
}

// The cron minutes are whole and clamped: 300 seconds gives 5, 90 gives 1, and 86400 gives 1440,
// cut to 59. The systemd timer uses the seconds unchanged.
std::string revocationSetupScript(const std::string& managerURL, int64_t refreshSeconds,
                                  const std::string& serverName, const fetchTrust& trust) {
  std::string url = managerURL;
  while (url.ends_with("/")) url.pop_back();
  url += endpoint::revokedKeysFor(serverName);
  // cron counts in minutes, from 1 to 59.
  int64_t minutes = std::clamp<int64_t>(refreshSeconds / 60, 1, 59);
  // What the fetch trusts travels with the script, for https only.
  std::string trustFiles;
  // Without these files the script's install loop deletes any manager-ca.pem and system-roots left
  // by an earlier setup, so running it again also withdraws old trust.
  if (url.starts_with("https://") && !trust.pem.empty()) {
    trustFiles = "printf '%s' " + shellQuote(trust.pem) + " > \"$stage/manager-ca.pem\"\n";
    // An empty file: the fetch command only looks at whether it exists.
    if (trust.systemRoots) trustFiles += ": > \"$stage/system-roots\"\n";
  }
  // Values from outside enter through shellQuote or as numbers. The FETCH here-document is quoted,
  // so its variables expand when the fetch runs; it finds its URL and certificates beside itself,
  // which lets the same file work in the staging directory and once installed. The UNIT ones are
  // unquoted, so $dir is filled in at setup.
  return R"SH(#!/bin/sh
# Brings this server under holt-manager's key revocation list. Run as root:
#   sh revocation-setup.sh [--no-schedule]
set -eu
[ "$(id -u)" = 0 ] || { echo "run this as root" >&2; exit 1; }
url=)SH" +
         shellQuote(url) +
         R"SH(
dir=/etc/ssh/holtwarden
install -d -m 0755 "$dir"

# The fetch command and what it reads are made aside and take their place
# only once they have fetched a good list: until then nothing changes.
stage=$(mktemp -d "$dir/.setup.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# The fetch: to a temporary file beside the list, checked, then renamed over
# it. A failed download, a damaged file or a list that revokes the user CA
# this server trusts leaves the last good list.
cat > "$stage/fetch-revoked-keys" <<'FETCH'
#!/bin/sh
set -eu
dir=/etc/ssh/holtwarden
here=$(dirname "$0")
url=$(cat "$here/revoked-keys-url")
fail() { echo "fetch-revoked-keys: $*; keeping the last good list" >&2; exit 1; }
tmp=$(mktemp "$dir/.revoked_keys.XXXXXX")
trap 'rm -f "$tmp" "$tmp.key"' EXIT
# For an https manager: the certificates it is known by, with the system's
# roots too when system-roots is there.
ca=$here/manager-ca.pem
roots=
[ -e "$here/system-roots" ] && [ -d /etc/ssl/certs ] && roots=/etc/ssl/certs
if command -v curl >/dev/null 2>&1; then
  set -- curl -fsS --max-time 60 -o "$tmp"
  [ -s "$ca" ] && set -- "$@" --cacert "$ca"
  [ -s "$ca" ] && [ -n "$roots" ] && set -- "$@" --capath "$roots"
else
  set -- wget -q -T 60 -O "$tmp"
  [ -s "$ca" ] && set -- "$@" --ca-certificate="$ca"
  [ -s "$ca" ] && [ -n "$roots" ] && set -- "$@" --ca-directory="$roots"
fi
st=0
out=$("$@" "$url" 2>&1) || st=$?
[ "$st" = 0 ] || fail "cannot fetch $url: ${out:-$1 ended with status $st}"
[ "$(head -c 7 "$tmp")" = SSHKRL ] || fail "$url sent no revocation list"
# A list that revokes a user CA this server trusts would refuse every
# certificate: never installed.
trusted=$dir/trusted_user_ca_keys
checked=
if [ -s "$trusted" ]; then
  while IFS= read -r key; do
    case $key in '' | '#'*) continue ;; esac
    printf '%s\n' "$key" > "$tmp.key"
    st=0
    out=$(ssh-keygen -Q -f "$tmp" "$tmp.key" 2>&1) || st=$?
    [ "$st" != 1 ] || fail "the new list revokes the user CA this server trusts ($trusted)"
    [ "$st" = 0 ] || fail "ssh-keygen cannot read the new list: $out"
    checked=1
  done < "$trusted"
fi
if [ -z "$checked" ]; then
  probe=$(ls /etc/ssh/ssh_host_*_key.pub | head -n 1)
  st=0
  out=$(ssh-keygen -Q -f "$tmp" "$probe" 2>&1) || st=$?
  [ "$st" -le 1 ] || fail "ssh-keygen cannot read the new list: $out"
fi
chmod 0644 "$tmp"
mv -f "$tmp" "$dir/revoked_keys"
rm -f "$tmp.key"
trap - EXIT
FETCH
printf '%s\n' "$url" > "$stage/revoked-keys-url"
)SH" + trustFiles +
         R"SH(chmod 0644 "$stage"/*
chmod 0755 "$stage/fetch-revoked-keys"

# sshd refuses every key while its RevokedKeys file is missing, and a
# server whose fetch fails would never learn of a revocation: the first
# fetch must succeed before anything is installed.
if ! "$stage/fetch-revoked-keys"; then
  echo "revocation setup failed: the first fetch of the revocation list did not succeed; nothing was installed" >&2
  exit 1
fi
for f in fetch-revoked-keys revoked-keys-url manager-ca.pem system-roots; do
  if [ -e "$stage/$f" ]; then mv -f "$stage/$f" "$dir/$f"; else rm -f "$dir/$f"; fi
done

conf=/etc/ssh/sshd_config.d/91-holtwarden-revocation.conf
install -d -m 0755 /etc/ssh/sshd_config.d
printf 'RevokedKeys %s\n' "$dir/revoked_keys" > "$conf.new"
chmod 0644 "$conf.new"
mv -f "$conf.new" "$conf"
if ! sshd -t; then
  rm -f "$conf"
  echo "sshd refused the configuration; RevokedKeys not installed" >&2
  exit 1
fi
systemctl reload ssh 2>/dev/null || systemctl reload sshd 2>/dev/null ||
  kill -HUP "$(cat /run/sshd.pid)"

[ "${1:-}" = --no-schedule ] && exit 0
if [ -d /run/systemd/system ]; then
  cat > /etc/systemd/system/holtwarden-revoked-keys.service <<UNIT
[Unit]
Description=Fetch holt-manager's key revocation list
[Service]
Type=oneshot
ExecStart=$dir/fetch-revoked-keys
UNIT
  cat > /etc/systemd/system/holtwarden-revoked-keys.timer <<UNIT
[Unit]
Description=Fetch holt-manager's key revocation list every )SH" +
         itoa(refreshSeconds) + R"SH( seconds
[Timer]
OnBootSec=30
OnUnitActiveSec=)SH" +
         itoa(refreshSeconds) +
         R"SH(
AccuracySec=5
[Install]
WantedBy=timers.target
UNIT
  systemctl daemon-reload
  systemctl enable --now holtwarden-revoked-keys.timer
else
  printf '*/%s * * * * root %s\n' )SH" +
         itoa(minutes) + R"SH( "$dir/fetch-revoked-keys" > /etc/cron.d/holtwarden-revoked-keys
  chmod 0644 /etc/cron.d/holtwarden-revoked-keys
fi
)SH";
}

}  // namespace holt::managerd
