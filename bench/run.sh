#!/bin/sh
# The benchmark: builds corvsetup.exe, the simulated-Windows counter and the
# benchmark's own Windows programs, then times every operation under Wine,
# side by side with its floor, in one throwaway prefix holding the demo
# installation. Prints the figures and writes the summary to bench/RESULTS.md.
#
# Run as root on a Debian machine; what is missing is installed first.
#   BENCH_REPS       timed runs of each program per operation (default 21)
#   BENCH_HELD_REPS  the same with a file held, where the tool pauses (default 5)
#   BENCH_CPU        the one CPU that every Wine process runs on (default: the last)
set -eu
cd "$(dirname "$0")/.."
repo="$(pwd)"

reps="${BENCH_REPS:-21}"
held_reps="${BENCH_HELD_REPS:-5}"
cpu="${BENCH_CPU:-$(($(nproc) - 1))}"
export BENCH_CPU="$cpu"

sh scripts/install-packages.sh cmake ninja-build g++ googletest python3 make \
  g++-mingw-w64-x86-64 mingw-w64-tools wine wine64

echo "== building"
logs="$repo/build/bench-logs"
mkdir -p "$logs"
build() {  # name, then the command; its output goes to a log shown on failure
  name="$1"
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    cat "$logs/$name.log" >&2
    echo "bench: $name failed" >&2
    exit 1
  fi
}
build windows-configure cmake --preset windows -B build/windows-bench
build windows-build cmake --build build/windows-bench -j2 --target corvsetup e2e_rstrtmgr e2e_library
build host-configure cmake --preset host -B build/host-bench
build host-build cmake --build build/host-bench -j2 --target bench_sim_calls
build bench-programs make -C bench/win -j2 OUT="$repo/build/bench-win"

echo "== counting calls in the simulated Windows"
results="$repo/build/bench-results"
rm -rf "$results"
mkdir -p "$results"
build/host-bench/bench/bench_sim_calls --tsv >"$results/sim.tsv"

echo "== preparing a Wine prefix"
work="$repo/build/bench-wine"
rm -rf "$work"
mkdir -p "$work/home"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all HOME="$work/home"
# No offer to fetch Mono or Gecko; no menu entries written to the host.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
# Output to a file: a first session's services can hold a pipe open.
wineboot -i >"$logs/wineboot.log" 2>&1
wineserver -w

# The tests' own Restart Manager beside Wine's: the launcher picks it, through
# DllOverrides, for the rows whose holder can be closed.
rm -f "$WINEPREFIX/drive_c/windows/system32/rstrtmgr.dll"
cp build/windows-bench/rstrtmgr.dll "$WINEPREFIX/drive_c/windows/system32/rstrtmgr.dll"

app='C:\Program Files\Halvorn Software\Corvane'
app_host="$WINEPREFIX/drive_c/Program Files/Halvorn Software/Corvane"
# The product's layout: the tool (and its floors) beside Corvane.tlb in <AppPath>\program.
mkdir -p "$app_host/program" "$WINEPREFIX/drive_c/bench"
cp build/windows-bench/corvsetup.exe build/bench-win/floor_*.exe build/bench-win/Corvane.tlb "$app_host/program/"
cp build/bench-win/launcher.exe "$WINEPREFIX/drive_c/bench/"
# The image every copy of a library is made from: a real DLL that a holder can load.
cp build/windows-bench/e2e_library.dll "$WINEPREFIX/drive_c/bench/library.dll"

echo "== timing under Wine on CPU $cpu ($reps runs per program, $held_reps with a file held)"
# One session for every run, its server and services on the same CPU as the
# programs: a round trip to a server on another CPU costs more than the work.
pin="taskset -c $cpu"
$pin wineserver -p
$pin wine 'C:\bench\launcher.exe' run "$app" 'C:\bench\out' "$reps" "$held_reps" \
  >"$logs/launcher.log" 2>&1 || {
  cat "$logs/launcher.log" >&2
  echo "bench: the launcher failed" >&2
  exit 1
}
[ -s "$logs/launcher.log" ] && cat "$logs/launcher.log" >&2
wineserver -k
wineserver -w
cp "$WINEPREFIX/drive_c/bench/out/"* "$results/"

python3 bench/report.py "$results" "$results/sim.tsv" build/windows-bench/corvsetup.exe bench/RESULTS.md
