#!/bin/sh
# The plug-in exports exactly its five functions.
set -eu
want="DllCanUnloadNow DllGetClassForm DllGetClassInfo DllGetClassObject DllGetInterface"
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exports of $1: $got"
  echo "expected: $want"
  exit 1
fi
echo "1 passed, 0 failed"
