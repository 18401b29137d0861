#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs its main job: a private Dovecot on
# 127.0.0.1 seeded with the sample mailbox, and the daemon on a fresh encrypted database
# driven as a host drives it (add the IMAP account and confirm the server's loopback
# certificate, first sync, local search, thread read, a star and a move that the server
# shows through doveadm). Every event is printed as one JSON line, then a short summary.
#
#   bash scripts/run.sh [--messages N]      (default 300 sample messages)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orlin-mail-engined orlin_host_session

# Everything of the session lives here; Dovecot's mail processes run as the mail user,
# which must reach it.
work=$(mktemp -d /tmp/orlin-run-XXXXXX)
chmod 755 "$work"
cleanup() {
  # The driver stops its Dovecot itself; one left behind by a signal is stopped here by its
  # configuration.
  for conf in "$work"/*/dovecot.conf; do
    [ -f "$conf" ] && /usr/sbin/dovecot -c "$conf" stop 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
TMPDIR="$work" build/release/tests/e2e/orlin_host_session \
  build/release/src/daemon/orlin-mail-engined "$@"
