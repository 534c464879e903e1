#!/usr/bin/env bash
# Runs the benchmarks against a build directory and prints one table of figures.
# usage: bench/run.sh BUILD-DIR [kvbench options: --runs N --runs-10m N --quick-runs N --qt-10m
#                                                 --no-servers --no-10m]
# Figures only: nothing here fails on a figure.
set -euo pipefail
build=${1:?usage: run.sh BUILD-DIR [options]}
shift
cmake --build "$build" -j "$(nproc)" --target kvbench bench_bare_window bench_startprobe kvelorna >/dev/null
build=$(cd "$build" && pwd)
mkdir -p "$build/bench-data"
"$build/bench/kvbench" --build-dir "$build" --data-dir "$build/bench-data" "$@" | tee "$build/bench-data/last-run.txt"
