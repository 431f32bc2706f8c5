#!/usr/bin/env bash
# Cross-builds holt.exe, its tests and its packages (MSI and zip) with
# mingw-w64, runs the tests under wine with CTest, then checks holt.exe end
# to end against a real holt-manager on 127.0.0.1: login approved with
# `holt-manager approve`, then `ls` and `doctor` must print the same bytes as
# the Linux holt does; as root also against a real sshd through the relay to
# the Linux OpenSSH tools (tests/windows/relay.cpp): add, ssh, plain ssh
# renewing an expired certificate through the exported configuration, and
# logout. Last, the MSI is installed, run and uninstalled with msiexec.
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
scripts/package-windows.sh "$win_build" >/dev/null
built=$SECONDS

# One wine server for the whole run, in a prefix of its own: CTest would
# otherwise wait on pipes that wine's background services inherit.
work=$(mktemp -d "${TMPDIR:-/tmp}/holt-windows-XXXXXX")
# Files wine creates are private, as on Windows: ssh refuses a private key
# that others can read.
umask 077
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEARCH=win64
# WinHTTP under wine follows http_proxy and ignores no_proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
wine=/usr/lib/wine/wine64
manager_pid=""
host_pid=""
cleanup() {
  for pid in $host_pid $manager_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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
# The manager reads this empty configuration file, not one an installed
# package may have put in /etc/holt-manager.
: >"$work/manager.conf"
"$manager" serve --config "$work/manager.conf" --data "$work/manager" --listen 127.0.0.1:0 >"$work/manager.log" 2>&1 &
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
  "$manager" approve --config "$work/manager.conf" --data "$work/manager" "$code" >/dev/null
  wait "$pid" || { cat "$out"; echo "login failed" >&2; return 1; }
}

# A Linux path as wine sees it (drive Z: is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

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

# holt.exe needs ssh-keygen: the stand-in copies a key made here. doctor
# looks for all three tools.
ssh-keygen -q -t ed25519 -N "" -C "holtwarden-windows-e2e" -f "$work/windows-key" >/dev/null
mkdir -p "$work/tools"
for tool in ssh ssh-keygen ssh-keyscan; do
  cp "$win_build/tests/windows/standin.exe" "$work/tools/$tool.exe"
done
export WINEPATH="Z:${work//\//\\}\\tools"
export HOLT_STANDIN_KEY="Z:${work//\//\\}\\windows-key"
login_and_approve "$work/windows-login.out" \
  "$wine" "$holt_exe" login --server "$url" --no-browser --name windows-e2e

status=0
# The lines of doctor that name where each OpenSSH tool lies differ by
# system; the rest must be the same bytes.
tool_lines='^(ssh|ssh-keygen|ssh-keyscan): '
for cmd in ls doctor; do
  "$holt" "$cmd" >"$work/linux-$cmd.raw" 2>&1 || status=1
  "$wine" "$holt_exe" "$cmd" </dev/null >"$work/windows-$cmd.raw" 2>&1 || status=1
  for side in linux windows; do
    grep -Ev "$tool_lines" "$work/$side-$cmd.raw" >"$work/$side-$cmd.out" || true
  done
  if ! cmp -s "$work/linux-$cmd.out" "$work/windows-$cmd.out"; then
    echo "holt $cmd: holt.exe printed other bytes than holt" >&2
    diff <(od -c "$work/linux-$cmd.out") <(od -c "$work/windows-$cmd.out") >&2 || true
    status=1
  fi
done
grep -q '^web1 ' "$work/windows-ls.out" || { echo "holt.exe ls: inventory missing" >&2; status=1; }
grep -qF "ssh: $(winpath "$work/tools/ssh.exe")" "$work/windows-doctor.raw" ||
  { echo "holt.exe doctor: the ssh that runs is not named" >&2; status=1; }
