#!/usr/bin/env bash
# Benchmarks of holt, printed as one table: each figure of holt next to a
# floor measured in the same run (what the job costs at least with standard
# tools), their ratio and the target. Each holt-versus-floor figure is the
# median of all runs over several rounds whose order alternates (floor
# first, then holt first, ...); the medians of each round go to standard
# error.
#
#   bench/run.sh            builds build-bench (Release) and runs everything
#   bench/manager.sh        holt-manager itself: certificates/s on SQLite and
#                           PostgreSQL (one and two managers), reads under
#                           load, 200 clients, idle connections' memory,
#                           each beside its floor (ed25519 signing, SQLite
#                           commits, pgbench, the front's no-op rate)
#
# Needs hyperfine and curl (scripts/setup.sh installs them). The connect rows need root
# (a real sshd in private namespaces) and are skipped otherwise. Takes a few
# minutes after the first build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
jobs=$(nproc 2>/dev/null || echo 2)

for tool in hyperfine curl cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench/run.sh: $tool is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
done

echo "== building $build (Release)" >&2
"$root/scripts/simdjson-source.sh"  # compiled into holt
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLT_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j"$jobs" holt holt-manager serve_inventory peak_rss ssh_fixture \
  json_decode_bench knownhosts_bench sync_bench >&2

holt=$build/holt
work=$(mktemp -d "${TMPDIR:-/tmp}/holt-bench.XXXXXX")
pids=()
fixture_in=""
cleanup() {
  if [[ -n $fixture_in ]]; then exec {fixture_in}>&-; fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the table ----
rows=()
# row NAME HOLT FLOOR RATIO TARGET STATUS
row() { rows+=("$(printf '%s\t%s\t%s\t%s\t%s\t%s' "$@")"); }

ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# verdict RATIO LIMIT: PASS when RATIO <= LIMIT
verdict() { awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l ? "PASS" : "FAIL") }'; }
# holds HOLT FLOOR LIMIT: PASS when HOLT / FLOOR <= LIMIT, unrounded
holds() { awk -v a="$1" -v b="$2" -v l="$3" 'BEGIN { print (a / b <= l ? "PASS" : "FAIL") }'; }

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) exit 1
      printf "%.9f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

# Every time (seconds) of the one command of a hyperfine JSON export, one a
# line.
times_of() {
  { tr -d ' \t\r\n' <"$1"; echo; } | sed -n 's/.*"times":\[\([^]]*\)\].*/\1/p' | tr ',' '\n'
}

# compare WARMUP RUNS FLOOR HOLT [NAME=VALUE...]
# Times the command lines FLOOR and HOLT (hyperfine -N) in $rounds rounds,
# each round a hyperfine run of each, floor first in odd rounds and holt
# first in even ones; the NAME=VALUE pairs are the environment of HOLT
# only. Sets t_floor and t_holt: the medians of all their runs, in seconds.
rounds=6
compare() {
  local warmup=$1 runs=$2 floor_cmd=$3 holt_cmd=$4
  shift 4
  local all_floor=$work/floor.times all_holt=$work/holt.times out=$work/round.json
  local round which r_floor r_holt
  local -a order
  : >"$all_floor"
  : >"$all_holt"
  for ((round = 1; round <= rounds; round++)); do
    if ((round % 2)); then order=(floor holt); else order=(holt floor); fi
    for which in "${order[@]}"; do
      if [[ $which == floor ]]; then
        hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$out" \
          "$floor_cmd" >/dev/null
        r_floor=$(times_of "$out" | tee -a "$all_floor" | median)
      else
        env "$@" hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$out" \
          "$holt_cmd" >/dev/null
        r_holt=$(times_of "$out" | tee -a "$all_holt" | median)
      fi
    done
    echo "   round $round (${order[0]} first): floor $(ms "$r_floor"), holt $(ms "$r_holt")," \
      "ratio $(ratio "$r_holt" "$r_floor")" >&2
  done
  t_floor=$(median <"$all_floor")
  t_holt=$(median <"$all_holt")
  echo "   median of $(wc -l <"$all_floor") and $(wc -l <"$all_holt") runs: floor $(ms "$t_floor")," \
    "holt $(ms "$t_holt"), ratio $(ratio "$t_holt" "$t_floor")" >&2
}

# The median peak RSS (KiB) of 5 runs of a command, its output discarded;
# stops the script when the command fails: peak COMMAND [ARGS...]
peak() {
  local kib _
  for _ in 1 2 3 4 5; do
    if [[ -x /usr/bin/time ]]; then
      kib=$(/usr/bin/time -v "$@" 2>&1 >/dev/null |
        sed -n 's/.*Maximum resident set size (kbytes): *\([0-9]*\).*/\1/p') || kib=""
    else
      kib=$("$build/bench/peak_rss" "$@") || kib=""
    fi
    if [[ -z $kib ]]; then
      echo "bench/run.sh: $* fails" >&2
      exit 1
    fi
    echo "$kib"
  done | median | awk '{ printf "%d\n", $1 }'
}

