#!/usr/bin/env bash
# The whole life of a server, on this machine: installs and builds what is
# missing, starts holt-manager on 127.0.0.1 and pairs a device with it, then
# starts a throw-away sshd test host on loopback (the one the end-to-end
# tests use: private namespaces, nothing of the machine's own sshd or
# /etc/ssh is touched), onboards it with `holt add`, lists it, runs a
# command on it with `holt ssh`, exports the OpenSSH configuration and goes
# in with plain ssh. At the end it stops everything it started and removes
# its temporary directory, which also serves as HOME, so the user's own
# ~/.holtwarden and ~/.ssh are never touched.
#
# The sshd test host needs root; without root the tour stops after `holt ls`.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n== %s\n' "$*"; }

step "installing missing packages and building holt, holt-manager and the sshd test host"
scripts/setup.sh
if [[ $(id -u) -eq 0 && ! -x /usr/sbin/sshd ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends openssh-server
fi
build=${BUILD_DIR:-build}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target holt holt-manager sshd-test-host >/dev/null
holt=$PWD/$build/holt
manager=$PWD/$build/managerd/holt-manager
testhost=$PWD/$build/tests/sshd-test-host

work=$(mktemp -d "${TMPDIR:-/tmp}/holt-demo-XXXXXX")
manager_pid=""
login_pid=""
host_pid=""
stop() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$login_pid"
  stop "$host_pid"
  stop "$manager_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until FILE holds a line that the sed expression prints; prints it.
wait_for() {
  local file=$1 expr=$2 pid=$3 value=""
  for _ in $(seq 1 300); do
    value=$(sed -n "$expr" "$file" | head -n1)
    [[ -n $value ]] && { printf '%s\n' "$value"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$file" >&2
  return 1
}

step "starting holt-manager on 127.0.0.1 (data in $work/manager)"
# The manager reads this empty configuration file, not one an installed
# package may have put in /etc/holt-manager.
: >"$work/manager.conf"
"$manager" serve --config "$work/manager.conf" --data "$work/manager" --listen 127.0.0.1:0 >"$work/manager.log" 2>&1 &
manager_pid=$!
url=$(wait_for "$work/manager.log" 's/^holt-manager listening on //p' "$manager_pid") ||
  { echo "holt-manager did not start"; exit 1; }
echo "manager at $url"

export HOME=$work/home
mkdir -p "$HOME"
step "holt login --server $url --no-browser --name demo-laptop, approved with holt-manager approve"
"$holt" login --server "$url" --no-browser --name demo-laptop >"$work/login.out" 2>&1 &
login_pid=$!
code=$(wait_for "$work/login.out" 's/^配对码：//p' "$login_pid") || { echo "no pairing code"; exit 1; }
"$manager" approve --config "$work/manager.conf" --data "$work/manager" "$code"
status=0
wait "$login_pid" || status=$?
login_pid=""
cat "$work/login.out"
[[ $status -eq 0 ]] || exit "$status"

step "holt doctor"
"$holt" doctor

if [[ $(id -u) -ne 0 ]]; then
  step "holt ls"
  "$holt" ls
  step "not root: the sshd test host needs root, so the tour stops here (run it as root to go on)"
  exit 0
fi

step "starting a throw-away sshd test host on 127.0.0.1"
"$testhost" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
port=$(wait_for "$work/host.out" 's/^port=//p' "$host_pid") ||
  { cat "$work/host.err"; echo "the sshd test host did not start"; exit 1; }
key=$(sed -n 's/^key=//p' "$work/host.out")
echo "sshd listening on 127.0.0.1:$port; root accepts the key $key"

step "holt add root@127.0.0.1 --name demo-web --port $port --yes --identity $key"
"$holt" add root@127.0.0.1 --name demo-web --port "$port" --yes --identity "$key" </dev/null

step "holt ls"
"$holt" ls

step "holt ssh demo-web -- hostname"
"$holt" ssh demo-web -- hostname

step "holt export ssh-config"
"$holt" export ssh-config
config=$HOME/.ssh/config.d/holtwarden

step "plain ssh through the exported file: ssh -F $config demo-web hostname"
ssh -F "$config" -o BatchMode=yes demo-web hostname

step "holt status"
"$holt" status

step "done: stopping the sshd test host and holt-manager, removing $work"
