#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset asan >/dev/null
cmake --build --preset asan
# Whole-daemon tests spend most of their time waiting on peers and child processes, so run
# at least four at once even on a two-core machine; the slowest are scheduled first.
jobs="$(nproc)"
if [ "$jobs" -lt 4 ]; then jobs=4; fi
ctest --preset asan -j "$jobs"
