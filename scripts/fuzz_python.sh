#!/usr/bin/env bash
# Fuzzes kavle's Python boundary for a bounded time: scripts/fuzz_python.sh [seconds] (60 by
# default). Uses the kavle that python3 imports (the installed one, or one on PYTHONPATH). Prints
# the number of inputs tried and exits non-zero on any failure, with the tail of the log and the
# failing input.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
harness="$PWD/fuzz/python/boundary_fuzz.py"

python3 -c 'import atheris' 2>/dev/null ||
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore atheris

work="$(mktemp -d)"
log="$work/fuzz.log"
status=0
# The engine's fault reports go to standard error, one for every fault the fuzzer provokes: keep
# them, with libFuzzer's output, in the log. Two workers are enough to exercise the pool, and the
# calls are quicker with fewer threads to wake.
(cd "$work" && KAVLE_NUM_THREADS="${KAVLE_NUM_THREADS:-2}" KAVLE_FUZZ_STATS="$work/stats.json" \
  timeout --signal=KILL $((seconds + 300)) python3 "$harness" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -len_control=0 -max_len=1024 \
    -print_final_stats=1 -artifact_prefix="$work/" 2>"$log") || status=$?

runs="$(grep -aoE '^Done [0-9]+ runs' "$log" | tail -n 1 | cut -d' ' -f2 || true)"
if [ -z "$runs" ]; then
  runs="$(grep -aoE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)"
fi
echo "fuzz_python: ${runs:-0} inputs tried in about ${seconds} s"
if [ -f "$work/stats.json" ]; then
  python3 -c 'import json,sys; print("  " + ", ".join(f"{k} {v}" for k, v in sorted(json.load(open(sys.argv[1])).items())))' \
    "$work/stats.json"
fi

if [ "$status" -ne 0 ] || ! grep -aq '^Done [0-9]* runs' "$log"; then
  echo "fuzz_python: FAILED (exit status $status); the end of the log:"
  tail -n 80 "$log"
  for input in "$work"/crash-* "$work"/timeout-* "$work"/oom-*; do
    [ -f "$input" ] || continue
    echo "failing input $(basename "$input") (base64; replay with: boundary_fuzz.py FILE):"
    base64 "$input"
  done
  echo "fuzz_python: log and inputs kept in $work"
  exit 1
fi
rm -rf "$work"