# median SECONDS of a single-command hyperfine run: timed HYPERFINE-ARGS...
timed() {
  local out=$work/hyperfine.json
  hyperfine -N --style none --export-json "$out" "$@" >&2
  sed -n 's/.*"median": *\([0-9.e+-]*\).*/\1/p' "$out" | head -n 1
}

# Starts a helper whose first line is "PORT BYTES"; sets helper_port and
# helper_bytes.
start_helper() {
  local fifo=$work/helper.$RANDOM
  mkfifo "$fifo"
  "$@" >"$fifo" &
  pids+=($!)
  local line
  read -r line <"$fifo" || { echo "bench/run.sh: $1 did not start" >&2; exit 1; }
  rm -f "$fifo"
  helper_port=${line%% *}
  helper_bytes=${line#* }
}

# A home whose configuration points at a manager URL: new_home DIR URL
new_home() {
  mkdir -p "$1/.holtwarden"
  chmod 700 "$1/.holtwarden"
  printf '{\n  "manager_url": "%s",\n  "device_token": "bench-device-token"\n}\n' "$2" \
    >"$1/.holtwarden/config.json"
  chmod 600 "$1/.holtwarden/config.json"
}

# ---- start-up ----
echo "== start-up: holt help vs ssh -V" >&2
home=$work/home-startup
new_home "$home" "http://127.0.0.1:9"
compare 5 50 "ssh -V" "$holt help" HOME="$home"
r=$(ratio "$t_holt" "$t_floor")
row "start-up: holt help vs ssh -V" "$(ms "$t_holt")" "$(ms "$t_floor")" "$r" "<= 0.6x (kept)" \
  "$(holds "$t_holt" "$t_floor" 0.6)"

# ---- ls and find on a large inventory ----
reply_cap=2097152  # the client's limit on a reply body
servers=3500
start_helper "$build/bench/serve_inventory" full "$servers"
url=http://127.0.0.1:$helper_port
inventory_bytes=$helper_bytes
if ((inventory_bytes >= reply_cap)); then
  echo "bench/run.sh: the inventory ($inventory_bytes bytes) exceeds the 2 MiB reply limit" >&2
  exit 1
fi
home=$work/home-ls
new_home "$home" "$url"
if ! HOME=$home "$holt" ls >/dev/null; then
  echo "bench/run.sh: holt ls fails against the generated inventory" >&2
  exit 1
fi
if ! curl -sf -o /dev/null "$url/api/servers"; then
  echo "bench/run.sh: curl of $url/api/servers fails" >&2
  exit 1
fi
label="$servers servers, $((inventory_bytes / 1024)) KiB"
echo "== holt ls ($label) vs curl" >&2
compare 3 10 "curl -s -o /dev/null $url/api/servers" "$holt ls" HOME="$home"
r=$(ratio "$t_holt" "$t_floor")
row "holt ls ($label) vs curl" "$(ms "$t_holt")" "$(ms "$t_floor")" "$r" "<= 1.3x" \
  "$(holds "$t_holt" "$t_floor" 1.3)"

# A text that a few hundred of the servers carry (a team tag).
find_text=team-3
hits=$(HOME=$home "$holt" find "$find_text" | wc -l)
echo "== holt find $find_text ($hits hits) vs curl" >&2
compare 3 10 "curl -s -o /dev/null $url/api/servers" "$holt find $find_text" HOME="$home"
r=$(ratio "$t_holt" "$t_floor")
row "holt find $find_text ($hits hits, same) vs curl" "$(ms "$t_holt")" "$(ms "$t_floor")" "$r" \
  "<= 1.3x" "$(holds "$t_holt" "$t_floor" 1.3)"

echo "== peak RSS" >&2
if [[ -x /usr/bin/time ]]; then rss_tool="/usr/bin/time -v"; else rss_tool="getrusage"; fi
rss_kib=$(HOME=$home peak "$holt" ls)
rss_curl=$(peak curl -s -o /dev/null "$url/api/servers")
echo "   holt ls $rss_kib KiB, curl $rss_curl KiB (medians of 5)" >&2
rss_mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')
row "peak RSS of holt ls (same; median of 5, $rss_tool) vs curl" "$rss_mib MiB" \
  "$(awk -v k="$rss_curl" 'BEGIN { printf "%.1f MiB", k / 1024 }')" \
  "$(ratio "$rss_kib" "$rss_curl")" "< 12 MiB" \
  "$(awk -v k="$rss_kib" 'BEGIN { print (k < 12 * 1024 ? "PASS" : "FAIL") }')"

# ---- ls with a server-side filter ----
# The region and tag of 1 server in 12 of the same inventory.
region=cn-north-1
tag=team-3
start_helper "$build/bench/serve_inventory" filtered "$servers" "$region" "$tag"
filtered_url="http://127.0.0.1:$helper_port/api/servers?region=$region&tag=$tag"
home=$work/home-filtered
new_home "$home" "http://127.0.0.1:$helper_port"
if ! listed=$(HOME=$home "$holt" ls --region "$region" --tag "$tag"); then
  echo "bench/run.sh: holt ls --region $region --tag $tag fails against the filtered inventory" >&2
  exit 1
fi
if ! curl -sf -o /dev/null "$filtered_url"; then
  echo "bench/run.sh: curl of $filtered_url fails: holt asks for another URL" >&2
  exit 1
fi
listed=$(($(wc -l <<<"$listed") - 1))
echo "== holt ls --region $region --tag $tag ($listed servers) vs curl" >&2
compare 3 10 "curl -s -o /dev/null $filtered_url" "$holt ls --region $region --tag $tag" HOME="$home"
r=$(ratio "$t_holt" "$t_floor")
row "holt ls --region $region --tag $tag ($listed servers; server-side filter) vs curl of that URL" \
  "$(ms "$t_holt")" "$(ms "$t_floor")" "$r" "<= 1.3x" "$(holds "$t_holt" "$t_floor" 1.3)"

# ---- sync: 1,000 and 10,000 servers into a 10,000-line known_hosts ----
echo "== sync" >&2
"$build/bench/serve_inventory" known-hosts 10000 >"$work/known_hosts.base"
declare -A t_sync
for n in 1000 10000; do
  start_helper "$build/bench/serve_inventory" sync "$n"
  home=$work/home-sync-$n
  new_home "$home" "http://127.0.0.1:$helper_port"
  kh=$home/.holtwarden/known_hosts
  cp "$work/known_hosts.base" "$kh"
  # (its notes on the records it skips go to a file: thousands of lines)
  if ! HOME=$home "$holt" sync >/dev/null 2>"$work/sync.err"; then
    cat "$work/sync.err" >&2
    echo "bench/run.sh: holt sync fails against the generated inventory" >&2
    exit 1
  fi
  t_sync[$n]=$(HOME=$home timed --warmup 3 --runs 30 --prepare "cp $work/known_hosts.base $kh" \
    "$holt sync")
done
r=$(ratio "${t_sync[10000]}" "${t_sync[1000]}")
row "holt sync 10,000 vs 1,000 servers (minimal records*)" "$(ms "${t_sync[10000]}")" \
  "$(ms "${t_sync[1000]}")" "$r" "<= 11x (linear)" "$(verdict "$r" 11)"

# ---- connect: holt ssh against a real sshd ----
echo "== ssh" >&2
fixture=$work/ssh
mkdir -p "$fixture"
fifo_in=$work/fixture.in
fifo_out=$work/fixture.out
mkfifo "$fifo_in" "$fifo_out"
"$build/bench/ssh_fixture" "$fixture" <"$fifo_in" >"$fifo_out" 2>"$work/fixture.err" &
pids+=($!)
exec {fixture_in}>"$fifo_in"  # held open: the fixture stops when it is closed
fixture_line=""
read -r -t 180 fixture_line <"$fifo_out" || true
case $fixture_line in
  "READY "*)
    manager_port=${fixture_line#READY }
    fhome=$fixture/home
    fconfig=$fhome/.holtwarden/config.json
    mapfile -t ssh_args <"$fixture/ssh_args"
    ssh_cmd="ssh $(printf '%q ' "${ssh_args[@]}")"
    cp "$fixture/config.valid.json" "$fconfig"
    if ! HOME=$fhome TMPDIR=$fixture "$holt" ssh web1 -- true; then
      echo "bench/run.sh: holt ssh web1 -- true fails" >&2
      exit 1
    fi
    echo "   holt ssh web1 -- true (cached certificate) vs plain ssh" >&2
    compare 1 5 "$ssh_cmd" "$holt ssh web1 -- true" HOME="$fhome" TMPDIR="$fixture"
    t_plain=$t_floor
    t_conn=$t_holt
    t_renew=$(HOME=$fhome TMPDIR=$fixture timed --warmup 2 --runs 15 \
      --prepare "cp $fixture/config.expired.json $fconfig" "$holt ssh web1 -- true")
    cp "$fixture/config.valid.json" "$fconfig"
    r=$(ratio "$t_conn" "$t_plain")
    row "holt ssh web1 -- true (cached cert) vs ssh" "$(ms "$t_conn")" "$(ms "$t_plain")" "$r" \
      "<= 1.05x" "$(holds "$t_conn" "$t_plain" 1.05)"
    r=$(ratio "$t_renew" "$t_plain")
    row "holt ssh web1 -- true (renewal) vs ssh" "$(ms "$t_renew")" "$(ms "$t_plain")" "$r" \
      "none" "info"

    # The renewal once more through a counting proxy: the record fetch and
    # the certificate request must travel on one connection.
    start_helper "$build/bench/serve_inventory" proxy "$manager_port" "$work/proxy.log"
    proxy_pid=${pids[-1]}
    sed "s|127.0.0.1:$manager_port|127.0.0.1:$helper_port|" "$fixture/config.expired.json" >"$fconfig"
    HOME=$fhome TMPDIR=$fixture "$holt" ssh web1 -- true
    kill -TERM "$proxy_pid"
    wait "$proxy_pid" 2>/dev/null || true
    connections=$(grep -c '^connection' "$work/proxy.log" || true)
    requests=$(awk '{ n += $3 } END { print n + 0 }' "$work/proxy.log")
    first=$(sed -n 's/^connection 1: \([0-9]*\) requests/\1/p' "$work/proxy.log")
    row "renewal: connections for fetch + certificate + report" \
      "$connections conn, $requests req" "-" "-" "fetch+cert on 1 conn" \
      "$( [[ ${first:-0} -ge 2 ]] && echo PASS || echo FAIL)"
    cp "$fixture/config.valid.json" "$fconfig"
    ;;
  "SKIP "*)
    row "holt ssh web1 -- true vs ssh" "-" "-" "-" "<= 1.05x" "SKIP: ${fixture_line#SKIP }"
    ;;
  *)
    echo "bench/run.sh: ssh fixture failed: ${fixture_line:-no output}" >&2
    cat "$work/fixture.err" >&2
    row "holt ssh web1 -- true vs ssh" "-" "-" "-" "<= 1.05x" "FAIL: fixture: ${fixture_line:-no output}"
    ;;
