#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs its main job: a short scripted host
# session against a fresh encrypted database in a temporary folder (add an account, list
# the accounts, read its settings, search the local index). Each event the daemon sends is
# printed as one JSON line on standard output; the daemon's diagnostics go to standard error.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orlin-mail-engined orlin_host_session
exec build/release/tests/e2e/orlin_host_session build/release/src/daemon/orlin-mail-engined
