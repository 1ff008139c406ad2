#!/usr/bin/env bash
# Every test: set up, build and run the native tests, install kavle and run the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/native -G Ninja -DKAVLE_BUILD_PYTHON=OFF -DKAVLE_BUILD_TESTS=ON >/dev/null
cmake --build build/native -j "$(nproc)"
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
bash scripts/install.sh
# Run from outside the source tree so that the installed module is the one imported.
cd tests/python
python3 -m pytest -q -p no:cacheprovider -p no:benchmark .
