#!/usr/bin/env bash
# holt-manager at the machine's limit: one table of its figures beside the
# floors measured in the same run (ed25519 signatures in process, SQLite
# insert+commit, pgbench simple-update on the same PostgreSQL cluster, the
# HTTP front's no-op rate) and the ratio to each. Rows: certificates from
# 50 clients on SQLite (rate, p50, p99), on PostgreSQL with one manager and
# with two managers sharing the database, server reads while certificates
# are issued, 200 clients (resets and 503s counted), the resident memory of
# 1,000 idle kept-alive connections, the store calls alone, and GET of
# 100,000 servers on each engine (time and the manager's memory). PostgreSQL
# runs as a private cluster in /tmp (as uid 65534 when run as root).
#
#   bench/manager.sh [REQUESTS [CLIENTS [MANY_CLIENTS [IDLE]]]]
#                                     defaults 2000, 50, 200 and 1000
#
# Builds build-bench (Release) first, like bench/run.sh. Needs PostgreSQL 15
# (postgresql-15, see scripts/setup.sh) for the PostgreSQL rows. Takes about
# two minutes after the build; figures move with the machine's load, so
# compare within one run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
jobs=$(nproc 2>/dev/null || echo 2)

echo "== building $build (Release)" >&2
"$root/scripts/simdjson-source.sh"  # compiled into holt
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLT_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j"$jobs" holt-manager manager_load >&2

exec "$build/bench/manager_load" "$@"
