#!/usr/bin/env bash
# Cross-builds the engine, the module and the native tests for Linux on aarch64 with Debian's cross compiler
# and arm64 libraries, in build/aarch64, and runs the tests under qemu's user-mode emulator (the
# tests' child processes too); then compares every stage of a force evaluation with this
# machine's. On a Debian machine, as root: adds the arm64 architecture and installs what is
# missing.
#   scripts/cross_aarch64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/aarch64"

packages=(g++-aarch64-linux-gnu libfftw3-dev:arm64 libgtest-dev:arm64 libpython3-dev:arm64 qemu-user-static)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get update -qq
  # A source restricted to other architectures ("Architectures:" in /etc/apt/sources.list.d,
  # "[arch=...]" in sources.list) has no arm64 packages to offer.
  if [ "$(apt-cache policy libfftw3-dev:arm64 | sed -n 's/^ *Candidate: //p')" = "" ] ||
     [ "$(apt-cache policy libfftw3-dev:arm64 | sed -n 's/^ *Candidate: //p')" = "(none)" ]; then
    echo "cross_aarch64: no arm64 packages in the apt sources; allow arm64 in their Architectures" >&2
    exit 1
  fi
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The module is built against the headers of Debian's arm64 Python, of the version of Debian's
# own interpreter here; it is built, not run.
debian_python=/usr/bin/python3
python_include=$("$debian_python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DKAVLE_BUILD_PYTHON=ON -DKAVLE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$debian_python" -DPython_INCLUDE_DIR="$python_include" >/dev/null
cmake --build "$build" -j "$(nproc)"
# The toolchain file names the emulator: ctest runs every test under it, and the tests start their
# child processes under it as well.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The stages on aarch64 against this machine's build; the emulator as in the toolchain file.
host="$root/build/native"
cmake -S . -B "$host" -G Ninja -DKAVLE_BUILD_PYTHON=OFF -DKAVLE_BUILD_TESTS=ON >/dev/null
cmake --build "$host" --target kavle_probe >/dev/null
stages="$build/stages"
rm -rf "$stages"
python3 scripts/compare_stages.py record "$stages/$(uname -m)" "$host/tests/native/kavle_probe"
python3 scripts/compare_stages.py record "$stages/aarch64" \
  qemu-aarch64-static -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib \
  "$build/tests/native/kavle_probe"
python3 scripts/compare_stages.py compare "$stages/$(uname -m)" "$stages/aarch64"
