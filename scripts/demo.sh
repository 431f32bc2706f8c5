#!/usr/bin/env bash
# The whole system in one command: installs and builds what is missing,
# starts holt-manager on 127.0.0.1 with a fresh data directory, pairs a
# device with `holt login` and approves it with `holt-manager approve`, then
# shows `holt doctor` and `holt ls`, and stops the manager it started.
# Everything lives in a temporary directory (its own HOME), so the user's
# own ~/.holtwarden is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target holt holt-manager
holt=$PWD/$build/holt
manager=$PWD/$build/managerd/holt-manager

work=$(mktemp -d "${TMPDIR:-/tmp}/holt-demo-XXXXXX")
manager_pid=""
login_pid=""
cleanup() {
  [[ -n $login_pid ]] && kill "$login_pid" 2>/dev/null || true
  if [[ -n $manager_pid ]]; then
    kill "$manager_pid" 2>/dev/null || true
    wait "$manager_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting holt-manager (data in $work/manager)"
"$manager" serve --data "$work/manager" --listen 127.0.0.1:0 >"$work/manager.log" 2>&1 &
manager_pid=$!
url=""
for _ in $(seq 1 200); do
  url=$(sed -n 's/^holt-manager listening on //p' "$work/manager.log" | head -n1)
  [[ -n $url ]] && break
  kill -0 "$manager_pid" 2>/dev/null || { cat "$work/manager.log"; exit 1; }
  sleep 0.05
done
[[ -n $url ]] || { echo "holt-manager did not start"; cat "$work/manager.log"; exit 1; }
echo "   manager at $url"

export HOME=$work/home
mkdir -p "$HOME"
echo "== holt login --server $url --no-browser --name demo-laptop"
"$holt" login --server "$url" --no-browser --name demo-laptop >"$work/login.out" 2>&1 &
login_pid=$!
code=""
for _ in $(seq 1 200); do
  code=$(sed -n 's/^配对码：//p' "$work/login.out" | head -n1)
  [[ -n $code ]] && break
  kill -0 "$login_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $code ]] || { cat "$work/login.out"; echo "no pairing code"; exit 1; }
echo "== holt-manager approve $code"
"$manager" approve --data "$work/manager" "$code"
status=0
wait "$login_pid" || status=$?
login_pid=""
cat "$work/login.out"
[[ $status -eq 0 ]] || exit "$status"

echo "== holt doctor"
"$holt" doctor
echo "== holt ls"
"$holt" ls
echo "== done; the manager is stopped and $work removed"
