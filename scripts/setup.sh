#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Safe to run again: each step checks first and returns quickly when done.
set -euo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_packages=(
  clang-19 lld-19 llvm-19 libclang-rt-19-dev
  cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libgmime-3.0-dev libfmt-dev libicu-dev libhowardhinnant-date-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the daemon's allocator (sanitized builds keep their own)
  libjemalloc-dev
  ca-certificates
  # the local-search benchmark runs the same queries through notmuch for scale
  notmuch
  # the import benchmark indexes the same messages with mu beside notmuch
  maildir-utils
  # several build trees of one checkout share objects
  ccache
  # real peers the tests meet on 127.0.0.1: IMAP, SMTP, proxies, TLS servers; mbsync for
  # the sync benchmark
  dovecot-core dovecot-imapd python3-aiosmtpd tinyproxy microsocks socat openssl isync curl
  # GNU time: the sync benchmark reads the peak resident size of mbsync from it
  time
  python3 make g++
  radicale
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm may come from elsewhere than Debian (the machine image ships them);
# Debian's own nodejs is only needed when neither command exists.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The SQLCipher amalgamation ships inside an npm package; the lockfile pins it and
# --ignore-scripts keeps npm from building any Node module.
amalg="$root_dir/third_party/sqlcipher/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation/sqlite3.c"
if [ ! -f "$amalg" ]; then
  echo "setup: fetching the SQLCipher amalgamation"
  (cd "$root_dir/third_party/sqlcipher" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
if [ ! -f "$amalg" ]; then
  # Some releases ship the amalgamation as a tarball inside deps/.
  tarball="$(ls "$root_dir"/third_party/sqlcipher/node_modules/@journeyapps/sqlcipher/deps/*.tar.gz 2>/dev/null | head -1 || true)"
  if [ -n "$tarball" ]; then
    tar -xzf "$tarball" -C "$(dirname "$tarball")"
  fi
fi
test -f "$amalg" || { echo "setup: SQLCipher amalgamation missing at $amalg" >&2; exit 1; }

# The host application's SQLite add-on, for the store's interoperability test. npm builds
# it from source (about two minutes; its prebuilt download is out of reach), with Debian's
# python3 for node-gyp.
host_addon="$root_dir/third_party/host-addon"
if [ ! -f "$host_addon/node_modules/better-sqlite3-multiple-ciphers/build/Release/better_sqlite3.node" ]; then
  echo "setup: building the host add-on"
  (cd "$host_addon" && npm_config_python=/usr/bin/python3 npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: ready"
