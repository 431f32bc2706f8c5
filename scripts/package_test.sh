#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian (any error or
# warning fails), installs them with dpkg on this machine, checks what they
# put in place (holt --version, the manual pages, the
# bash completion, the manager's user, data directory, configuration file
# and systemd unit), upgrades, removes and purges them again. The
# maintainer scripts' calls of systemctl and deb-systemd-invoke go to
# stand-ins that record them (the real deb-systemd-invoke would ask this
# machine's policy-rc.d, which may forbid every action). Needs root and a machine without holt installed; elsewhere it says
# why and does nothing.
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
# Debian's package checker, as root (it unpacks the packages): no error
# and no warning; the few overrides the packages ship state their reason.
command -v lintian >/dev/null || { echo "package test failed: lintian is not installed (scripts/setup.sh)"; exit 1; }
lint=$(lintian --allow-root --tag-display-limit 0 "${debs[@]}" 2>&1) || true
if grep -E '^[EW]: ' <<<"$lint"; then
  echo "package test failed: lintian reports the errors or warnings above"
  exit 1
fi
echo "lintian: no error or warning"
version=$(sed -n 's/^project(holt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The maintainer scripts talk to systemd only where it runs: make them
# believe it does, with a systemctl that records its arguments.
stubs=$(mktemp -d)
made_run_dir=0
if [[ ! -d /run/systemd/system ]]; then
  mkdir -p /run/systemd/system
  made_run_dir=1
fi
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$stubs" >"$stubs/$tool"
  chmod 755 "$stubs/$tool"
done
: >"$stubs/calls"
export PATH="$stubs:$PATH"

installed=0
cleanup() {
  if ((installed)); then dpkg --purge holt holt-manager >/dev/null; fi
  if ((made_run_dir)); then rmdir /run/systemd/system 2>/dev/null || true; fi
  rm -rf "$stubs"
}
trap cleanup EXIT
fail() { echo "package test failed: $*"; exit 1; }
calls() { cat "$stubs/calls"; : >"$stubs/calls"; }

dpkg -i "${debs[@]}" >/dev/null
installed=1
echo "installed: ${debs[*]##*/}"
first=$(calls)
[[ $first == *daemon-reload* ]] || fail "no daemon-reload on install: $first"
[[ $first != *start* ]] || fail "a first install started the service: $first"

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
conf=/etc/holt-manager/holt-manager.conf
grep -qx "ExecStart=/usr/sbin/holt-manager serve --config $conf" "$unit" ||
  fail "unexpected ExecStart in $unit"
if grep -q '^EnvironmentFile=' "$unit"; then fail "$unit still reads an environment file"; fi
grep -qx 'User=holt-manager' "$unit" || fail "$unit does not run as holt-manager"
[[ $(dpkg-query -W -f='${Conffiles}' holt-manager) == *"$conf "* ]] ||
  fail "$conf is not a configuration file of the package"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  score=$(systemd-analyze security --offline=yes "$unit" |
    sed -n 's/^.*Overall exposure level for holt-manager.service: \([0-9.]*\).*/\1/p')
  awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 1.5) }' ||
    fail "systemd-analyze security scores $unit ${score:-?}"
fi
runuser -u holt-manager -- holt-manager help >/dev/null || fail "holt-manager help as its user"

# The unit's command line with the configuration file, and admin commands
# as the admin runs them (no --data, no --db) acting on the store that
# serves.
sed -i 's/^listen = .*/listen = 127.0.0.1:0/' "$conf"
echo 'head-timeout = 5' >>"$conf"
out=$(mktemp)
runuser -u holt-manager -- /usr/sbin/holt-manager serve --config "$conf" >"$out" 2>/dev/null &
serve_pid=$!
for _ in $(seq 100); do
  [[ -s $out ]] && break
  sleep 0.1
done
line=$(head -n 1 "$out")
errors=$(mktemp)
set_out=$(runuser -u holt-manager -- holt-manager set allowed-users root 2>"$errors") || true
get_out=$(runuser -u holt-manager -- holt-manager get allowed-users 2>>"$errors") || true
kill "$serve_pid" 2>/dev/null || true
wait "$serve_pid" 2>/dev/null || true
rm -f "$out"
if grep -q 'warning' "$errors"; then fail "admin commands warned: $(cat "$errors")"; fi
rm -f "$errors"
[[ $line == "holt-manager listening on http://127.0.0.1:"* ]] ||
  fail "serve --config $conf printed: $line"
[[ $set_out == "allowed-users = root" ]] || fail "set as holt-manager printed: $set_out"
[[ $get_out == "allowed-users"*" root "*"(store)" ]] || fail "get as holt-manager printed: $get_out"

# An upgrade (the same package again) restarts a running service and keeps
# the data and the administrator's configuration.
manager_deb=$(printf '%s\n' "${debs[@]}" | grep '/holt-manager_')
dpkg -i "$manager_deb" >/dev/null
upgrade=$(calls)
[[ $upgrade == *"deb-systemd-invoke try-restart holt-manager.service"* ]] ||
  fail "no try-restart on upgrade: $upgrade"
grep -qx 'listen = 127.0.0.1:0' "$conf" || fail "the upgrade replaced $conf"
[[ -s /var/lib/holt-manager/holt-manager.db ]] || fail "the upgrade lost the database"

# Removing stops the service and keeps the data and the configuration;
# purging deletes them.
dpkg -r holt-manager >/dev/null
removal=$(calls)
[[ $removal == *"deb-systemd-invoke stop holt-manager.service"* ]] ||
  fail "removal did not stop the service: $removal"
[[ ! -e /usr/sbin/holt-manager ]] || fail "holt-manager left after removal"
[[ -s /var/lib/holt-manager/holt-manager.db && -s /var/lib/holt-manager/user_ca ]] ||
  fail "removal deleted the data in /var/lib/holt-manager"
[[ -e $conf ]] || fail "removal deleted $conf"

dpkg --purge holt holt-manager >/dev/null
installed=0
[[ ! -e /usr/bin/holt && ! -e /usr/sbin/holt-manager ]] || fail "files left after purge"
[[ ! -e /var/lib/holt-manager ]] || fail "/var/lib/holt-manager left after purge"
[[ ! -e $conf ]] || fail "$conf left after purge"
echo "package test passed: installed, upgraded, removed and purged holt and holt-manager $version"
