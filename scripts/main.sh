#!/usr/bin/env bash
# The main job: set up, install kavle and compute the Madelung constant of rock salt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh
python3 examples/madelung.py