esac
exec {fixture_in}>&-
fixture_in=""

# ---- Google Benchmark programs (in-process) ----
echo "== in-process benchmarks" >&2
declare -A gb
for prog in json_decode_bench knownhosts_bench sync_bench; do
  while IFS=, read -r name _ real _ unit _; do
    name=${name//\"/}
    gb[$name]="$real $unit"
  done < <("$build/bench/$prog" --benchmark_min_time=0.3 --benchmark_format=csv 2>/dev/null |
    grep '^"BM_')
done
gbms() { awk -v t="${gb[$1]% *}" 'BEGIN { printf "%.2f ms", t }'; }
gbratio() { awk -v a="${gb[$1]% *}" -v b="${gb[$2]% *}" 'BEGIN { printf "%.2f", a / b }'; }
row "in-process: decode 4,000 full records" "$(gbms BM_DecodeServerList/4000)" "-" "-" "none" "info"
r=$(gbratio BM_AppenderBatch/10000 BM_AppenderBatch/1000)
row "in-process: known_hosts append 10,000 vs 1,000" "$(gbms BM_AppenderBatch/10000)" \
  "$(gbms BM_AppenderBatch/1000)" "$r" "<= 11x (linear)" "$(verdict "$r" 11)"
r=$(gbratio BM_Sync/10000 BM_Sync/1000)
row "in-process: sync 10,000 vs 1,000 servers" "$(gbms BM_Sync/10000)" "$(gbms BM_Sync/1000)" \
  "$r" "<= 11x (linear)" "$(verdict "$r" 11)"
r=$(gbratio BM_Sync/10000 BM_FetchInventoryOnly/10000)
row "in-process: sync vs fetch+decode only, 10,000" "$(gbms BM_Sync/10000)" \
  "$(gbms BM_FetchInventoryOnly/10000)" "$r" "none" "info"

# ---- print ----
echo
{
  printf 'benchmark\tholt\tfloor\tratio\ttarget\tresult\n'
  printf '%s\n' "${rows[@]}"
} | awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR }
  END {
    for (r = 1; r <= n; r++) {
      line = ""
      for (i = 1; i <= 6; i++) line = line sprintf(i < 6 ? "%-" w[i] "s  " : "%s", cell[r, i])
      print line
      if (r == 1) { rule = ""; for (i = 1; i <= 6; i++) rule = rule sprintf("%-" w[i] "s  ", ""); gsub(/ /, "-", rule); print rule }
    }
  }'
echo
echo "Timings are hyperfine runs (-N, after warm-up). A holt-vs-floor row gives the medians of all"
echo "runs of each command over $rounds rounds, floor first in odd rounds and holt first in even ones."
echo "Their verdicts compare the unrounded ratio with the target."
echo "Peak RSS: medians of 5 runs. The sync and renewal rows: medians of one hyperfine run each."
echo "* holt sync is served minimal records (name, hostname, port, host_key): 10,000 full"
echo "  records would exceed the client's 2 MiB reply limit."