if [[ $status -ne 0 ]]; then
  cat "$work/windows-login.out" "$work/windows-ls.out" "$work/windows-doctor.out" >&2
  exit 1
fi
echo "windows: end-to-end check passed (login, ls, doctor: same bytes as the Linux build)"

# --- holt.exe with the real OpenSSH tools, through the relay, against a real
# sshd: add, ssh, plain ssh renewing an expired certificate, logout. The
# profile has a space and Chinese letters.
testhost=$linux_build/tests/sshd-test-host
if [[ $(id -u) -ne 0 || ! -x $testhost ]]; then
  echo "windows: real ssh through the relay skipped (needs root and $testhost)"
else
  "$testhost" >"$work/host.out" 2>"$work/host.err" &
  host_pid=$!
  port=$(first_line "$work/host.out" 's/^port=//p' "$host_pid" 600)
  [[ -n $port ]] || { cat "$work/host.err"; echo "the sshd test host did not start" >&2; exit 1; }
  host_key=$(sed -n 's/^key=//p' "$work/host.out")
  cp "$host_key" "$work/bootstrap-key"
  relay=$win_build/tests/windows/relay.exe
  mkdir -p "$work/relay"
  for tool in ssh ssh-keygen ssh-keyscan; do cp "$relay" "$work/relay/$tool.exe"; done
  export WINEPATH
  WINEPATH=$(winpath "$work/relay")
  profile='C:\users\张 三'
  mkdir -p "$WINEPREFIX/drive_c/users/张 三"
  profile_unix="$WINEPREFIX/drive_c/users/张 三"
  # holt.exe in the profile; wine sets USERPROFILE itself, the relay sets it back.
  as_user() { "$wine" "$(winpath "$PWD/$relay")" --env "USERPROFILE=$profile" -- "$@"; }
  win_holt=$(winpath "$holt_exe")
  login_and_approve "$work/real-login.out" as_user "$win_holt" login --server "$url" \
    --no-browser --name "windows real ssh"
  as_user "$win_holt" add root@127.0.0.1 --name win-web --port "$port" --yes \
    --identity "$(winpath "$work/bootstrap-key")" </dev/null >"$work/add.out" 2>&1 ||
    { cat "$work/add.out"; echo "holt.exe add failed" >&2; exit 1; }
  out=$(as_user "$win_holt" ssh win-web -- id -un </dev/null)
  [[ $out == root ]] || { echo "holt.exe ssh win-web -- id -un: $out" >&2; exit 1; }
  status=0
  as_user "$win_holt" ssh win-web -- false </dev/null 2>/dev/null || status=$?
  [[ $status -ne 0 ]] || { echo "holt.exe ssh: a failing command gave status 0" >&2; exit 1; }

  # Plain ssh with the exported configuration and an expired certificate:
  # the Match exec line runs holt.exe cert through cmd.exe, as OpenSSH for
  # Windows runs it (_wsystem), and the renewed certificate logs in.
  as_user "$win_holt" export ssh-config --renew </dev/null >"$work/export.out" 2>&1 ||
    { cat "$work/export.out"; echo "holt.exe export ssh-config --renew failed" >&2; exit 1; }
  config="$profile_unix/.ssh/config.d/holtwarden"
  grep -q '^Match originalhost win-web exec "cd /d Z:.*&& .\\holt.exe cert win-web <NUL >NUL"$' \
    "$config" || { cat "$config"; echo "no renewal line for win-web" >&2; exit 1; }
  cert_file=$(ls "$profile_unix/.holtwarden/cert/"win-web-*-cert.pub)
  ssh-keygen -q -s "$work/manager/user_ca" -I expired -n root -V 20200101:20200102 \
    -O clear "$profile_unix/.holtwarden/device_ed25519.pub"
  mv "$profile_unix/.holtwarden/device_ed25519-cert.pub" "$cert_file"
  python3 - "$profile_unix/.holtwarden/config.json" <<'PY'
