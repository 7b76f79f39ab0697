#!/usr/bin/env bash
# Checks the kernel's layout: each sub-folder of kernel/ includes headers only
# of itself and of the folders below it, and no source together with its
# header passes 1,500 lines. Prints every breach and exits non-zero on one.
#   bash scripts/check-layers.sh [kernel-folder]
set -euo pipefail
kernel=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/kernel"}
layers=(base storage index fields tables tasks)
max_lines=1500

rank() {  # layer name -> position, -1 when unknown
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

status=0
for layer in "${layers[@]}"; do
  own=$(rank "$layer")
  [ -d "$kernel/$layer" ] || { echo "missing folder: kernel/$layer"; status=1; continue; }
  for file in "$kernel/$layer"/*.h "$kernel/$layer"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r used; do
      other=$(rank "$used")
      if [ "$other" -lt 0 ] || [ "$other" -gt "$own" ]; then
        echo "kernel/$layer/$(basename "$file") includes from kernel/$used"
        status=1
      fi
    done < <(sed -n 's|^#include "kernel/\([a-z]*\)/.*|\1|p' "$file" | sort -u)
  done
  for source in "$kernel/$layer"/*.cpp; do
    [ -e "$source" ] || continue
    header=${source%.cpp}.h
    lines=$(wc -l < "$source")
    [ -e "$header" ] && lines=$((lines + $(wc -l < "$header")))
    if [ "$lines" -gt "$max_lines" ]; then
      echo "kernel/$layer/$(basename "${source%.cpp}") has $lines lines with its header (at most $max_lines)"
      status=1
    fi
  done
done
# Nothing may stay at the top of the kernel folder but its build file.
for stray in "$kernel"/*.h "$kernel"/*.cpp; do
  [ -e "$stray" ] && { echo "outside the layers: kernel/$(basename "$stray")"; status=1; }
done
exit $status
