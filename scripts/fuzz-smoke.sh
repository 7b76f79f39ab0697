#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one briefly from its seed
# corpus (fuzz/corpus/<target>/ when present). A crash fails the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || echo 4)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOLX_SANITIZE=ON -DHOLX_BUILD_FUZZ=ON -DHOLX_BUILD_TESTS=OFF -DHOLX_BUILD_MENU=ON
cmake --build build/fuzz -j "$jobs"

for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 -timeout=10 -rss_limit_mb=2048 \
    "$work" "${seeds[@]}" > "build/fuzz/$name.log" 2>&1 || { tail -50 "build/fuzz/$name.log"; exit 1; }
done
