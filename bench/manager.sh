#!/usr/bin/env bash
# holt-manager at scale: two manager processes behind one database, on
# SQLite (one file) and on PostgreSQL (a cluster started in /tmp for the
# run, as uid 65534 when run as root). 1,000 certificate requests from 50
# clients by default; prints throughput, p50 and p99 latency, and checks
# that no serial was handed out twice and no paired device was lost.
#
#   bench/manager.sh [REQUESTS [CLIENTS]]
#
# Builds build-bench (Release) first, like bench/run.sh. Needs PostgreSQL 15
# (postgresql-15, see scripts/setup.sh) for the second row.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
jobs=$(nproc 2>/dev/null || echo 2)

echo "== building $build (Release)" >&2
"$root/scripts/simdjson-source.sh"  # compiled into holt
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLT_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j"$jobs" holt-manager manager_load >&2

exec "$build/bench/manager_load" "$@"
