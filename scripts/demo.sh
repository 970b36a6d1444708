#!/bin/sh
# Installs what is missing, builds corvsetup.exe and runs it on a demo
# installation under Wine, in a throwaway prefix that is removed afterwards.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-packages.sh cmake ninja-build python3 g++-mingw-w64-x86-64 mingw-w64-tools wine wine64

cmake --preset windows
cmake --build --preset windows --target corvsetup e2e_runner
exec python3 scripts/demo.py
