#!/usr/bin/env bash
# Runs the native and the Python tests once more at every instruction-set level of x86-64, on
# this one machine:
# under qemu's user-mode emulator with processor models that hide what a level must not use
# (Nehalem: no AVX, no FMA; Haswell without AVX2: FMA; Haswell: AVX2 and FMA), so that every form
# of every kernel runs whatever the processor here. (The child interpreters that some Python tests
# start run on this machine's processor.) Then compares the results of every stage
# between the levels and this machine: bit for bit where the engine's own operations decide them,
# to rounding for the whole evaluation, where FFTW's choice of codelets for the processor takes
# part. Builds in build/levels.
#   scripts/levels.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/levels"

if [ "${KAVLE_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
if [ "$(uname -m)" != x86_64 ]; then
  echo "levels: the levels are those of x86-64; this machine is $(uname -m)" >&2
  exit 1
fi
if ! command -v qemu-x86_64-static >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq qemu-user-static >/dev/null
fi

# Haswell less what qemu's emulation lacks: it would warn on standard error at every start, and
# with TSX advertised glibc's locks would try transactions that the emulation cannot run.
haswell="Haswell,-pcid,-x2apic,-tsc-deadline,-hle,-rtm,-invpcid"
# level=model, the level being the one the engine must choose under that model.
levels=("portable=Nehalem" "fma=$haswell,-avx2" "avx2=$haswell")
probe="$build/tests/native/kavle_probe"
py=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a shim
stages="$build/stages"
rm -rf "$stages"
status=0
for entry in "${levels[@]}"; do
  level=${entry%%=*}
  model=${entry#*=}
  echo "== native and Python tests under qemu -cpu $model (level $level)"
  start=$SECONDS
  # One build for every level: only the launcher of the tests and of their child processes changes.
  cmake -S . -B "$build" -G Ninja -DKAVLE_BUILD_PYTHON=ON -DKAVLE_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" \
    "-DCMAKE_TEST_LAUNCHER=qemu-x86_64-static;-cpu;$model" >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1
  (cd tests/python && PYTHONPATH="$build/python" qemu-x86_64-static -cpu "$model" "$py" \
    -m pytest -q -p no:cacheprovider -p no:benchmark .) || status=1
  python3 scripts/compare_stages.py record "$stages/$level" qemu-x86_64-static -cpu "$model" "$probe"
  chosen=$(sed -n 's/^level=//p' "$stages/$level/16.txt")
  if [ "$chosen" != "$level" ]; then
    echo "levels: under -cpu $model the engine chose $chosen, not $level" >&2
    status=1
  fi
  echo "== level $level: $((SECONDS - start)) s"
done

echo "== every stage at every level against this machine"
python3 scripts/compare_stages.py record "$stages/host" "$probe"
python3 scripts/compare_stages.py compare "$stages/host" "$stages"/{portable,fma,avx2} || status=1

if [ "$status" -ne 0 ]; then
  echo "levels: FAILED" >&2
else
  echo "levels: every level passed, and the stages agree"
fi
exit "$status"
