#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, ASan + UBSan) into
# build-fuzz and runs each of them:
#   1. every file of fuzz/corpus/<target>/ once, as a regression pass;
#   2. SECONDS of fuzzing (default 60) on a scratch copy of that corpus, so
#      the repository's corpus is never written to.
# A crash, a sanitizer report or a broken property fails the run. A new
# crashing input is copied to fuzz/corpus/<target>/regress-<sha1> in the
# working tree and printed, so it can be committed as a regression case.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
# Environment: FUZZ_BUILD_DIR (default <repo>/build-fuzz), FUZZ_JOBS (ninja -j).
set -uo pipefail

seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
fuzzdir=$root/fuzz
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
all_targets=(records config sshkey flags knownhosts text http service)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

case $seconds in
  '' | *[!0-9]*) echo "usage: fuzz/run.sh [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

cmake -S "$fuzzdir" -B "$build" -G Ninja >/dev/null || exit 1
ninja -C "$build" ${FUZZ_JOBS:+-j"$FUZZ_JOBS"} "${targets[@]/#/fuzz_}" || exit 1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/holt-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Temporary files of the targets (known-hosts files) go to the scratch
# directory, on a memory file system when there is one.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  tmp=$(mktemp -d /dev/shm/holt-fuzz.XXXXXX)
  trap 'rm -rf "$scratch" "$tmp"' EXIT
else
  tmp=$scratch/tmp
  mkdir -p "$tmp"
fi
export TMPDIR=$tmp
# UBSan findings stop the target (built with -fno-sanitize-recover) with a
# stack trace.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Reports with function names and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

# Shows an input: the text when it is printable, a hex dump otherwise.
show_input() {
  echo "---- input $1 ($(wc -c <"$1") bytes) ----"
  if [ -n "$(LC_ALL=C tr -d '[:print:][:space:]' <"$1" | head -c1 | od -An -c)" ]; then
    od -A x -t x1z -v "$1" | head -64
  else
    head -c 4096 "$1"
    echo
  fi
  echo "---- end of input ----"
}

# Shows a target's report from its first line (sanitizer, broken property,
# libFuzzer's own), without the shadow-memory legend.
show_report() {
  local start
  start=$(grep -n -m1 -E '==ERROR|runtime error|property failed|deadly signal|ERROR: libFuzzer' "$1" | cut -d: -f1)
  sed -n "${start:-1},\$p" "$1" | sed '/^Shadow bytes around/,/^==[0-9]*==ABORTING/d' | head -80
}

failed=()
summary=()
for t in "${targets[@]}"; do
  bin=$build/fuzz_$t
  corpus=$fuzzdir/corpus/$t
  work=$scratch/$t
  mkdir -p "$work/corpus" "$work/artifacts" "$corpus"
  echo "==== $t: regression pass over $(find "$corpus" -type f | wc -l) corpus files"
  mapfile -d '' files < <(find "$corpus" -type f -print0 | sort -z)
  if [ ${#files[@]} -gt 0 ]; then
    if ! "$bin" -artifact_prefix="$work/artifacts/" "${files[@]}" >"$work/regress.log" 2>&1; then
      show_report "$work/regress.log"
      bad=$(grep -o 'Running: .*' "$work/regress.log" | tail -1 | sed 's/^Running: //')
      [ -n "$bad" ] && [ -f "$bad" ] && show_input "$bad"
      echo "FAIL: $t: corpus input ${bad:-?} fails"
      failed+=("$t")
      summary+=("$t: regression pass FAILED on ${bad##*/}")
      continue
    fi
  fi

  echo "==== $t: fuzzing for ${seconds}s"
  cp -a "$corpus/." "$work/corpus/"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1
  rc=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/fuzz.log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log" | tail -1)
  cov=$(echo "$done_line" | grep -o 'cov: [0-9]*' | cut -d' ' -f2)
  ft=$(echo "$done_line" | grep -o 'ft: [0-9]*' | cut -d' ' -f2)
  if [ $rc -ne 0 ]; then
    show_report "$work/fuzz.log"
    for a in "$work"/artifacts/*; do
      [ -f "$a" ] || continue
      sum=$(sha1sum "$a" | cut -c1-40)
      dest=$corpus/regress-$sum
      cp "$a" "$dest"
      show_input "$dest"
      echo "FAIL: $t: crashing input saved as ${dest#"$root"/}"
    done
    failed+=("$t")
    summary+=("$t: FAILED after ${runs:-?} runs")
    continue
  fi
  echo "$done_line"
  summary+=("$t: ${seconds}s, ${runs:-?} runs, ${speed:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}, no crash")
done

echo
echo "==== fuzz summary"
printf '%s\n' "${summary[@]}"
passed=$((${#targets[@]} - ${#failed[@]}))
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
