#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang (libFuzzer, address and undefined
# behaviour sanitizers) and runs each of them for a given time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 60); TARGET names pick targets
# (platform_options, command_line, device_answers, terminal_renderer; default
# all).  The terminal renderer runs once for each terminal description in
# $FUZZ_TERMS (default "xterm-256color vt100").  Each target grows its corpus
# in build-fuzz/corpus/<target> from the seeds in fuzz/corpus/<target>;
# whatever it finds lands in build-fuzz/artifacts/<target>/.  The last lines
# are the figures: target, seconds, executions, corpus entries, result.
# Exit code 1 when any target found a crash, a hang or a failed check.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(platform_options command_line device_answers terminal_renderer)
terms=${FUZZ_TERMS:-xterm-256color vt100}
build=${FUZZ_BUILD:-$here/build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (apt-get install clang libclang-rt-dev)" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENDA_FUZZ=ON -DQUENDA_SANITIZE=ON -DQUENDA_WERROR=ON -DBUILD_TESTING=OFF -DQUENDA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
failed=0
run_one() {  # name label [env...]
  local name=$1 label=$2
  shift 2
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name log=$build/fuzz-$label.log
  mkdir -p "$corpus" "$artifacts"
  local max_len=4096
  [ "$name" = terminal_renderer ] && max_len=4100
  local rc=0
  # -timeout is a guard against a hang (one input that does not end), not a
  # measure of speed.
  env "$@" "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=120 -max_len=$max_len \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$here/fuzz/corpus/$name" \
    >"$log" 2>&1 || rc=$?
  local execs corpus_n result
  execs=$(grep -a '^stat::number_of_executed_units:' "$log" | awk '{print $2}' | tail -1 || true)
  corpus_n=$(find "$corpus" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    result="FOUND (exit $rc; see $log and $artifacts)"
    failed=1
    grep -a -E 'FUZZ CHECK FAILED|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY' "$log" | head -5 >&2 || true
  fi
  summary+=("$(printf '%-34s %6ss %10s executions %6s corpus  %s' "$label" "$seconds" "${execs:-0}" "$corpus_n" "$result")")
}

for t in "${targets[@]}"; do
  if [ "$t" = terminal_renderer ]; then
    for term in $terms; do run_one "$t" "$t($term)" QUENDA_FUZZ_TERM="$term"; done
  else
    run_one "$t" "$t"
  fi
done

echo "fuzzing, ${seconds} s per target:"
printf '  %s\n' "${summary[@]}"
exit $failed
