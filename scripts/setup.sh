#!/usr/bin/env bash
# Set-up, build and run for a fresh Debian machine.
#   bash scripts/setup.sh run    install what is missing, build, run the example client
#   bash scripts/setup.sh test   install what is missing, build twice (plain and with
#                                AddressSanitizer + UndefinedBehaviorSanitizer), run every test,
#                                check the installed package (scripts/check-install.sh)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 4)

# Debian packages the build and the tests need.
packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libexpat1-dev libjpeg62-turbo-dev libonig-dev libicu-dev libssl-dev
  libgtk-3-dev libgstreamer1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  xvfb xauth
  libsqlite3-dev
)
test_packages=(clang libclang-rt-14-dev)

install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # dir
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 900
}

case "${1:-}" in
  run)
    install_missing "${packages[@]}"
    configure_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ./build/release/examples/hdk_shop build/shop
    ;;
  test)
    install_missing "${packages[@]}" "${test_packages[@]}"
    # The benchmarks are built (not run) so that they keep compiling.
    configure_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLX_BUILD_BENCH=ON
    run_tests build/release
    bash scripts/check-install.sh build/release
    configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DHOLX_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build/asan
    if [ -x scripts/fuzz-smoke.sh ]; then bash scripts/fuzz-smoke.sh; fi
    ;;
  *)
    echo "usage: bash scripts/setup.sh run|test" >&2
    exit 2
    ;;
esac
