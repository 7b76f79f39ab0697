#!/usr/bin/env bash
# Builds the fuzz targets with clang (the engine's libraries instrumented as
# well) and runs each one for the given seconds (default 300), several at a
# time, from its committed seeds (fuzz/corpus/<target>/) and the corpus kept
# under build/fuzz/corpus/<target>/, which grows from run to run. Crashes are
# written to build/fuzz/artifacts/<target>/; any crash fails the run.
#   bash scripts/fuzz-campaign.sh [seconds] [target ...]
# FUZZ_PARALLEL sets how many targets run at once (default 4); FUZZ_KEEP_GOING=1
# lets each target go on past a crash (every crash is still written and fails
# the run).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${1:-300}
shift || true
parallel=${FUZZ_PARALLEL:-4}
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 6 ] && jobs=6

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOLX_SANITIZE=ON -DHOLX_BUILD_FUZZ=ON -DHOLX_BUILD_TESTS=OFF -DHOLX_BUILD_MENU=ON > build/fuzz-configure.log
cmake --build build/fuzz -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] && targets+=("$(basename "$target")")
  done
fi

keep_going=()
[ "${FUZZ_KEEP_GOING:-0}" = 1 ] && keep_going=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

# What a run left that is a fault: crashes, leaks, timeouts and running out
# of memory. A unit that was only slow (a busy machine) is not one.
findings() {  # artifacts folder
  ls "$1" | grep -cv '^slow-unit-' || true
}

run_one() {  # name
  local name=$1
  local work="build/fuzz/corpus/$name" artifacts="build/fuzz/artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  local flags=()
  # The targets that open a whole database set cover much of the engine in
  # each run: the entropic schedule's bookkeeping would take most of the time.
  case "$name" in
    fuzz_database_set | fuzz_table_files | fuzz_sortmap) flags=(-entropic=0) ;;
  esac
  # The program by its absolute path: a forking run starts it again from
  # wherever the target has moved to.
  local before after
  before=$(findings "$artifacts")
  if "$here/build/fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      "${flags[@]}" "${keep_going[@]}" -artifact_prefix="$artifacts" "$work" "${seeds[@]}" > "build/fuzz/$name.log" 2>&1 &&
      after=$(findings "$artifacts") && [ "$after" -le "$before" ]; then
    echo "$name: $(grep -oE '^#[0-9]+' "build/fuzz/$name.log" | tail -1 | tr -d '#') runs, no crash"
  else
    echo "$name: FAILED (build/fuzz/$name.log)"
    tail -60 "build/fuzz/$name.log"
    return 1
  fi
}

failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
