#!/usr/bin/env bash
# Builds the program and its QtTest programs once more with ThreadSanitizer and runs those of the
# engine, the platform and the units (the layers with threads: a connection's own thread, the
# reading ahead, the interrupts). The shell tests of the real program are not run here. The first
# race ends the test program that found it, which fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-tsan}
jobs=${2:-$(nproc)}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVELORNA_TSAN=ON -DKVELORNA_BENCH=OFF \
  -DKVELORNA_FUZZ=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR="${WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs"
# What Qt and GLib do inside themselves is not judged (tests/sanitizers/tsan.supp). A program
# that forks while it has threads and then starts one dies (die_after_fork, on by default).
export TSAN_OPTIONS="suppressions=$here/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
cd "$build"
ctest --output-on-failure -j "$jobs" -L '^(engine|platform|units)$'
