#!/usr/bin/env bash
# Builds the whole test suite a second time with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs it. Any report fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-asan}
jobs=$(nproc)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKVELORNA_SANITIZE=ON -DKVELORNA_BENCH=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs"
supp="$here/tests/sanitizers"
# intercept_tls_get_addr=0: GCC 12's runtime takes a thread-local block of a library loaded later
# (the server drivers) for one with a header of an old C library when the block happens to start
# 16 bytes past a page boundary, and reads the two words before it as its bounds; the leak check
# at exit then dies in its tracer ("Tracer caught signal 11") now and then, with no leak at all.
export ASAN_OPTIONS="suppressions=$supp/asan.supp:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
"$here/scripts/run-tests.sh" "$build" "$jobs"
