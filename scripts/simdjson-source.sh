#!/usr/bin/env bash
# Fetches simdjson's single-file source from Debian's source package of the
# version installed for Linux, for the builds that compile it in: Windows
# (mingw has no simdjson package) and the Linux holt of a build without
# sanitizers, which links its runtime statically for a faster start (see
# HOLT_STATIC_RUNTIME in CMakeLists.txt). Both parse JSON with the same code
# as the installed library. Uses a
# private apt state with one deb-src entry, so the system's apt set-up is
# left alone and no root is needed. Does nothing when the source is there.
#
#   scripts/simdjson-source.sh [DIR]     (default: .deps in the source tree)
set -euo pipefail
cd "$(dirname "$0")/.."
deps=$(realpath -m "${1:-.deps}")
if [[ -f $deps/simdjson/simdjson.cpp && -f $deps/simdjson/simdjson.h ]]; then
  exit 0
fi
version=$(dpkg-query -W -f='${Version}' libsimdjson-dev)
apt_dir=$deps/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$deps/src"
cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
LIST
apt_opts=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)"
)
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$deps/src" && apt-get "${apt_opts[@]}" source --download-only "simdjson=$version" >/dev/null)
origs=("$deps"/src/simdjson_*.orig.tar.*)
orig=${origs[0]}
rm -rf "$deps/src/tree" && mkdir -p "$deps/src/tree"
tar -xf "$orig" -C "$deps/src/tree" --strip-components=1 --wildcards '*/singleheader/simdjson.*'
mkdir -p "$deps/simdjson"
cp "$deps/src/tree/singleheader/simdjson.cpp" "$deps/src/tree/singleheader/simdjson.h" "$deps/simdjson/"
if ! cmp -s "$deps/simdjson/simdjson.h" /usr/include/simdjson.h; then
  echo "simdjson-source: simdjson.h differs from the installed /usr/include/simdjson.h" >&2
  exit 1
fi
rm -rf "$apt_dir" "$deps/src"
