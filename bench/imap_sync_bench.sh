#!/usr/bin/env bash
# The IMAP sync benchmark: the daemon against mbsync on one seeded corpus in one private
# Dovecot on 127.0.0.1, in one run (release build). Not part of CI: the full corpus takes
# minutes.
#
#   bash bench/imap_sync_bench.sh [--sizes N,N,...] [--messages N] [--runs R]
#                                 [--flag-changes K] [--clients mbsync,daemon]
#                                 [--corpus small|realistic] [--searches Q]
#
# Defaults: 20000 messages of the small corpus, 3 runs, 1000 flag changes, 40 searches,
# both clients. --sizes runs the whole benchmark once per size (for instance
# 5000,20000,100000, to see whether the cost per message stays flat). Prints, per size, a
# table of medians (wall time, messages per second, bytes the server sent, bytes written,
# the daemon's cost per message early and late in its first sync, "database is locked"
# reports, peak RSS), local search p50/p95 through the daemon beside notmuch and mu, the
# store's integrity check alone, the restarted no-change cycle beside the server's own
# answers to its commands (a bare client's), and the goal ratios. Everything lives in a
# temporary folder that is removed at the end.
#
# ORLIN_BENCH_DAEMON names another daemon binary to measure (an older build, say) with this
# checkout's driver.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh >/dev/null
for tool in mbsync notmuch mu; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing; install it with: apt-get install isync notmuch maildir-utils" >&2
  fi
done
build=${ORLIN_BENCH_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target orlin-mail-engined orlin_imap_sync_bench >/dev/null
daemon=${ORLIN_BENCH_DAEMON:-$build/src/daemon/orlin-mail-engined}

sizes=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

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
if [ -z "$sizes" ]; then
  TMPDIR="$work" "$build/bench/orlin_imap_sync_bench" --daemon "$daemon" "${args[@]}"
else
  for n in ${sizes//,/ }; do
    echo "== $n messages =="
    TMPDIR="$work" "$build/bench/orlin_imap_sync_bench" --daemon "$daemon" "${args[@]}" --messages "$n"
    echo
  done
fi
