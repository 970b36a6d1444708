#!/bin/sh
# Installs what is missing, then builds and runs every test of both presets:
# the host build against the simulated Windows, then corvsetup.exe under Wine.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-packages.sh cmake ninja-build g++ googletest clang ccache python3 \
  g++-mingw-w64-x86-64 mingw-w64-tools wine wine64

jobs="$(nproc)"
for preset in host windows; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
