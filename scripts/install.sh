#!/usr/bin/env bash
# Builds the wheel (stable ABI, cp310-abi3), checks it with abi3audit and installs it.
set -euo pipefail
cd "$(dirname "$0")/.."
rm -rf dist
python3 -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation -w dist .
python3 -m abi3audit --strict --summary dist/kavle-*.whl
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --force-reinstall --no-deps dist/kavle-*.whl