import json, sys
path = sys.argv[1]
config = json.load(open(path))
for entry in config.get("certificates", {}).values():
    entry["expires_at"] = 1577923200
json.dump(config, open(path, "w"), indent=2)
PY
  cat >"$work/wsystem" <<SH
#!/bin/sh
# The shell of the relayed ssh: runs a Match exec command as OpenSSH for
# Windows does, through _wsystem (cmd.exe /c), with the test profile. Wine
# passes no WINE* variables to the Linux programs it starts.
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEARCH=win64
exec "$wine" '$(winpath "$PWD/$relay")' --env 'USERPROFILE=$profile' -- '$(winpath "$PWD/$relay")' --system "\$2"
SH
  chmod 700 "$work/wsystem"
  # First with the manager away (nothing listens on port 1): ssh is
  # refused, and the renewal command's line says the certificate expired.
  set_url() {
    python3 - "$profile_unix/.holtwarden/config.json" "$1" <<'PY'
import json, sys
path, url = sys.argv[1], sys.argv[2]
config = json.load(open(path))
config["manager_url"] = url
json.dump(config, open(path, "w"), indent=2)
PY
  }
  set_url http://127.0.0.1:1
  if SHELL=$work/wsystem "$wine" "$(winpath "$work/relay/ssh.exe")" \
    -F "$profile\\.ssh\\config.d\\holtwarden" -o BatchMode=yes win-web true \
    </dev/null 2>"$work/away.err"; then
    echo "plain ssh with an expired certificate and the manager away logged in" >&2
    exit 1
  fi
  grep -q "the certificate for win-web expired .* ago and cannot be renewed until the manager answers" \
    "$work/away.err" || { cat "$work/away.err"; echo "plain ssh: no word of the expiry" >&2; exit 1; }
  set_url "$url"
  out=$(SHELL=$work/wsystem "$wine" "$(winpath "$work/relay/ssh.exe")" \
    -F "$profile\\.ssh\\config.d\\holtwarden" -o BatchMode=yes win-web id -un </dev/null) ||
    { echo "plain ssh through the exported configuration failed" >&2; exit 1; }
  [[ $out == root ]] || { echo "plain ssh: $out" >&2; exit 1; }
  if ssh-keygen -L -f "$cert_file" | grep -q 'from 2020-01-01'; then
    echo "plain ssh: the expired certificate was not renewed" >&2
    exit 1
  fi

  as_user "$win_holt" logout </dev/null >"$work/logout.out" 2>&1 ||
    { cat "$work/logout.out"; echo "holt.exe logout failed" >&2; exit 1; }
  if compgen -G "$profile_unix/.holtwarden/cert/*-cert.pub" >/dev/null; then
    cat "$work/logout.out"
    echo "holt.exe logout left certificate files" >&2
    exit 1
  fi
  echo "windows: real ssh through the relay passed (add, ssh, plain ssh renewing, logout)"
fi
real=$SECONDS

