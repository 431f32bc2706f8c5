#!/usr/bin/env bash
# Builds the Debian packages, installs them with dpkg on this machine,
# checks what they put in place (holt --version, the manual pages, the
# bash completion, the manager's user, data directory and systemd unit) and
# purges them again. Needs root and a machine without holt installed;
# elsewhere it says why and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
skip() { echo "package test skipped: $*"; exit 0; }
[[ $(id -u) -eq 0 ]] || skip "installing packages needs root"
for p in holt holt-manager; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    skip "the package $p is installed on this machine already"
  fi
done
for f in /usr/bin/holt /usr/sbin/holt-manager; do
  [[ ! -e $f ]] || skip "$f exists already"
done

mapfile -t debs < <(scripts/package.sh)
((${#debs[@]} == 2)) || { echo "expected two packages, got: ${debs[*]}"; exit 1; }
version=$(sed -n 's/^project(holt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

installed=0
cleanup() {
  if ((installed)); then dpkg --purge holt holt-manager >/dev/null; fi
}
trap cleanup EXIT
fail() { echo "package test failed: $*"; exit 1; }

dpkg -i "${debs[@]}" >/dev/null
installed=1
echo "installed: ${debs[*]##*/}"

out=$(holt --version)
[[ $out == "holt $version"* ]] || fail "holt --version printed: $out"
[[ $(command -v holt) == /usr/bin/holt ]] || fail "holt is not /usr/bin/holt"
[[ $(man -w holt) == /usr/share/man/man1/holt.1.gz ]] || fail "man -w holt: $(man -w holt)"
[[ $(man -w 8 holt-manager) == /usr/share/man/man8/holt-manager.8.gz ]] ||
  fail "man -w 8 holt-manager: $(man -w 8 holt-manager)"
[[ $(bash -c 'source /usr/share/bash-completion/completions/holt && complete -p holt') == \
  "complete -F _holt holt" ]] || fail "bash completion not registered"
getent passwd holt-manager >/dev/null || fail "no user holt-manager"
[[ $(stat -c %U:%a /var/lib/holt-manager) == holt-manager:700 ]] ||
  fail "/var/lib/holt-manager: $(stat -c %U:%a /var/lib/holt-manager)"
unit=/usr/lib/systemd/system/holt-manager.service
grep -qx 'ExecStart=/usr/sbin/holt-manager serve --data /var/lib/holt-manager --listen 127.0.0.1:8443' \
  "$unit" || fail "unexpected ExecStart in $unit"
grep -qx 'User=holt-manager' "$unit" || fail "$unit does not run as holt-manager"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi
runuser -u holt-manager -- holt-manager help >/dev/null || fail "holt-manager help as its user"

dpkg --purge holt holt-manager >/dev/null
installed=0
[[ ! -e /usr/bin/holt && ! -e /usr/sbin/holt-manager ]] || fail "files left after purge"
[[ ! -e /var/lib/holt-manager ]] || fail "/var/lib/holt-manager left after purge"
echo "package test passed: installed, checked and purged holt and holt-manager $version"
