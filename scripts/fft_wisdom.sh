#!/usr/bin/env bash
# Rebuilds src/fft_wisdom.cpp, the FFTW wisdom compiled into the engine, on this machine.
# The engine never times anything itself: this is where its plans are chosen, once, offline.
# Run it on a quiet machine; it takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(mktemp -d)
trap 'rm -rf "$tool"' EXIT
g++ -std=c++20 -O2 -Isrc scripts/fft_wisdom/generate.cpp -o "$tool/generate" $(pkg-config --cflags --libs fftw3f)
"$tool/generate" > "$tool/fft_wisdom.cpp"
mv "$tool/fft_wisdom.cpp" src/fft_wisdom.cpp
