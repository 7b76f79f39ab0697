#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one briefly (FUZZ_SECONDS,
# default 15) from its seed corpus (fuzz/corpus/<target>/ when present). A
# crash fails the run. A longer campaign: scripts/fuzz-campaign.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exec bash "$here/scripts/fuzz-campaign.sh" "${FUZZ_SECONDS:-15}"
