#!/usr/bin/env bash
# Installs what building and testing kavle needs on a Debian machine (as root); does nothing
# for what is already there.
set -euo pipefail

apt_packages=(g++ cmake ninja-build pkg-config libfftw3-dev libgtest-dev python3-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A Python that is not Debian's brings its own headers; cmake may come from pip.
if [ ${#missing[@]} -gt 0 ]; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in
      python3-dev) python3 -c 'import sysconfig,os,sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"],"Python.h")))' || filtered+=("$p") ;;
      cmake) command -v cmake >/dev/null || filtered+=("$p") ;;
      ninja-build) command -v ninja >/dev/null || filtered+=("$p") ;;
      g++) command -v g++ >/dev/null || filtered+=("$p") ;;
      *) filtered+=("$p") ;;
    esac
  done
  if [ ${#filtered[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${filtered[@]}" >/dev/null
  fi
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.10" pytest numpy abi3audit atheris
