#!/usr/bin/env bash
# Cross-builds holt.exe and its tests with mingw-w64, runs the tests under
# wine with CTest, then checks holt.exe end to end against a real
# holt-manager on 127.0.0.1: login approved with `holt-manager approve`, then
# `ls` and `doctor` must print the same bytes as the Linux holt does.
#
#   scripts/test-windows.sh [LINUX_BUILD_DIR]
# LINUX_BUILD_DIR holds the Linux holt and holt-manager (default
# $BUILD_DIR or build-asan, as scripts/test.sh builds them). The Windows
# build goes to $WINDOWS_BUILD_DIR (default build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
linux_build=$(realpath "${1:-${BUILD_DIR:-build-asan}}")
win_build=${WINDOWS_BUILD_DIR:-build-windows}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

scripts/simdjson-source.sh
cmake --preset windows -B "$win_build" >/dev/null
cmake --build "$win_build" -j"$(nproc)"
built=$SECONDS

# One wine server for the whole run, in a prefix of its own: CTest would
# otherwise wait on pipes that wine's background services inherit.
work=$(mktemp -d "${TMPDIR:-/tmp}/holt-windows-XXXXXX")
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEARCH=win64
# WinHTTP under wine follows http_proxy and ignores no_proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
wine=/usr/lib/wine/wine64
manager_pid=""
cleanup() {
  if [[ -n $manager_pid ]]; then
    kill "$manager_pid" 2>/dev/null || true
    wait "$manager_pid" 2>/dev/null || true
  fi
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1
"$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wine" cmd /c exit </dev/null >/dev/null 2>&1

if ! ctest --test-dir "$win_build" --output-on-failure -j2; then
  # Now and then wine fails to start a program at all (no output, an exit
  # within milliseconds). The failed tests run once more, one at a time; a
  # test that fails again is a failure.
  echo "windows: running the failed tests once more" >&2
  ctest --test-dir "$win_build" --output-on-failure --rerun-failed
fi
tested=$SECONDS

# --- end to end: holt.exe and the Linux holt against one real holt-manager
holt=$linux_build/holt
manager=$linux_build/managerd/holt-manager
holt_exe=$PWD/$win_build/holt.exe
"$manager" serve --data "$work/manager" --listen 127.0.0.1:0 >"$work/manager.log" 2>&1 &
manager_pid=$!
# first_line FILE SED-EXPRESSION PID TRIES: the first line the expression
# prints from FILE, waiting 50 ms at a time while PID runs.
first_line() {
  local value=""
  for _ in $(seq 1 "$4"); do
    value=$(sed -n "$2" "$1" | head -n1)
    [[ -n $value ]] && break
    kill -0 "$3" 2>/dev/null || break
    sleep 0.05
  done
  printf '%s' "$value"
}
url=$(first_line "$work/manager.log" 's/^holt-manager listening on //p' "$manager_pid" 400)
[[ -n $url ]] || { cat "$work/manager.log"; echo "holt-manager did not start" >&2; exit 1; }

# Runs a login in the background, approves its pairing code and waits.
login_and_approve() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  local pid=$! code
  code=$(first_line "$out" 's/^配对码：//p' "$pid" 600)
  [[ -n $code ]] || { cat "$out"; echo "no pairing code" >&2; return 1; }
  "$manager" approve --data "$work/manager" "$code" >/dev/null
  wait "$pid" || { cat "$out"; echo "login failed" >&2; return 1; }
}

export HOME=$work/linux-home
mkdir -p "$HOME"
login_and_approve "$work/linux-login.out" "$holt" login --server "$url" --no-browser --name linux-e2e

# An inventory registered through the API with the Linux device's token.
device_token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["device_token"])' \
  "$HOME/.holtwarden/config.json")
register() {
  ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/host-$1" >/dev/null
  local key
  key=$(cut -d' ' -f1,2 "$work/host-$1.pub")
  python3 - "$url" "$device_token" "$1" "$2" "$3" "$4" "$5" "$6" "$key" <<'PY'
import json, sys, urllib.request
url, token, name, host, port, user, region, tags, key = sys.argv[1:]
body = {"name": name, "hostname": host, "port": int(port), "default_user": user,
        "provider": "lab", "region": region, "description": "测试 " + name,
        "host_key": key, "tags": [t for t in tags.split(",") if t]}
req = urllib.request.Request(url + "/api/servers", data=json.dumps(body).encode(), method="POST",
                             headers={"Authorization": "Bearer " + token,
                                      "Content-Type": "application/json"})
urllib.request.urlopen(req).read()
PY
}
register web1 10.0.0.1 22 root US-CA web,prod
register 数据库 db.example 2222 postgres eu-de db,中文
register edge 198.51.100.9 22 admin "" ""

# holt.exe needs ssh-keygen: the stand-in copies a key made here.
ssh-keygen -q -t ed25519 -N "" -C "holtwarden-windows-e2e" -f "$work/windows-key" >/dev/null
mkdir -p "$work/tools"
cp "$win_build/tests/windows/standin.exe" "$work/tools/ssh-keygen.exe"
export WINEPATH="Z:${work//\//\\}\\tools"
export HOLT_STANDIN_KEY="Z:${work//\//\\}\\windows-key"
login_and_approve "$work/windows-login.out" \
  "$wine" "$holt_exe" login --server "$url" --no-browser --name windows-e2e

status=0
for cmd in ls doctor; do
  "$holt" "$cmd" >"$work/linux-$cmd.out" 2>&1 || status=1
  "$wine" "$holt_exe" "$cmd" </dev/null >"$work/windows-$cmd.out" 2>&1 || status=1
  if ! cmp -s "$work/linux-$cmd.out" "$work/windows-$cmd.out"; then
    echo "holt $cmd: holt.exe printed other bytes than holt" >&2
    diff <(od -c "$work/linux-$cmd.out") <(od -c "$work/windows-$cmd.out") >&2 || true
    status=1
  fi
done
grep -q '^web1 ' "$work/windows-ls.out" || { echo "holt.exe ls: inventory missing" >&2; status=1; }
if [[ $status -ne 0 ]]; then
  cat "$work/windows-login.out" "$work/windows-ls.out" "$work/windows-doctor.out" >&2
  exit 1
fi
echo "windows: end-to-end check passed (login, ls, doctor: same bytes as the Linux build)"
echo "windows: build $((built - start)) s, tests under wine $((tested - built)) s," \
  "end to end $((SECONDS - tested)) s, total $((SECONDS - start)) s"
