#!/usr/bin/env bash
# Builds the engine, the native tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan, runs the native tests with leak detection and the
# Python tests against the sanitized module. Any sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/asan"

if [ "${KAVLE_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi

san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
py=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a shim
# -D_GLIBCXX_ASSERTIONS adds bounds checks to vector and span indexing.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS="$san -D_GLIBCXX_ASSERTIONS" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" \
  -DCMAKE_SHARED_LINKER_FLAGS="$san" \
  -DCMAKE_MODULE_LINKER_FLAGS="$san" \
  -DKAVLE_BUILD_TESTS=ON -DKAVLE_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$(nproc)"

# ASan and LeakSanitizer reports go to files, so that a report from a child process whose exit
# status a test tolerates is still seen. UBSan, combined with ASan, ignores log_path: the output
# of both runs is searched for its reports instead.
logs="$build/sanitizer-logs"
out="$build/sanitizer-output"
rm -rf "$logs" "$out"
mkdir -p "$logs" "$out"
# allocator_may_return_null: malloc() returns null as without the sanitizer (the FFT headroom
# probe relies on it); a failed operator new is still a report.
common="allocator_may_return_null=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export KAVLE_UNDER_SANITIZER=1

status=0
echo "== native tests (ASan, UBSan, LeakSanitizer)"
ASAN_OPTIONS="$common:detect_leaks=1:log_path=$logs/asan-native" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" 2>&1 | tee "$out/native.txt" || status=1

echo "== Python tests against the sanitized module"
asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
module_dir="$build/python"
module=$(ls "$module_dir"/kavle*.so)
# The interpreter and numpy are not instrumented: their leaks at exit are not ours.
run_py() {
  (cd "$root/tests/python" &&
    env LD_PRELOAD="$asan_rt:$ubsan_rt" PYTHONPATH="$module_dir" \
      ASAN_OPTIONS="$common:detect_leaks=0:log_path=$logs/asan-python" "$py" "$@")
}
imported=$(run_py -c 'import kavle; print(kavle.__file__)')
if [ "$(realpath "$imported")" != "$(realpath "$module")" ]; then
  echo "the Python tests would import $imported instead of $module" >&2
  exit 1
fi

run_py -m pytest -q -p no:cacheprovider -p no:benchmark --rootdir=. . 2>&1 | tee "$out/python.txt" || status=1

reports='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer'
if grep -E -q "$reports" "$out"/*.txt; then
  echo "== sanitizer reports in the test output" >&2
  grep -E -h -A3 "$reports" "$out"/*.txt >&2
  status=1
fi

if compgen -G "$logs/*" >/dev/null; then
  echo "== sanitizer reports" >&2
  for f in "$logs"/*; do
    echo "-- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED" >&2
else
  echo "sanitize: no sanitizer report, all tests passed"
fi
exit "$status"
