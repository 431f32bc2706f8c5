#include "managerd/krl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/text.h"

namespace holt::managerd {

std::string krlInput(const revocationList& list) {
  std::string out;
  for (const auto& k : list.keys) out += "key: " + k + "\n";
  for (int64_t s : list.serials) out += "serial: " + itoa(s) + "\n";
  return out;
}

Result<std::string> buildKRL(const revocationList& list, const std::string& caPublicKeyPath,
                             const std::string& scratchParent) {
  std::string dir = joinPath(scratchParent, "krl-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) return fail(sysError("mkdtemp", dir, errno));
  std::string input = joinPath(dir, "input");
  std::string out = joinPath(dir, "krl");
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
  p.args = {"-k", "-f", out, "-s", caPublicKeyPath, input};
  p.in = streamMode::null;
  p.out = streamMode::capture;
  p.err = streamMode::capture;
  p.errLimit = 8192;
  auto outcome = runProcess(p);
  if (!outcome.status) {
    return fail(wrap("ssh-keygen -k: ", outcome.status.error(),
                     ": " + std::string(trimSpace(outcome.err))));
  }
  HOLT_TRY_ASSIGN(auto bytes, readFile(out));
  if (!std::string_view(bytes).starts_with(krlMagic)) {
    return fail("ssh-keygen -k wrote no revocation list");
  }
  return bytes;
}

Result<std::string> krlCache::get(Store& store, const std::string& caPublicKeyPath,
                                  const std::string& scratchParent, int64_t now) {
  HOLT_TRY_ASSIGN(auto list, store.revocations(now));
  std::string input = krlInput(list);
  std::lock_guard lock(mu_);
  if (built_ && input == input_) return bytes_;
  HOLT_TRY_ASSIGN(auto bytes, buildKRL(list, caPublicKeyPath, scratchParent));
  input_ = std::move(input);
  bytes_ = std::move(bytes);
  built_ = true;
  return bytes_;
}

std::string revocationSetupScript(const std::string& managerURL, int64_t refreshSeconds) {
  std::string url = managerURL;
  while (url.ends_with("/")) url.pop_back();
  url += "/api/revoked-keys";
  // cron counts in minutes, from 1 to 59.
  int64_t minutes = std::clamp<int64_t>(refreshSeconds / 60, 1, 59);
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

# The fetch: to a temporary file beside the list, checked, then renamed over
# it. A failed download or a damaged file leaves the last good list.
cat > "$dir/fetch-revoked-keys" <<'FETCH'
#!/bin/sh
set -eu
dir=/etc/ssh/holtwarden
url=$(cat "$dir/revoked-keys-url")
tmp=$(mktemp "$dir/.revoked_keys.XXXXXX")
trap 'rm -f "$tmp"' EXIT
if command -v curl >/dev/null 2>&1; then
  curl -fsS --max-time 60 -o "$tmp" "$url"
else
  wget -q -T 60 -O "$tmp" "$url"
fi
[ "$(head -c 7 "$tmp")" = SSHKRL ] || { echo "fetch-revoked-keys: not a revocation list" >&2; exit 1; }
probe=$dir/trusted_user_ca_keys
[ -s "$probe" ] || probe=$(ls /etc/ssh/ssh_host_*_key.pub | head -n 1)
st=0
ssh-keygen -Q -f "$tmp" "$probe" >/dev/null 2>&1 || st=$?
[ "$st" -le 1 ] || { echo "fetch-revoked-keys: ssh-keygen cannot read the list" >&2; exit 1; }
chmod 0644 "$tmp"
mv -f "$tmp" "$dir/revoked_keys"
trap - EXIT
FETCH
chmod 0755 "$dir/fetch-revoked-keys"
printf '%s\n' "$url" > "$dir/revoked-keys-url"

# sshd refuses every key while its RevokedKeys file is missing: start from
# an empty list when the first fetch fails.
if ! "$dir/fetch-revoked-keys" && [ ! -s "$dir/revoked_keys" ]; then
  echo "could not fetch the revocation list yet; starting with an empty one" >&2
  : > "$dir/.empty-spec"
  ssh-keygen -q -k -f "$dir/revoked_keys" "$dir/.empty-spec"
  rm -f "$dir/.empty-spec"
  chmod 0644 "$dir/revoked_keys"
fi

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
