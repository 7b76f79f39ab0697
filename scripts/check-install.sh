#!/usr/bin/env bash
# Checks the installed package as a client sees it:
#   bash scripts/check-install.sh [BUILD_DIR]   (default build/release, built already)
# installs BUILD_DIR into a temporary prefix, checks what is in place (and that
# the build's stand-in host loads the installed plug-in), compiles
# each installed header on its own against the installed tree only, then
# builds the README's client (examples/install_client) against the prefix,
# once with find_package and once with pkg-config, and runs both.
#   bash scripts/check-install.sh --readme-only
# only checks that the README quotes the client's files as they are.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
client_dir=$here/examples/install_client
fail() { echo "check-install: $*" >&2; exit 1; }

# The README quotes a file in the fenced block after "<!-- quoted: PATH -->".
check_readme() {
  local file quoted
  for file in examples/install_client/main.cpp examples/install_client/CMakeLists.txt; do
    quoted=$(awk -v mark="<!-- quoted: $file -->" '
      $0 == mark { found = 1; getline; inside = 1; next }
      inside && $0 == "```" { exit }
      inside { print }
      END { if (!found) exit 1 }' "$here/README.md") || fail "README.md does not quote $file"
    diff -u --label "README.md ($file)" --label "$file" <(printf '%s\n' "$quoted") "$here/$file" \
      || fail "README.md's copy of $file differs from the file"
  done
}

check_readme
if [ "${1:-}" = "--readme-only" ]; then exit 0; fi

build=$(cd "${1:-$here/build/release}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/holx-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== installing $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

pc=$(find "$prefix" -path '*/pkgconfig/holx.pc' | head -n 1)
[ -n "$pc" ] || fail "no holx.pc installed"
libdir=$(dirname "$(dirname "${pc#"$prefix"/}")")
for f in include/holx/hdk.h "$libdir/libholx_api.a" "$libdir/libholx_platform_shared.so" \
         "$libdir/cmake/HOLX/HOLXConfig.cmake" "$libdir/holx/plugins/HOLX.so"; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
if grep -q '^HOLX_BUILD_MENU:BOOL=ON' "$build/CMakeCache.txt"; then
  for f in bin/runtime share/applications/holx-runtime.desktop; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
  done
fi
if find "$prefix" -name 'holx_host*' | grep -q .; then fail "the stand-in host is installed"; fi
# The plug-in finds the platform library of the prefix.
if ldd "$prefix/$libdir/holx/plugins/HOLX.so" | grep -q 'not found'; then
  ldd "$prefix/$libdir/holx/plugins/HOLX.so"; fail "the plug-in misses a library"
fi
# The stand-in host of the build tree lists the installed plug-in's classes.
if [ -x "$build/host/holx_host" ]; then
  "$build/host/holx_host" "$prefix/$libdir/holx/plugins/HOLX.so" >"$work/host.log" 2>&1 \
    || { cat "$work/host.log"; fail "the installed plug-in does not load"; }
fi

echo "== every installed header compiles on its own"
cd "$work"  # a quoted include of the compiled text looks in the current folder first
(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort) >"$work/headers"
failed=0
while read -r header; do
  if ! printf '#include "%s"\n' "$header" | g++ -std=c++20 -fsyntax-only -I"$prefix/include" -x c++ - 2>"$work/header.log"; then
    echo "-- $header:"; cat "$work/header.log"; failed=1
  elif [ -s "$work/header.log" ]; then
    echo "-- $header (warnings):"; cat "$work/header.log"
  fi
done <"$work/headers"
[ $failed -eq 0 ] || fail "an installed header does not compile on its own"

expected=$(printf 'Plum 30\nPear 20\nApple 10')
run_client() {  # program, database path
  local out
  out=$("$1" "$2") || fail "$1 failed"
  [ "$out" = "$expected" ] || fail "$1 printed:"$'\n'"$out"
}

echo "== the client with find_package"
cp -r "$client_dir" "$work/client"
if ! { cmake -S "$work/client" -B "$work/client-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
       && cmake --build "$work/client-build"; } >"$work/client.log" 2>&1; then
  cat "$work/client.log"; fail "the find_package build failed"
fi
run_client "$work/client-build/fruit_client" "$work/fruit-cmake"

echo "== the client with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --validate holx || fail "holx.pc is not valid"
# shellcheck disable=SC2046  # pkg-config's flags are split into words
(cd "$work/client" && g++ -std=c++20 main.cpp -o fruit_client $(pkg-config --cflags --libs --static holx)) \
  || fail "the pkg-config build failed"
run_client "$work/client/fruit_client" "$work/fruit-pkg-config"

echo "== the installed package works both ways"
