#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs its main job.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orlin-mail-engined
exec build/release/src/daemon/orlin-mail-engined --version
