#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs its main job.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orlin-mail-engined orlin_host_session
# Starts the daemon on a fresh encrypted database in a temporary folder and plays a short
# host session against it; every event is printed as one JSON line.
exec build/release/tests/e2e/orlin_host_session build/release/src/daemon/orlin-mail-engined
