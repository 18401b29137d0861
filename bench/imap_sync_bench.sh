#!/usr/bin/env bash
# The IMAP sync benchmark: the daemon against mbsync on one seeded corpus in one private
# Dovecot on 127.0.0.1, in one run (release build). Not part of CI: the full corpus takes
# minutes.
#
#   bash bench/imap_sync_bench.sh [--messages N] [--runs R] [--flag-changes K]
#                                 [--clients mbsync,daemon]
#
# Defaults: 20000 messages, 3 runs, 1000 flag changes, both clients. Prints a table of
# medians (wall time, messages per second, bytes the server sent, peak RSS) and the goal
# ratios. Everything lives in a temporary folder that is removed at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh >/dev/null
build=${ORLIN_BENCH_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target orlin-mail-engined orlin_imap_sync_bench >/dev/null

# Dovecot's mail processes run as the mail user, which must reach the server's folder.
work=$(mktemp -d /tmp/orlin-imap-bench-XXXXXX)
chmod 755 "$work"
stop_servers() {
  # A driver ended by a signal leaves its Dovecot behind: stop it by its configuration.
  for conf in "$work"/*/dovecot.conf; do
    [ -f "$conf" ] && /usr/sbin/dovecot -c "$conf" stop 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_servers EXIT
TMPDIR="$work" "$build/bench/orlin_imap_sync_bench" --daemon "$build/src/daemon/orlin-mail-engined" "$@"
