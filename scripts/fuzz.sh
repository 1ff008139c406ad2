#!/usr/bin/env bash
# Builds the engine's libFuzzer targets (fuzz/) with clang, AddressSanitizer and UBSan in
# build/fuzz, replays the saved reproducers in fuzz/regressions/<target>/, then runs every target
# at once for a bounded time. Prints the number of inputs each target tried and exits non-zero on
# any crash, sanitizer report or oracle failure.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
build="$root/build/fuzz"
targets=(engine_fuzz short_range_fuzz fft_fuzz)

if [ "${KAVLE_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi

# libFuzzer comes with clang's runtime; clang 15 or later is needed for <source_location>.
clang_version=19
packages=()
for p in "clang-$clang_version" "libclang-rt-$clang_version-dev"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || packages+=("$p")
done
if [ ${#packages[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${packages[@]}" >/dev/null
fi

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="clang++-$clang_version" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The engine's fault reports on fd 2 are part of its contract but would flood the output:
# -close_fd_mask=2 discards them, while libFuzzer, the sanitizers and the oracles still report.
export KAVLE_NUM_THREADS=2
flags=(-close_fd_mask=2 -print_final_stats=1 -timeout=30 -rss_limit_mb=4096)
logs="$build/logs"
mkdir -p "$logs" "$build/artifacts"

failed=()
for t in "${targets[@]}"; do
  saved=("$root/fuzz/regressions/$t"/*)
  [ -e "${saved[0]}" ] || continue
  if ! "$build/$t" "${flags[@]}" "${saved[@]}" >"$logs/$t.regressions.txt" 2>&1; then
    echo "$t: a saved reproducer fails" >&2
    tail -n 40 "$logs/$t.regressions.txt" >&2
    failed+=("$t")
  fi
done

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  "$build/$t" "${flags[@]}" -max_total_time="$seconds" -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" >"$logs/$t.txt" 2>&1 &
  pids+=($!)
done

for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.txt" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    echo "$t: ${runs:-?} inputs in ${seconds} s, no crash"
  else
    echo "$t: FAILED (exit $rc) after ${runs:-?} inputs; log $logs/$t.txt" >&2
    grep -E -A 30 'oracle failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|deadly signal|Test unit written' \
      "$logs/$t.txt" | head -n 80 >&2 || tail -n 40 "$logs/$t.txt" >&2
    failed+=("$t")
  fi
done

# A target fails when a saved reproducer or the fuzzing run fails.
failing=$(printf '%s\n' "${failed[@]}" | sort -u | grep -c . || true)
echo "fuzz: $((${#targets[@]} - failing)) passed, $failing failed"
[ "$failing" -eq 0 ]
