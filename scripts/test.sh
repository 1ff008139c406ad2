#!/usr/bin/env bash
# Every test: set up; build and run the native tests; the native tests again at every x86-64
# instruction-set level and cross-built for aarch64, both under qemu, with every stage compared
# between them; install kavle and run the Python tests (the leak test at full length); the same
# tests under AddressSanitizer and UBSan; then the fuzzers of the engine (libFuzzer) and of the
# Python boundary (atheris), a minute each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/native -G Ninja -DKAVLE_BUILD_PYTHON=OFF -DKAVLE_BUILD_TESTS=ON >/dev/null
cmake --build build/native -j "$(nproc)"
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
KAVLE_SKIP_SETUP=1 bash scripts/levels.sh
bash scripts/cross_aarch64.sh
bash scripts/install.sh
# Run from outside the source tree so that the installed module is the one imported.
(cd tests/python && KAVLE_LEAK_CALLS=100000 python3 -m pytest -q -p no:cacheprovider -p no:benchmark .)
KAVLE_SKIP_SETUP=1 bash scripts/sanitize.sh
KAVLE_SKIP_SETUP=1 bash scripts/fuzz.sh "${KAVLE_FUZZ_SECONDS:-60}"
bash scripts/fuzz_python.sh "${KAVLE_FUZZ_SECONDS:-60}"
