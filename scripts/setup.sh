#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages and
# fetches simdjson's source. Does nothing when they are all present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libhttp-parser-dev libssl-dev libsimdjson-dev curl
  libcpp-httplib-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-client openssh-server
  util-linux bsdutils ca-certificates hyperfine
  clang-14 libclang-rt-14-dev llvm-14
  libgcrypt20-dev libgnutls28-dev libmicrohttpd-dev libpq-dev postgresql-15 faketime
  g++-mingw-w64-x86-64-posix wine64 libgcrypt-mingw-w64-dev googletest msitools wixl
  chromium chromium-driver python3-selenium
  clang-format shellcheck
  dpkg-dev man-db bash-completion zsh fish systemd lintian haproxy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} > 0)); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# simdjson's source, compiled into holt (Windows, and Linux builds without
# sanitizers); does nothing when it is there.
"$(dirname "$0")/simdjson-source.sh"