# --- the installer: msiexec /i, holt --version from a new process, an
# upgrade to a newer MSI in place (one entry in the list of installed
# programs, with its folder), an older MSI refused over it, msiexec /x
# leaving no file, PATH entry or uninstall entry behind.
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win_build/CMakeCache.txt")
msi=$win_build/packages/holt-$project_version-x64.msi
newer_version=${project_version%.*}.$((${project_version##*.} + 1))
PACKAGE_VERSION=$newer_version scripts/package-windows.sh "$PWD/$win_build" >/dev/null
newer_msi=$win_build/packages/holt-$newer_version-x64.msi
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The uninstall entries of holt: "DisplayVersion VERSION InstallLocation DIR" per entry.
holt_entries() {
  "$wine" reg query "$uninstall_key" /s </dev/null | tr -d '\r' | awk '
    /^HKEY/ { if (name == "holt") print version " " location; name = ""; version = ""; location = "" }
    $1 == "DisplayName" { name = $3 }
    $1 == "DisplayVersion" { version = $3 }
    $1 == "InstallLocation" { $1 = ""; $2 = ""; sub(/^ +/, ""); location = $0 }
    END { if (name == "holt") print version " " location }'
}
"$wine" msiexec /i "$(winpath "$PWD/$msi")" /qn </dev/null
vendor=$WINEPREFIX/drive_c/Program\ Files/Holtwarden
installed=$vendor/holt
[[ -f $installed/holt.exe && -f $installed/holt.txt ]] ||
  { echo "msiexec /i: holt.exe and holt.txt not installed" >&2; exit 1; }
[[ $(holt_entries) == "$project_version C:\\Program Files\\Holtwarden\\holt\\" ]] ||
  { echo "msiexec /i: uninstall entry: $(holt_entries)" >&2; exit 1; }
# The manual is the Windows text, with Windows line ends.
manual=$installed/holt.txt
for want in 'certutil -user -addstore Root CA.crt' 'Add-WindowsCapability' 'netsh' \
  'Invoke-Expression' 'OutputEncoding' 'VS Code' $'\r'; do
  grep -qF -- "$want" "$manual" || { echo "holt.txt lacks ${want@Q}" >&2; exit 1; }
done
for unwanted in '/usr/bin/holt' 'source <(holt completion bash)' 'SSL_CERT_DIR'; do
  ! grep -qF -- "$unwanted" "$manual" || { echo "holt.txt holds ${unwanted@Q}" >&2; exit 1; }
done
version=$("$wine" cmd /c holt --version </dev/null | tr -d '\r')
[[ $version == *"$project_version"* ]] ||
  { echo "holt --version from PATH after installing: $version" >&2; exit 1; }
"$wine" msiexec /i "$(winpath "$PWD/$newer_msi")" /qn </dev/null
[[ $(holt_entries) == "$newer_version C:\\Program Files\\Holtwarden\\holt\\" ]] ||
  { echo "upgrade to $newer_version: uninstall entries: $(holt_entries)" >&2; exit 1; }
[[ -f $installed/holt.exe ]] || { echo "upgrade to $newer_version: holt.exe gone" >&2; exit 1; }
if "$wine" msiexec /i "$(winpath "$PWD/$msi")" /qn </dev/null; then
  echo "msiexec /i: the older MSI installed over the newer one" >&2
  exit 1
fi
[[ $(holt_entries) == "$newer_version "* ]] ||
  { echo "after the refused downgrade: uninstall entries: $(holt_entries)" >&2; exit 1; }
"$wine" msiexec /x "$(winpath "$PWD/$newer_msi")" /qn </dev/null
[[ ! -e $installed/holt.exe ]] || { echo "msiexec /x left holt.exe" >&2; exit 1; }
# The emptied "Holtwarden" folder: wine's msiexec removes the folders of
# RemoveFile rows before the files in them, so it stays under wine; Windows
# removes it at the end. What the MSI asks for is checked in its table.
msiinfo export "$newer_msi" RemoveFile | grep -q $'^RemoveVendorFolder\tHoltExe\t\tVendorFolder\t2' ||
  { echo "the MSI does not remove the emptied Holtwarden folder" >&2; exit 1; }
[[ -z $(holt_entries) ]] || { echo "msiexec /x left the uninstall entry $(holt_entries)" >&2; exit 1; }
path=$("$wine" cmd /c 'echo %PATH%' </dev/null)
[[ $path != *Holtwarden* ]] || { echo "msiexec /x left PATH as $path" >&2; exit 1; }
echo "windows: the MSI installs holt on PATH, upgrades in place, refuses a downgrade and uninstalls"

echo "windows: build $((built - start)) s, tests under wine $((tested - built)) s," \
  "end to end $((real - tested)) s, installer $((SECONDS - real)) s, total $((SECONDS - start)) s"
