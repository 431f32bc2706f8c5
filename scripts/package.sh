#!/usr/bin/env bash
# Builds the Debian packages holt and holt-manager: a Release build
# installed under /usr, packed by CPack. Prints the paths of the .deb files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PACKAGE_BUILD_DIR:-build-package}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
scripts/simdjson-source.sh  # compiled into holt
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DHOLT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/*.deb
