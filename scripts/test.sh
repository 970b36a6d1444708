#!/bin/sh
# Installs what is missing, then builds and runs every test: the host build
# against the simulated Windows (sanitizers on), the fuzzers for a bounded
# time, then corvsetup.exe itself, its image and its runs under Wine (among
# them README.md's NSIS installer, which needs makensis, and its Windows
# Installer package, which needs wixl, and its signed build, which needs
# osslsigncode and openssl).
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-packages.sh cmake ninja-build g++ googletest libgtest-dev clang libclang-rt-14-dev ccache python3 \
  g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 nsis wixl osslsigncode openssl

jobs="$(nproc)"
for preset in host fuzz windows; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
