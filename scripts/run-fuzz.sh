#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a while.
# Usage: scripts/run-fuzz.sh [seconds-per-target]   (default 60)
# Exits non-zero when a target finds a crash or a broken invariant; the input that did it is
# left in build-fuzz/artifacts/.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
targets=(fuzz_statement fuzz_rules fuzz_realtext)

cmake -S "$root" -B "$build" -DKVELORNA_FUZZ=ON -DKVELORNA_TESTS=OFF -DKVELORNA_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
    # New inputs go to the build tree's corpus; the checked-in seeds are only read.
    mkdir -p "$build/corpus/$target"
    log="$build/$target.log"
    echo "== $target: ${seconds}s (full output in $log)"
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" \
        "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
        grep -E '^(Done|stat::)' "$log" || true
    else
        tail -n 40 "$log" >&2
        echo "== $target FAILED (input in $build/artifacts/)" >&2
        status=1
    fi
done
exit "$status"
